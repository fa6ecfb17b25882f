#include "app/settings/AppearanceMode.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/DesktopPortal.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace muvelo {

std::string_view rawValue(AppearanceMode mode) {
    switch (mode) {
    case AppearanceMode::system: return "system";
    case AppearanceMode::light: return "light";
    case AppearanceMode::dark: return "dark";
    }
    return "system";
}

std::optional<AppearanceMode> appearanceModeFromRawValue(std::string_view text) {
    for (AppearanceMode mode : appearanceModeAllCases()) {
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

const std::vector<AppearanceMode>& appearanceModeAllCases() {
    static const std::vector<AppearanceMode> all{AppearanceMode::system, AppearanceMode::light, AppearanceMode::dark};
    return all;
}

std::string displayName(AppearanceMode mode) {
    std::string name(rawValue(mode));
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

AppearanceMode AppearanceDefaults::stored(const platform::defaults::UserDefaults& defaults) {
    std::optional<std::string> text = defaults.string(key);
    if (!text) return AppearanceMode::system;
    return appearanceModeFromRawValue(*text).value_or(AppearanceMode::system);
}

void AppearanceDefaults::store(AppearanceMode mode, platform::defaults::UserDefaults& defaults) {
    defaults.set(key, std::string(rawValue(mode)));
}

namespace {

QPalette appearanceDarkPalette() {
    QPalette palette;
    const QColor window(45, 45, 48), base(30, 30, 32), text(232, 232, 232), disabled(128, 128, 128);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabled);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(255, 90, 90));
    palette.setColor(QPalette::Light, QColor(70, 70, 74));
    palette.setColor(QPalette::Midlight, QColor(58, 58, 62));
    palette.setColor(QPalette::Mid, QColor(38, 38, 40));
    palette.setColor(QPalette::Dark, QColor(22, 22, 24));
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0));
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    palette.setColor(QPalette::Link, QColor(64, 156, 255));
    palette.setColor(QPalette::LinkVisited, QColor(160, 120, 255));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

// A style sheet takes the palette's colours it names ("palette(base)") when it is polished, and keeps
// them: after a new palette every open widget's sheet is polished again.
void repolishStyleSheets() {
    for (QWidget* widget : QApplication::allWidgets()) {
        const QString sheet = widget->styleSheet();
        if (sheet.isEmpty()) continue;
        widget->setStyleSheet(QString());
        widget->setStyleSheet(sheet);
    }
}

void setLook(const QPalette& palette) {
    QApplication::setPalette(palette);
    repolishStyleSheets();
}

} // namespace

struct ApplicationAppearance::Original {
    QString styleName;
    QPalette palette;
};

ApplicationAppearance::ApplicationAppearance(QApplication& application, std::optional<std::string> portalBus)
    : application_(application),
      original_(std::make_unique<Original>(Original{QApplication::style()->name(), QApplication::palette()})) {
    if (!portalBus) return;
    std::weak_ptr<bool> alive = alive_;
    QApplication* app = &application_;
    // Told on the watch's thread; the look changes on the main thread.
    portal_ = platform::desktop::ColorSchemeWatch::start(*portalBus, [this, alive, app](std::optional<platform::desktop::ColorScheme> scheme) {
        const bool dark = scheme == platform::desktop::ColorScheme::dark;
        QMetaObject::invokeMethod(app, [this, alive, dark] {
            if (alive.expired()) return;
            if (desktopDark_ == dark) return;
            desktopDark_ = dark;
            if (mode_ == AppearanceMode::system) applySystem();
        }, Qt::QueuedConnection);
    });
}

ApplicationAppearance::~ApplicationAppearance() {
    portal_.reset();
    alive_.reset();
}

void ApplicationAppearance::applySystem() {
    if (desktopDark_) {
        if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0) QApplication::setStyle("Fusion");
        setLook(appearanceDarkPalette());
        return;
    }
    if (QApplication::style()->name() != original_->styleName) QApplication::setStyle(original_->styleName);
    setLook(original_->palette);
}

void ApplicationAppearance::apply(AppearanceMode mode) {
    mode_ = mode;
    if (mode == AppearanceMode::system) {
        applySystem();
        return;
    }
    if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0) QApplication::setStyle("Fusion");
    setLook(mode == AppearanceMode::dark ? appearanceDarkPalette() : QApplication::style()->standardPalette());
}

} // namespace muvelo
