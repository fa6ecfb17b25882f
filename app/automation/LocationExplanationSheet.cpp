#include "app/automation/LocationExplanationSheet.h"

#include "app/automation/AutomationSymbol.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Style.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString sheetText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// The request follows the sheet's closing by this much, so that the system's prompt is not hidden by it.
constexpr int requestDelayMilliseconds = 300;

} // namespace

LocationExplanationSheet::LocationExplanationSheet(std::function<void()> request, QWidget* parent)
    : QDialog(parent), request_(std::move(request)) {
    setObjectName("LocationExplanationSheet");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(420);
    setWindowTitle(sheetText("Wi-Fi Auto-Detection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* head = new QWidget(this);
    auto* headColumn = new QVBoxLayout(head);
    headColumn->setContentsMargins(0, 24, 0, 0);
    headColumn->setSpacing(12);
    headColumn->addWidget(new AutomationSymbol("wifi", QColor(0, 122, 255), 48, head), 0, Qt::AlignHCenter);
    auto* title = new QLabel(sheetText("Wi-Fi Auto-Detection"), head);
    QFont titleFont = style::headline();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    headColumn->addWidget(title, 0, Qt::AlignHCenter);
    column->addWidget(head);

    // Symbols the app draws; the nearest of them where the design names one it has no drawing of.
    struct Section {
        const char* icon;
        QColor color;
        const char* title;
        const char* text;
    };
    const Section sections[] = {
        {"wifi", QColor(52, 199, 89), "What Muvelo needs", "Read the name of your current Wi-Fi network (SSID only)"},
        {"arrow.left.arrow.right", QColor(0, 122, 255), "What it's used for",
         "Automatically switch configurations when you connect to a known Wi-Fi network"},
        {"lock.shield", QColor(175, 82, 222), "Your privacy",
         "Muvelo does NOT collect, store, or transmit any location data. The system requires location permission to read "
         "Wi-Fi names \u2014 this is an OS-level restriction."},
        {"info.circle", QColor(255, 149, 0), "What happens next",
         "The system will show a dialog asking to use your location. This is the standard prompt \u2014 please choose Allow."},
    };
    auto* body = new QWidget(this);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(28, 20, 28, 20);
    bodyColumn->setSpacing(16);
    for (const auto& section : sections) {
        auto* row = new QHBoxLayout();
        row->setSpacing(12);
        row->addWidget(new AutomationSymbol(section.icon, section.color, 24, body), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto* heading = new QLabel(sheetText(section.title), body);
        QFont headingFont = style::callout();
        headingFont.setWeight(QFont::Medium);
        heading->setFont(headingFont);
        auto* text = new QLabel(sheetText(section.text), body);
        text->setFont(style::caption());
        text->setWordWrap(true);
        style::followTextColor(*text, style::secondaryText);
        texts->addWidget(heading);
        texts->addWidget(text);
        row->addLayout(texts, 1);
        bodyColumn->addLayout(row);
    }
    column->addWidget(body);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);

    auto* buttons = new QWidget(this);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(16, 16, 16, 16);
    buttonRow->setSpacing(12);
    auto* notNow = new QPushButton(sheetText("Not Now"), buttons);
    notNow->setObjectName("locationNotNow");
    notNow->setAutoDefault(false);
    auto* next = new QPushButton(sheetText("Continue"), buttons);
    next->setObjectName("locationContinue");
    next->setDefault(true);
    buttonRow->addWidget(notNow);
    buttonRow->addStretch(1);
    buttonRow->addWidget(next);
    column->addWidget(buttons);
    // Escape rejects, as "Not Now" does.
    connect(notNow, &QPushButton::clicked, this, &QDialog::reject);
    connect(next, &QPushButton::clicked, this, [this] {
        std::function<void()> request = request_;
        accept();
        // The timer's context is the sheet's parent, which outlives the closed sheet.
        QObject* context = parentWidget() ? static_cast<QObject*>(parentWidget()) : static_cast<QObject*>(this);
        QTimer::singleShot(requestDelayMilliseconds, context, [request] {
            if (request) request();
        });
    });
}

} // namespace muvelo
