/*
 * Draws the explanation of a log row as one fixed-width column of labels, built once in the
 * constructor. For each part of the details that is set, a local DetailsBuilder opens a named
 * section, and the text and row calls that follow add to the section opened last, so the order of
 * the blocks in the constructor is the order on screen. The view keeps neither the details nor the
 * rule, so a change in either takes a new view. The read-back methods walk the finished widget
 * tree and depend on the object names and parents set while building.
 */
#include "app/connections/ConnectionDetailsPopover.h"

#include "app/connections/ConnectionTexts.h"
#include "app/rules/AppTypeLabels.h"
#include "app/shell/AppLanguage.h"
#include "app/testing/latency/FailureTexts.h"
#include "app/uikit/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace muvelo {

namespace {

using Action = ConnectionLogDTO::ConnectionAction;

// The English text is itself the key, so rewording a literal below also changes what is looked up.
QString detailsText(std::string_view key) { return connectionsText(key); }

std::pair<QString, QColor> actionLabel(Action action) {
    switch (action) {
    case Action::proxy: return {detailsText("Proxy"), connectioncolors::purple()};
    case Action::direct: return {detailsText("Direct"), connectioncolors::green()};
    case Action::block: return {detailsText("Block"), connectioncolors::red()};
    case Action::failed: return {detailsText("Failed"), connectioncolors::orange()};
    // A plain literal that bypasses the text lookup, so it reads the same in every language.
    case Action::answeredLocally: return {QStringLiteral("Fake-IP"), connectioncolors::teal()};
    }
    // Reached just for a value outside the named enumerators. Without a default case the compiler
    // can warn when a new one is not handled.
    return {QString(), QColor()};
}

// A rule may have decided without a recorded level; that shows as Unknown.
QString levelLabel(std::optional<MatchLevel> level) {
    if (!level) return detailsText("Unknown");
    switch (*level) {
    case MatchLevel::exactPath: return detailsText("Exact Path");
    case MatchLevel::childRule: return detailsText("Child Rule");
    case MatchLevel::parentInherit: return detailsText("Inherited");
    case MatchLevel::topLevelBundleID: return detailsText("Bundle ID");
    case MatchLevel::hostInherit: return detailsText("Host Inherit");
    case MatchLevel::bundlePrefix: return detailsText("Bundle ID Prefix");
    case MatchLevel::defaultRule: return detailsText("Default");
    case MatchLevel::filterMissFallback: return detailsText("Filter Miss → Default");
    case MatchLevel::discoveryFallback: return detailsText("Discovery");
    }
    return detailsText("Unknown");
}

// Used both under a rule whose filter missed and under the configuration default reached by the
// same miss. The joined literal is one lookup key.
constexpr std::string_view filterMissNote =
    "This app's rule has a Target Hosts or Target Ports filter that doesn't include this destination, so the "
    "configuration's default behavior applied.";

// Builds the popover's column.
class DetailsBuilder {
public:
    explicit DetailsBuilder(QWidget& owner, QVBoxLayout& column) : owner_(owner), column_(column) {}

