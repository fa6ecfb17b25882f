// The subscription draft: normalising, the first problem, the link check, and the texts of problems,
// intervals, failures (with the step that failed) and skipped entries.
#include "app/subscriptions/SubscriptionDraft.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Problem = SubscriptionDraft::Problem;
using P = Problem::Case;
// Checks the rules a subscription draft is held to and the words shown for what goes wrong.
// FirstProblem and Links compare Problem values, made of a case, a text and a number; Normalising
// checks the tidied copy; Texts turns problems, intervals, failures and skip reasons into
// sentences. The tests are largely tables run through one loop, so a new case is usually one more
// row. Exact wording is compared in English, with a smaller set of checks in Simplified Chinese.
constexpr AppLanguage::Case english = AppLanguage::english;

// A draft with only its name set. With a usable name it has no problem, as the "a plain draft" row
// shows, so it serves as a neutral start.
SubscriptionDraft named(std::string name) {
    SubscriptionDraft draft;
    draft.name = std::move(name);
    return draft;
}

TEST(SubscriptionDraftTest, FirstProblem) {
    struct Case {
        const char* what;
        // Alters a fresh draft in place, so a row states only how it departs from the plain one.
        std::function<void(SubscriptionDraft&)> change;
        std::optional<Problem> problem;
    };
    // Fills in the two fields that play no part in the name check. The rows capture this by
    // reference, so it has to be declared before the table and live as long as the loop.
    auto interface = [](std::string name) { return OutboundInterface{std::move(name), "x", false}; };
    // Of a Problem's text and number, a row sets just what its case reports: the filter or
    // interface name as typed, or the hours; the rest stays "" and 0. Order matters when several
    // things are wrong: the name comes before the filters, and include before exclude. Intervals
    // are matched against a fixed set and not a range, so 36 is refused although 24 and 48 have
    // labels below. The last interface name is the 15 letters a to o plus a digit, 16 bytes, one
    // over the limit.
    for (const Case& c : std::vector<Case>{
             {"a plain draft", [](SubscriptionDraft&) {}, std::nullopt},
             {"blank name", [](SubscriptionDraft& d) { d.name = " \t\u00A0"; }, Problem{P::emptyName, "", 0}},
             {"empty name before a bad filter", [](SubscriptionDraft& d) { d.name = ""; d.settings.includeFilter = "("; },
              Problem{P::emptyName, "", 0}},
             {"interval 0", [](SubscriptionDraft& d) { d.settings.intervalHours = 0; }, std::nullopt},
             {"interval 2", [](SubscriptionDraft& d) { d.settings.intervalHours = 2; }, Problem{P::intervalOutOfRange, "", 2}},
             {"interval 36", [](SubscriptionDraft& d) { d.settings.intervalHours = 36; }, Problem{P::intervalOutOfRange, "", 36}},
             {"interval -1", [](SubscriptionDraft& d) { d.settings.intervalHours = -1; }, Problem{P::intervalOutOfRange, "", -1}},
             {"bad include", [](SubscriptionDraft& d) { d.settings.includeFilter = "("; }, Problem{P::invalidFilter, "(", 0}},
             {"both bad: include reported", [](SubscriptionDraft& d) { d.settings.includeFilter = "(a"; d.settings.excludeFilter = "["; },
              Problem{P::invalidFilter, "(a", 0}},
             {"empty include, bad exclude", [](SubscriptionDraft& d) { d.settings.includeFilter = ""; d.settings.excludeFilter = "["; },
              Problem{P::invalidFilter, "[", 0}},
             {"en0", [&](SubscriptionDraft& d) { d.outboundInterface = interface("en0"); }, std::nullopt},
             {"bridge100", [&](SubscriptionDraft& d) { d.outboundInterface = interface("bridge100"); }, std::nullopt},
             // Linux names: predictable ones, VLANs, bridges, any case; up to 15 bytes without '/', ':' or blanks.
             {"wlp2s0", [&](SubscriptionDraft& d) { d.outboundInterface = interface("wlp2s0"); }, std::nullopt},
             {"enp3s0", [&](SubscriptionDraft& d) { d.outboundInterface = interface("enp3s0"); }, std::nullopt},
             {"eth0.100", [&](SubscriptionDraft& d) { d.outboundInterface = interface("eth0.100"); }, std::nullopt},
             {"br-lan", [&](SubscriptionDraft& d) { d.outboundInterface = interface("br-lan"); }, std::nullopt},
             {"en", [&](SubscriptionDraft& d) { d.outboundInterface = interface("en"); }, std::nullopt},
             {"EN0", [&](SubscriptionDraft& d) { d.outboundInterface = interface("EN0"); }, std::nullopt},
             {"a/b", [&](SubscriptionDraft& d) { d.outboundInterface = interface("a/b"); }, Problem{P::malformedInterfaceName, "a/b", 0}},
             {"a:b", [&](SubscriptionDraft& d) { d.outboundInterface = interface("a:b"); }, Problem{P::malformedInterfaceName, "a:b", 0}},
             {"a b", [&](SubscriptionDraft& d) { d.outboundInterface = interface("a b"); }, Problem{P::malformedInterfaceName, "a b", 0}},
             {"..", [&](SubscriptionDraft& d) { d.outboundInterface = interface(".."); }, Problem{P::malformedInterfaceName, "..", 0}},
             // The same one rule as the proxy editor's: a plus or a control byte is no interface name.
             {"wg+1", [&](SubscriptionDraft& d) { d.outboundInterface = interface("wg+1"); }, Problem{P::malformedInterfaceName, "wg+1", 0}},
             {"a~b", [&](SubscriptionDraft& d) { d.outboundInterface = interface("a~b"); }, Problem{P::malformedInterfaceName, "a~b", 0}},
             {"16 characters", [&](SubscriptionDraft& d) { d.outboundInterface = interface("abcdefghijklmno1"); },
              Problem{P::malformedInterfaceName, "abcdefghijklmno1", 0}},
             {"tab in User-Agent", [](SubscriptionDraft& d) { d.settings.userAgent = "a\tb"; }, Problem{P::malformedUserAgent, "", 0}},
             {"accent in User-Agent", [](SubscriptionDraft& d) { d.settings.userAgent = "caf\u00e9"; }, Problem{P::malformedUserAgent, "", 0}},
             {"empty User-Agent", [](SubscriptionDraft& d) { d.settings.userAgent = ""; }, std::nullopt},
         }) {
        // A new draft for each row, so no change leaks into the next one, and any problem reported
        // comes from the row's own change.
        SubscriptionDraft draft = named("Sub");
        c.change(draft);
        // The draft is not normalised first, so problem() itself has to see that a name of blanks,
        // a no-break space among them, is empty.
        EXPECT_EQ(draft.problem(), c.problem) << c.what;
    }
}

