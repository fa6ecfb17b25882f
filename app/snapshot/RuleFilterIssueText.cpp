/*
 * Words the message for a restored rule whose host or port filter was refused. The error's
 * alternative picks the sentence: an outer one names the rule and the filter, and the complaint
 * inside it comes from a visit over the error, which goes one level deeper when the error carries
 * a rewrite. Each sentence is looked up with its English wording as the key, and the tokens are
 * filled in after the lookup. Nothing is kept between calls.
 */
#include "app/snapshot/RuleFilterIssueText.h"

#include <QStringList>

#include <variant>

namespace muvelo {

namespace {

QString text(std::string_view key, AppLanguage::Case language) { return AppLanguage::localized(key, language); }

QString quoted(const std::string& token) { return QString::fromStdString(token); }

QString rewriteText(const HostTokenRewrite& rewrite, const std::string& token, AppLanguage::Case language) {
    struct Visitor {
        const std::string& token;
        AppLanguage::Case language;
        QString operator()(const HostTokenRewrite::Replace& r) const {
            // Both values go into one arg call, which fills the places in a single pass. With two
            // chained calls a token that itself holds "%2" would have its text taken for the
            // second place.
            return text("%1 is no longer supported \u2014 write %2", language).arg(quoted(token), quoted(r._0));
        }
        QString operator()(const HostTokenRewrite::Split& s) const {
            QStringList pieces;
            for (const std::string& piece : s._0) pieces << QString::fromStdString(piece);
            return text("%1 is several entries \u2014 separate them with commas: %2", language)
                .arg(quoted(token), pieces.join(QStringLiteral(", ")));
        }
        QString operator()(const HostTokenRewrite::Drop&) const {
            return text("%1 matches every host \u2014 remove it; an empty list already means any host", language).arg(quoted(token));
        }
        // Valid shares this text because std::visit needs an answer for each alternative, even one
        // that offers no rewrite to suggest.
        QString manual() const {
            return text("%1 is not supported \u2014 a wildcard may only be the leading label, as in *.example.com", language)
                .arg(quoted(token));
        }
        QString operator()(const HostTokenRewrite::Manual&) const { return manual(); }
        QString operator()(const HostTokenRewrite::Valid&) const { return manual(); }
    };
    return std::visit(Visitor{token, language}, rewrite.value);
}

// Picks the filter named in ruleFilterIssueText. A new port error has to be added here by hand:
// nothing fails to compile without it, and the message would then name Target Hosts.
bool isPortCase(const HostPortMatcherError& error) {
    const auto& value = error.value();
    return std::holds_alternative<HostPortMatcherError::InvalidPortToken>(value) ||
           std::holds_alternative<HostPortMatcherError::PortOutOfRange>(value) ||
           std::holds_alternative<HostPortMatcherError::PortRangeReversed>(value);
}

} // namespace

QString hostPortMatcherErrorText(const HostPortMatcherError& error, AppLanguage::Case language) {
    using E = HostPortMatcherError;
    // No overload takes the rest, so an alternative added to the error stops the build here until
    // it has a text.
    struct Visitor {
        AppLanguage::Case language;
        QString operator()(const E::InvalidHostToken& e) const { return text("invalid host token: %1", language).arg(quoted(e._0)); }
        QString operator()(const E::InvalidPortToken& e) const { return text("invalid port token: %1", language).arg(quoted(e._0)); }
        QString operator()(const E::PortOutOfRange& e) const { return text("port out of range: %1", language).arg(quoted(e._0)); }
        QString operator()(const E::PortRangeReversed& e) const { return text("port range reversed: %1", language).arg(quoted(e._0)); }
        QString operator()(const E::UnsupportedHostToken& e) const { return rewriteText(e.rewrite, e.token, language); }
        QString operator()(const E::ExclusionNotSupportedHere& e) const {
            return text("%1: - exclusion is only available in a rule's Target Hosts and Target Ports", language).arg(quoted(e._0));
        }
        QString operator()(const E::EmptyToken&) const { return text("empty token", language); }
    };
    return std::visit(Visitor{language}, error.value());
}

QString ruleFilterIssueText(const std::string& ruleName, const HostPortMatcherError& error, AppLanguage::Case language) {
    const char* key = isPortCase(error)
                          ? "Rule \u201c%1\u201d was restored with an invalid Target Ports entry: %2. Edit the rule to correct it."
                          : "Rule \u201c%1\u201d was restored with an invalid Target Hosts entry: %2. Edit the rule to correct it.";
    return text(key, language).arg(QString::fromStdString(ruleName), hostPortMatcherErrorText(error, language));
}

} // namespace muvelo