    // Opens a section and makes it the target of later text and row calls. It must come before the
    // first of them, because current_ is null until then.
    QVBoxLayout& section(const char* name, int spacing) {
        auto* divider = new QFrame(&owner_);
        divider->setFrameShape(QFrame::HLine);
        divider->setObjectName("divider");
        column_.addWidget(divider);
        auto* box = new QWidget(&owner_);
        // sectionNames finds the box by this prefix and reports the rest, so section-dns becomes
        // dns.
        box->setObjectName(QString("section-") + name);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(spacing);
        column_.addWidget(box);
        current_ = layout;
        return *layout;
    }
    // Selectable by the keyboard too: Tab reaches the text (a label takes only clicks by itself) to select and copy it.
    static void keyboardSelectable(QLabel& label) {
        label.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label.setFocusPolicy(Qt::StrongFocus);
    }
    QLabel* text(const QString& value, const QFont& font, std::optional<QColor> color = std::nullopt, bool selectable = false) {
        // The owner is just the first parent: adding the label to current_ moves it into the
        // section's box.
        auto* label = new QLabel(value, &owner_);
        label->setFont(font);
        label->setWordWrap(true);
        if (color) style::setTextColor(*label, *color);
        if (selectable) keyboardSelectable(*label);
        current_->addWidget(label);
        return label;
    }
    // Colour, font and selection apply to the value; the title keeps the default look.
    QLabel* row(const QString& title, const QString& value, std::optional<QColor> color = std::nullopt,
                std::optional<QFont> font = std::nullopt, bool selectable = false) {
        auto* line = new QWidget(&owner_);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* name = new QLabel(title, line);
        auto* shown = new QLabel(value, line);
        shown->setWordWrap(true);
        shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        if (font) shown->setFont(*font);
        if (color) style::setTextColor(*shown, *color);
        if (selectable) keyboardSelectable(*shown);
        layout->addWidget(name);
        // The stretch gives the value all the width that the title leaves, and there it wraps and
        // aligns right.
        layout->addWidget(shown, 1);
        current_->addWidget(line);
        return shown;
    }
    QColor secondary() const { return style::secondaryText(owner_.palette()); }
    QColor tertiary() const { return style::tertiaryText(owner_.palette()); }

private:
    QWidget& owner_;
    QVBoxLayout& column_;
    QVBoxLayout* current_ = nullptr;
};

// Takes the family alone from the monospaced style and keeps the base's size, so code fits the
// caption or footnote text around it. The style hint guides Qt to a substitute if the family is
// absent.
QFont mono(const QFont& base) {
    QFont font = base;
    font.setFamily(style::monospacedBody().family());
    font.setStyleHint(QFont::Monospace);
    return font;
}
QFont weighted(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}

} // namespace

