// The local proxy's address on the dashboard: what MuveloCore reports is what is shown and copied, in
// both languages; no address says whether nothing listens or MuveloCore did not answer; and an answer
// that an earlier ask overtook is dropped.
#include "app/dashboard/LocalProxyAddress.h"
#include "app/shell/AppLanguage.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

// Answers each ask when the test says so.
struct HeldAnswers final : LocalProxyAddressModel::Source {
    using Answer = std::function<void(std::vector<std::string>, std::optional<std::string>)>;
    // Kept in ask order and not removed once answered, so back() is the newest ask and a test can
    // still answer an older one by its index.
    std::vector<Answer> asks;
    // The model has to ask through fetchWithReason; an ask by this route fails the test, and its
    // callback is not called.
    void fetch(std::function<void(std::vector<std::string>)>) override { ADD_FAILURE() << "asked without the reason"; }
    void fetchWithReason(Answer answer) override { asks.push_back(std::move(answer)); }
};

std::vector<QString> labelTexts(QWidget& widget) {
    std::vector<QString> texts;
    for (QLabel* label : widget.findChildren<QLabel*>()) texts.push_back(label->text());
    return texts;
}

TEST(LocalProxyAddress, ShowsAndCopiesWhatMuveloCoreReportsInBothLanguages) {
    testsupport::qtApplication();
    auto source = std::make_shared<HeldAnswers>();
    LocalProxyAddressModel model(source);
    LocalProxyAddressView view(model);
    model.refresh();
    // ASSERT, because the loop below calls back() on this vector, which is undefined when it is
    // empty. This first ask stays unanswered.
    ASSERT_EQ(source->asks.size(), 1u) << "one ask, one answer awaited";

    struct Row {
        const char* name;
        const char* language;
        std::vector<std::string> reported;
        // Set when MuveloCore gave no answer. It tells that case from an empty report, and its
        // text differs from what the view is expected to show.
        std::optional<std::string> unanswered;
        QString shown;
        // Empty means there is nothing to copy: the button must be disabled and the clipboard left
        // alone.
        QString copied;
        // Labels that must be present; others in the view are not checked.
        std::vector<QString> labels;
    };
    // The rows share one model and view, so order matters: "gone again" follows a row with an
    // address and shows that the old one is cleared. With two addresses, both are shown, joined by
    // a comma, but only the first is copied.
    const Row rows[] = {
        {"nothing listens", "en", {}, std::nullopt, "Not listening", "", {"Local Proxy", "Programs reach MuveloCore here (SOCKS5 and HTTP)"}},
        {"MuveloCore does not answer", "en", {}, "MuveloCore is not running", "MuveloCore does not answer", "", {"Local Proxy"}},
        {"a port of this user's own", "en", {"127.0.0.1:24181", "[::1]:24181"}, std::nullopt, "127.0.0.1:24181, [::1]:24181",
         "127.0.0.1:24181", {"Local Proxy"}},
        {"in Simplified Chinese", "zh-Hans", {"127.0.0.1:24180"}, std::nullopt, "127.0.0.1:24180", "127.0.0.1:24180",
         {"本地代理", "程序通过这里连接 MuveloCore（SOCKS5 和 HTTP）"}},
        {"gone again, in Simplified Chinese", "zh-Hans", {}, std::nullopt, "未在监听", "", {"本地代理"}},
        {"no answer, in Simplified Chinese", "zh-Hans", {}, "MuveloCore is not running", "MuveloCore 没有回应", "", {"本地代理"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        AppLanguage::setStoredChoice(r.language);
        AppLanguage::applyToApplication();
        // A marker that shows whether the click below wrote to the clipboard.
        QGuiApplication::clipboard()->setText("before");
        model.refresh();
        source->asks.back()(r.reported, r.unanswered);
        EXPECT_EQ(view.addressText(), r.shown);
        EXPECT_EQ(view.copyButton()->isEnabled(), !r.copied.isEmpty());
        EXPECT_EQ(view.copyButton()->text(), AppLanguage::localizedForCurrentChoice("Copy Address"));
        // click() does nothing on a disabled button, so rows without an address must still find
        // "before".
        view.copyButton()->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), r.copied.isEmpty() ? QString("before") : r.copied);
        const std::vector<QString> labels = labelTexts(view);
        for (const QString& label : r.labels) {
            EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label.toStdString();
        }
    }
    // The last row leaves zh-Hans as the application-wide choice, which later tests in the same
    // process would otherwise start with.
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();

    // An answer overtaken by a later ask is dropped, whenever it comes.
    model.refresh();
    model.refresh();
    const std::size_t latest = source->asks.size() - 1;
    source->asks[latest]({"127.0.0.1:24180"}, std::nullopt);
    // The older ask answers last. Were it accepted, the view would show port 9 instead of 24180.
    source->asks[latest - 1]({"127.0.0.1:9"}, std::nullopt);
    EXPECT_EQ(view.addressText(), "127.0.0.1:24180");
}

} // namespace
} // namespace muvelo