TEST(SubscriptionDraftTest, Normalising) {
    // The ideographic space U+3000 in front and the tab behind both have to go, so trimming can't
    // stop at ASCII blanks.
    SubscriptionDraft draft = named(" \u3000Sub\t");
    draft.settings.includeFilter = "  HK ";
    // Nothing is left of this filter after trimming, and it then becomes an unset one instead of
    // an empty pattern.
    draft.settings.excludeFilter = " \t";
    draft.settings.namePrefix = "  [A] ";
    draft.settings.userAgent = " agent ";
    // normalized returns a copy and leaves the draft as typed; the lines below rely on that when
    // they alter the draft and normalise it again.
    SubscriptionDraft normal = draft.normalized();
    EXPECT_EQ(normal.name, "Sub");
    EXPECT_EQ(normal.settings.includeFilter, "HK");
    EXPECT_EQ(normal.settings.excludeFilter, std::nullopt);
    EXPECT_EQ(normal.settings.namePrefix, "  [A] ") << "a prefix keeps its spaces";
    EXPECT_EQ(normal.settings.userAgent, "agent");
    // An empty prefix becomes unset, as an empty User-Agent does.
    draft.settings.namePrefix = "";
    draft.settings.userAgent = "";
    EXPECT_EQ(draft.normalized().settings.namePrefix, std::nullopt);
    EXPECT_EQ(draft.normalized().settings.userAgent, std::nullopt);
    // Two spaces are a prefix in their own right and stay, whereas the blank filter above was
    // dropped.
    draft.settings.namePrefix = "  ";
    EXPECT_EQ(draft.normalized().settings.namePrefix, "  ");
}