// An empty rule matters just when the decider is of kind rule, where it is shown as deleted. The
// other deciders ignore the argument.
ConnectionDetailsView::ConnectionDetailsView(const ConnectionDetails& details, const std::optional<ConnectionMatchedRule>& rule,
                                             QWidget* parent)
    : QFrame(parent) {
    setObjectName("ConnectionDetailsView");
    // Of the 300 pixels, margins of 12 on both sides leave at most 276 for the text, so long notes
    // wrap and the view grows downwards.
    setFixedWidth(width);
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    auto* title = new QLabel(detailsText("Connection Details"), this);
    title->setFont(style::headline());
    column->addWidget(title);

    DetailsBuilder b(*this, *column);
    const QFont caption = style::caption();
    const QFont callout = style::callout();
    const QFont semibold = weighted(callout, QFont::DemiBold);
    const QFont medium = weighted(style::body(), QFont::Medium);

    if (details.process) {
        b.section("process", 2);
        b.text(details.process->kind == ConnectionDetails::Process::Case::script ? detailsText("Script") : detailsText("Executable"),
               style::body());
        b.text(QString::fromStdString(details.process->path), mono(caption), b.secondary(), true);
    }
    if (details.outcome) {
        b.section("outcome", 6);
        const auto& outcome = *details.outcome;
        // The reason's raw value is not translated, which gives a stable word to select and copy
        // below the translated explanation.
        const auto codeLine = [&](ConnectionLogDTO::FailureReason reason) {
            QLabel* code = b.text(QString::fromStdString(std::string(rawValue(reason))), mono(style::footnote()), b.tertiary(), true);
            code->setContentsMargins(0, 2, 0, 0);
        };
        // Testing the reason here is what permits the dereferences inside; a failure without one
        // falls to the general wording below.
        if (outcome.kind == ConnectionDetails::Outcome::Case::failed && outcome.reason) {
            b.text(detailsText(failureShortLabelKey(*outcome.reason)), semibold);
            b.text(detailsText(explanation(*outcome.reason)), callout, b.secondary());
            codeLine(*outcome.reason);
        } else if (outcome.kind == ConnectionDetails::Outcome::Case::failed) {
            b.text(detailsText("Connection failed"), semibold);
            b.text(detailsText("Muvelo couldn't complete this connection."), callout, b.secondary());
        } else {
            // The reason is dereferenced without a test from here on, relying on directOnFailure
            // having one set. An outcome built without it would be undefined behaviour.
            b.text(detailsText("Direct on Failure"), semibold);
            b.text(detailsText("The proxy connection failed and this proxy has Direct on Failure turned on, so this connection "
                               "did not go through the proxy."),
                   callout, b.secondary());
            b.text(detailsText(explanation(*outcome.reason)), callout, b.secondary());
            codeLine(*outcome.reason);
        }
    }
    if (details.route) {
        b.section("route", 0);
        // The whole chain is a single value, so it can be selected and copied in one go.
        b.row(detailsText("Route"), detailsText("This computer") + QStringLiteral(" → ") + QString::fromStdString(details.route->fronts) +
                                      QStringLiteral(" → ") + QString::fromStdString(details.route->proxy) + QStringLiteral(" → ") +
                                      QString::fromStdString(details.route->destination),
              std::nullopt, caption, true);
    }
    if (details.dnsLookup) {
        b.section("dns", 8);
        const auto& lookup = *details.dnsLookup;
        b.row(detailsText("DNS lookup"), QString::fromStdString(lookup.name + " · " + lookup.type), std::nullopt, mono(caption), true);
        // A lookup without an answer shows the question alone. The note about answering on this
        // computer holds for an answer and so stays inside this block.
        if (lookup.answer) {
            QString answer;
            if (const auto* fake = std::get_if<DNSLookupRecord::Answer::FakeAddress>(&lookup.answer->value)) {
                answer = QString::fromStdString(fake->_0);
            } else if (std::holds_alternative<DNSLookupRecord::Answer::NoData>(lookup.answer->value)) {
                answer = QStringLiteral("NODATA");
            } else {
                // Chosen by elimination: an alternative added to the answer's variant would show
                // as NXDOMAIN until it gets a test of its own.
                answer = QStringLiteral("NXDOMAIN");
            }
            b.row(detailsText("Answer"), answer, std::nullopt, mono(caption), true);
            b.text(detailsText("Muvelo answered this query on this computer. It was not sent to the DNS server shown."), callout,
                   b.secondary());
        }
    }
    if (details.directEntry) {
        b.section("direct", 8);
        b.row(detailsText("Direct Entry"), QString::fromStdString(details.directEntry->name), std::nullopt, medium);
        // A failed connection names its entry but gets no interface line, not even System routing.
        if (details.action != Action::failed) {
            if (details.directEntry->interfaceName) {
                b.row(detailsText("Network Interface"), QString::fromStdString(*details.directEntry->interfaceName));
            } else {
                b.row(detailsText("Network Interface"), detailsText("System routing"), b.secondary());
            }
        }
    }
    if (details.decider) {
        b.section("decision", 8);
        const auto& decider = *details.decider;
        const auto [actionText, actionColor] = actionLabel(details.action);
        // Shared by the two deciders that have no rule to show. As there is no rule action to
        // compare with, the actual action is shown each time.
        const auto fallbackBlock = [&](const QString& titleText, std::string_view note) {
            b.row(detailsText("Rule"), titleText, std::nullopt, medium);
            b.text(detailsText(note), callout, b.secondary());
            b.row(detailsText("Actual Action"), actionText, actionColor);
        };
        if (decider.kind == ConnectionDetails::Decider::Case::rule && rule) {
            b.row(detailsText("Rule"), QString::fromStdString(rule->name), std::nullopt, medium);
            b.row(detailsText("Type"), AppTypeLabels::displayName(rule->appType, AppLanguage::currentChoice()));
            // A missing level shows as Unknown here, while the deleted-rule branch leaves the row
            // out.
            b.row(detailsText("Match Level"), levelLabel(decider.level), b.secondary());
            // An empty level compares unequal to the enumerator, so it needs no test of its own.
            const bool filterMiss = decider.level == MatchLevel::filterMissFallback;
            if (filterMiss) b.text(detailsText(filterMissNote), callout, b.secondary());
            const auto [modeText, modeColor] = rule->mode == ConnectionMatchedRule::Mode::proxy    ? actionLabel(Action::proxy)
                                               : rule->mode == ConnectionMatchedRule::Mode::direct ? actionLabel(Action::direct)
                                                                                                   : actionLabel(Action::block);
            b.row(detailsText("Rule Action"), modeText, modeColor);
            // Example: a proxy rule misses on its filter and the connection goes direct, so Rule
            // Action says Proxy and Actual Action says Direct. Had the default also been proxy,
            // the second row would repeat the first and is dropped. The actions failed and
            // answeredLocally equal no mode, so after a filter miss they get the row.
            const bool sameAsMode = (rule->mode == ConnectionMatchedRule::Mode::proxy && details.action == Action::proxy) ||
                                    (rule->mode == ConnectionMatchedRule::Mode::direct && details.action == Action::direct) ||
                                    (rule->mode == ConnectionMatchedRule::Mode::block && details.action == Action::block);
            if (filterMiss && !sameAsMode) {
                b.row(detailsText("Actual Action"), actionText + QStringLiteral("  ") + detailsText("(filter miss → default)"), actionColor);
            }
            if (details.matchedVia) {
                b.row(detailsText("Matched Via"),
                      QString::fromStdString(*details.matchedVia) + QStringLiteral("\n") + detailsText("(DNS-attributed candidate)"),
                      std::nullopt, mono(caption));
            }
            if (rule->path && !rule->path->empty()) b.row(detailsText("Path"), QString::fromStdString(*rule->path), b.secondary(), caption);
        } else if (decider.kind == ConnectionDetails::Decider::Case::rule) {
            b.text(detailsText("Rule has been deleted"), style::body(), b.secondary());
            if (decider.level) b.row(detailsText("Match Level"), levelLabel(decider.level), b.secondary());
        } else if (decider.kind == ConnectionDetails::Decider::Case::configurationDefault) {
            // The level tells two defaults apart: a rule exists but its filter missed, or no rule
            // matched at all.
            fallbackBlock(detailsText("Default"), decider.level == MatchLevel::filterMissFallback
                                                      ? filterMissNote
                                                      : std::string_view("No rule matches this app, so the configuration's default behavior applied."));
        } else {
            fallbackBlock(detailsText("Discovery Fallback"), "No rule matches this app, so Discovery's fallback policy applied.");
        }
    }
    // One section serves both notes and opens if either applies, so no empty box or lone divider
    // appears.
    if (details.dnsResolution || details.mergedCount >= 2) {
        b.section("notes", 6);
        if (details.dnsResolution) {
            b.text(*details.dnsResolution == DNSResolutionType::local ? detailsText("Local DNS - IP resolved locally before proxying")
                                                                      : detailsText("Remote DNS - Domain sent to proxy for resolution"),
                   callout, b.secondary());
        }
        if (details.mergedCount >= 2) {
            // The number goes in after the lookup, so a translation has to keep the %1 marker.
            b.text(detailsText("%1 similar entries merged").arg(details.mergedCount), callout, b.secondary());
        }
    }
}

// Direct children suffice because the boxes hang on the view itself. They come in the order they
// were added, which is the display order.
QStringList ConnectionDetailsView::sectionNames() const {
    QStringList names;
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->objectName().startsWith("section-")) names << child->objectName().mid(8);
    }
    return names;
}

// Searches at all depths, since the labels sit in section boxes and row lines. The heading comes
// first, and a row's title precedes its value.
QStringList ConnectionDetailsView::texts() const {
    QStringList all;
    for (QLabel* label : findChildren<QLabel*>()) all << label->text();
    return all;
}

} // namespace muvelo