TEST(SubscriptionDraftTest, Links) {
    // In turn: another scheme, no host, a blank inside, nothing at all, and no scheme.
    for (const char* bad : {"ftp://a.example/x", "https://", "https://a.example/a b", "", "a.example/x"}) {
        // The problem doesn't carry the link, so its text is empty whatever was typed.
        EXPECT_EQ(SubscriptionDraft::addressProblem(bad), (Problem{P::invalidAddress, "", 0})) << bad;
    }
    // Blanks and a line break around a pasted link are allowed, and the scheme may be in capitals.
    EXPECT_EQ(SubscriptionDraft::addressProblem("  HTTPS://a.example/t?k=1 \n"), std::nullopt);
}

TEST(SubscriptionDraftTest, Texts) {
    EXPECT_EQ(Problem({P::invalidFilter, "(a", 0}).message(english), QString::fromUtf8("\u201C(a\u201D is not a regular expression."));
    // The message only formats the name it is given and doesn't judge it again: EN0 passes the
    // check in FirstProblem.
    EXPECT_EQ(Problem({P::malformedInterfaceName, "EN0", 0}).message(english),
              QString::fromUtf8("\u201C" "EN0\u201D is not a network interface name."));
    EXPECT_EQ(Problem({P::invalidAddress, "", 0}).message(english),
              "Enter the subscription link: an address that starts with https:// or http://.");
    // Whole days are counted in days, 72 / 24 = 3, and one hour, one day and one week have
    // wordings without a number.
    const std::vector<std::pair<std::int64_t, const char*>> labels{
        {0, "Never"}, {1, "Every Hour"}, {3, "Every 3 Hours"}, {12, "Every 12 Hours"}, {24, "Every Day"},
        {48, "Every 2 Days"}, {72, "Every 3 Days"}, {168, "Every Week"}};
    for (auto [hours, label] : labels) EXPECT_EQ(SubscriptionDraft::intervalLabel(hours, english), label) << hours;

    using R = SubscriptionUpdateFailure::Reason;
    struct Case {
        R reason;
        // Its meaning depends on the reason: a status code, a number of seconds, a cause, or the
        // name of a format.
        std::optional<std::string> detail;
        const char* headline;
        const char* message;
    };
    // The headline names the step that failed, and the reason alone decides which: download,
    // reading or checks. The detail goes into the message for some reasons only; "6 skipped"
    // doesn't show up in its sentence. For a timeout, "60" selects the wording about the whole
    // list, while "soon" is no number and falls back to the same 30-second sentence as no detail.
    for (const Case& c : std::vector<Case>{
             {R::httpStatus, "404", "Download failed: Server error",
              "The subscription server answered with HTTP 404. An expired or wrong subscription link often answers 403 or 404."},
             {R::httpStatus, std::nullopt, "Download failed: Server error",
              "The subscription server answered with HTTP . An expired or wrong subscription link often answers 403 or 404."},
             {R::noAddress, std::nullopt, "Download failed: No link",
              "This computer has no link for this subscription. Enter it in the subscription's settings."},
             {R::timedOut, std::nullopt, "Download failed: Timed out", "The subscription server did not answer within 30 seconds."},
             {R::timedOut, "60", "Download failed: Timed out",
              "The subscription server did not send the whole list within 60 seconds."},
             {R::timedOut, "soon", "Download failed: Timed out", "The subscription server did not answer within 30 seconds."},
             {R::unreachable, "host not found", "Download failed: Unreachable",
              "Couldn't reach the subscription server (host not found). Check this computer's network."},
             {R::webPage, std::nullopt, "Reading failed: Web page",
              "The server sent a web page instead of a node list. The subscription may have expired, or the link may be wrong."},
             {R::empty, std::nullopt, "Reading failed: Empty", "The server sent an empty subscription."},
             {R::unsupportedFormat, "WireGuard", "Reading failed: Unsupported format",
              "This is a WireGuard subscription, which Muvelo does not read. Ask your provider for a Clash or a V2Ray link."},
             {R::tooManyNodes, std::nullopt, "Reading failed: Too many nodes",
              "The subscription lists more than 50000 nodes. Ask your provider for a link with fewer nodes."},
             {R::noUsableNodes, "6 skipped", "Checks failed: No usable nodes",
              "None of the nodes in this subscription is of a type Muvelo supports."},
         }) {
        // The date and the count are fixed because neither appears in the texts compared here.
        const SubscriptionUpdateFailure failure{c.reason, c.detail, Date{}, 1};
        EXPECT_EQ(SubscriptionTexts::headline(c.reason, english), c.headline);
        EXPECT_EQ(SubscriptionTexts::message(failure, english), c.message);
    }
    // What the fetch says went wrong is shown in the reader's language too.
    for (const char* detail : {"host not found", "connection refused", "connection lost", "offline", "bad server response",
                               "redirect failed", "unreadable compressed body", "cancelled", "transfer failed"}) {
        // The details are fixed English phrases that the message has to translate, so a phrase
        // added to the fetch needs its translation and a place in this list.
        const QString shown =
            SubscriptionTexts::message({R::unreachable, detail, Date{}, 1}, AppLanguage::simplifiedChinese);
        // Looks for the English phrase itself, which would show through if a detail were inserted
        // untranslated.
        EXPECT_FALSE(shown.contains(QString::fromUtf8(detail))) << detail;
        // Guards the other side: the sentence around the detail is still the Chinese one for an
        // unreachable server.
        EXPECT_TRUE(shown.startsWith(QString::fromUtf8("无法连接订阅服务器"))) << detail;
    }
    // Two separate reasons share one title, so the title alone doesn't tell a reader which of them
    // occurred.
    EXPECT_EQ(SubscriptionTexts::title(R::notText, english), SubscriptionTexts::title(R::unrecognizedFormat, english));
    // toStdString gives UTF-8, the same bytes as the literal, so step and title are compared
    // together with the full-width colon between them.
    EXPECT_EQ(SubscriptionTexts::headline(R::httpStatus, AppLanguage::simplifiedChinese).toStdString(), "下载失败：服务器错误");
    EXPECT_EQ(SubscriptionDraft::intervalLabel(48, AppLanguage::simplifiedChinese).toStdString(), "每 2 天");

    using K = SubscriptionSkipReason::Kind;
    // The detail, here the type's name as the subscription wrote it, is placed in the sentence
    // unchanged.
    EXPECT_EQ(SubscriptionTexts::message(SubscriptionSkipReason{K::unsupportedType, "wireguard"}, english),
              "Type wireguard is not supported.");
    EXPECT_EQ(SubscriptionTexts::message(SubscriptionSkipReason{K::invalid, "port"}, english), "A field is not valid: port.");
    // This kind has no detail, so its sentence is fixed and the empty text leaves no gap.
    EXPECT_EQ(SubscriptionTexts::message(SubscriptionSkipReason{K::duplicateName, ""}, english), "Another node has the same name.");
}

} // namespace
} // namespace muvelo
