// The global behaviour step (what apps without a rule do) and the first-rule step (one app, its kill
// switch, the route through the proxy made before), with the drop area apps are dropped on.
#include "app/onboarding/OnboardingChoiceCard.h"
#include "app/onboarding/OnboardingNavigationButtons.h"
#include "app/onboarding/OnboardingStepViews.h"
#include "app/rules/AppTypeLabels.h"
#include "app/uikit/OnboardingSymbols.h"
#include "app/uikit/Symbols.h"
#include "platform/runtime/Task.h"

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QSizePolicy>
#include <QUrl>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// A frame filled with the palette's Base colour. Auto-fill paints with the Window role, so Base is
// copied into that role on the card's own palette.
QFrame* roundedCard(QWidget* parent, const char* objectName) {
    auto* card = new QFrame(parent);
    card->setObjectName(QString::fromLatin1(objectName));
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    QPalette palette = card->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Base));
    card->setPalette(palette);
    return card;
}

// The step that picks the default mode. A click on a card goes through choose() into the model,
// and refresh() brings the cards, the target line and the Next button in line with the model; the
// widgets hold no choice of their own.
class GlobalBehaviourStep final : public OnboardingStepPage {
public:
    GlobalBehaviourStep(OnboardingViewModel& model, OnboardingWizardServices& services, QWidget* parent)
        : OnboardingStepPage(model, services, Insets{20, 24, 30}, parent) {
        setObjectName(QStringLiteral("globalBehaviourStep"));
        column_->addWidget(new OnboardingStepHeader("globe", wizardcolor::cyan(), "Set Global Behavior",
                                                    "Apps without a rule use the option you pick below:", this));
        auto* cards = new QWidget(this);
        cards->setMaximumWidth(400);
        auto* stack = new QVBoxLayout(cards);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(10);
        direct_ = card(cards, stack, "directCard", "arrow.right", "Direct", wizardcolor::green(), true, ProxyMode::direct);
        proxy_ = card(cards, stack, "proxyCard", "arrow.triangle.branch", "Proxy", wizardcolor::blue(), false, ProxyMode::proxy);
        block_ = card(cards, stack, "blockCard", "xmark.circle", "Block", wizardcolor::red(), false, ProxyMode::block);
        column_->addWidget(cards, 0, Qt::AlignHCenter);

        // The target line keeps its place while hidden, so the cards never move.
        target_ = new QWidget(this);
        target_->setObjectName(QStringLiteral("targetLine"));
        QSizePolicy keep = target_->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        target_->setSizePolicy(keep);
        auto* line = new QVBoxLayout(target_);
        line->setContentsMargins(0, 0, 0, 0);
        missing_ = wizardLabel(wizardText("Add a proxy in the previous step first."), WizardFont::caption, wizardcolor::red(), target_);
        missing_->setObjectName(QStringLiteral("missingProxy"));
        missing_->setAlignment(Qt::AlignCenter);
        line->addWidget(missing_);
        chosen_ = wizardLabel(QString(), WizardFont::callout, wizardcolor::blue(), target_);
        chosen_->setObjectName(QStringLiteral("proxyTarget"));
        chosen_->setAlignment(Qt::AlignCenter);
        line->addWidget(chosen_);
        column_->addWidget(target_);
        column_->addStretch(1);
        navigation_ = new OnboardingNavigationButtons(model_, "Save & Continue", false, [this] {
            // Without a model context there is nothing to save into, and the click does nothing.
            if (platform::store::ModelContext* context = services_.modelContext()) model_.saveDefaultMode(*context);
        }, this);
        column_->addWidget(navigation_);
        // Comes last because refresh() uses the cards, the target line and the navigation buttons,
        // which must all exist by then.
        follow();
    }

    // Derives the whole page from the model, so it can run at any time and any number of times.
    void refresh() override {
        const ProxyMode mode = model_.selectedDefaultMode();
        direct_->setSelected(mode == ProxyMode::direct);
        proxy_->setSelected(mode == ProxyMode::proxy);
        block_->setSelected(mode == ProxyMode::block);
        const auto route = model_.routeTarget();
        target_->setVisible(mode == ProxyMode::proxy);
        // Exactly one of the two labels is on: the red notice without a route, the proxy's name
        // with one. Both sit inside target_, so in the direct and block modes neither is seen.
        missing_->setVisible(!route);
        chosen_->setVisible(route.has_value());
        if (route) chosen_->setText(wizardText("Proxy: ") + QString::fromStdString(route->name));
        // Going on is barred just for proxy mode without a chosen proxy. With no route, choosing
        // Proxy leaves the ID empty, so the notice shows and the button is off; switching to
        // Direct or Block turns it on again.
        navigation_->setCanGoNext(!(mode == ProxyMode::proxy && !model_.selectedDefaultProxyID()));
    }

private:
    // Makes one card and ties it to its mode. The mode is captured by value, since the parameter
    // is gone by the time the card is clicked.
    OnboardingChoiceCard* card(QWidget* cards, QVBoxLayout* stack, const char* name, std::string icon, std::string title,
                               QColor color, bool recommended, ProxyMode mode) {
        auto* made = new OnboardingChoiceCard(std::move(icon), std::move(title), std::nullopt, color, recommended, cards);
        made->setObjectName(QString::fromLatin1(name));
        stack->addWidget(made);
        connect(made, &QAbstractButton::clicked, this, [this, mode] { choose(mode); });
        return made;
    }

    void choose(ProxyMode mode) {
        model_.setSelectedDefaultMode(mode);
        // A chosen proxy is kept, also after another card was chosen in between.
        if (mode == ProxyMode::proxy && !model_.selectedDefaultProxyID()) {
            // The route made earlier in the wizard becomes the default proxy. If there is none,
            // the ID stays empty and refresh() keeps the user from going on.
            if (auto route = model_.routeTarget()) model_.setSelectedDefaultProxyID(route->id);
        }
    }

    OnboardingChoiceCard* direct_;
    OnboardingChoiceCard* proxy_;
    OnboardingChoiceCard* block_;
    QWidget* target_;
    QLabel* missing_;
    QLabel* chosen_;
    OnboardingNavigationButtons* navigation_;
};

// Where an app is dropped: accepts drags that carry URLs, uses the first dropped file.
class AppDropArea final : public QWidget {
public:
    AppDropArea(OnboardingViewModel& model, MainActor actor, QWidget* parent) : QWidget(parent), model_(model), actor_(actor) {
        setObjectName(QStringLiteral("dropArea"));
        setAcceptDrops(true);
        setFixedHeight(120);
        setMinimumWidth(360);
    }

    // The common entry for a dropped app and one picked in the chooser. An empty path is ignored.
    void dropPath(const QString& path) {
        if (path.isEmpty()) return;
        // Resolving runs as a task on the main actor's executor, so the drop handler returns at
        // once. The task has its own copy of the path and refers to the model, not to this widget,
        // so it is the model that has to outlive it.
        platform::runtime::Task<void>::spawn(actor_.executor(), [&model = model_, chosen = path.toStdString()]() -> asio::awaitable<void> {
            co_await model.resolveApp(chosen);
        });
    }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        // A drag that is not accepted here gets no drop event later, so dropEvent() sees drags
        // that offered URLs on entry.
        if (!event->mimeData()->hasUrls()) return;
        event->acceptProposedAction();
        // The highlight is kept in the model, not in the widget: paintEvent() reads it there, and
        // FirstRuleStep::refresh() asks for the repaint.
        model_.setDropTargeted(true);
    }
    void dragLeaveEvent(QDragLeaveEvent* event) override {
        model_.setDropTargeted(false);
        QWidget::dragLeaveEvent(event);
    }
    void dropEvent(QDropEvent* event) override {
        // Qt sends no leave event after a drop, so the highlight has to be cleared here, and
        // before the early return for an empty list.
        model_.setDropTargeted(false);
        const QList<QUrl> urls = event->mimeData()->urls();
        if (urls.isEmpty()) return;
        event->acceptProposedAction();
        // Only the first item counts; one that is no local file is ignored.
        if (urls.first().isLocalFile()) dropPath(urls.first().toLocalFile());
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool targeted = model_.isDropTargeted();
        const QColor accent = wizardcolor::accent(this);
        QColor border = targeted ? accent : wizardcolor::secondary(this);
        if (!targeted) border.setAlphaF(0.3F);
        QPainterPath shape;
        // The pen is 2 wide and centred on the path, so half of it falls outside. The inset of 1
        // keeps it within the widget: at a width of 360 the path runs from 1 to 359 and the stroke
        // covers 0 to 360.
        shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
        if (targeted) {
            QColor fill = accent;
            fill.setAlphaF(0.08F);
            painter.fillPath(shape, fill);
        }
        QPen pen(border, 2);
        // Dash lengths count in pen widths: with a pen of 2, 4.0 and 2.0 give dashes of 8 and gaps
        // of 4.
        pen.setDashPattern({4.0, 2.0});
        painter.setPen(pen);
        painter.drawPath(shape);
        const QColor symbol = targeted ? accent : wizardcolor::secondary(this);
        // Symbol and text are placed around the middle. At the fixed height of 120 the symbol
        // spans 26 to 62 and the text below it 70 to 94, so the two do not touch.
        const QRectF box(width() / 2.0 - 18, height() / 2.0 - 34, 36, 36);
        paintSymbol(painter, box, onboardingSymbolName("arrow.down.app"), symbol);
        painter.setPen(wizardcolor::secondary(this));
        painter.setFont(wizardFont(this, WizardFont::callout));
        painter.drawText(QRectF(0, height() / 2.0 + 10, width(), 24), Qt::AlignCenter, wizardText("Drop an app here"));
    }

private:
    OnboardingViewModel& model_;
    MainActor actor_;
};

// The step that makes the first rule. It has two panels of which one shows at a time: the drop
// area with the chooser button until the model has an app, then the app's card with its kill
// switch. Saving is left to OnboardingSaveStep, which is given the model's saveRule to run.
class FirstRuleStep final : public OnboardingSaveStep {
public:
    FirstRuleStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor, QWidget* wizard, QWidget* parent)
        : OnboardingSaveStep(model, services, actor, &OnboardingViewModel::saveRule, parent), wizard_(wizard) {
        setObjectName(QStringLiteral("firstRuleStep"));
        column_->addWidget(new OnboardingStepHeader("list.bullet.rectangle", wizardcolor::orange(), "Add Your First Rule", std::nullopt, this));

        pick_ = new QWidget(this);
        pick_->setObjectName(QStringLiteral("pickPanel"));
        auto* pickColumn = new QVBoxLayout(pick_);
        pickColumn->setContentsMargins(0, 0, 0, 0);
        pickColumn->setSpacing(16);
        drop_ = new AppDropArea(model_, actor_, pick_);
        pickColumn->addWidget(drop_);
        QLabel* orText = wizardLabel(wizardText("or"), WizardFont::caption, wizardcolor::secondary(this), pick_);
        orText->setAlignment(Qt::AlignCenter);
        pickColumn->addWidget(orText);
        auto* choose = new QPushButton(wizardText("Choose from Applications\u2026"), pick_);
        choose->setObjectName(QStringLiteral("chooseApp"));
        pickColumn->addWidget(choose, 0, Qt::AlignHCenter);
        connect(choose, &QPushButton::clicked, this, [this] {
            // The chooser may return no path, and then nothing changes. A chosen path takes the
            // same way as a dropped one, so both are resolved alike.
            if (std::optional<std::string> path = services_.chooseApp(wizard_)) drop_->dropPath(QString::fromStdString(*path));
        });
        column_->addWidget(pick_);

        chosenApp_ = new QWidget(this);
        chosenApp_->setObjectName(QStringLiteral("chosenApp"));
        auto* chosenColumn = new QVBoxLayout(chosenApp_);
        chosenColumn->setContentsMargins(0, 0, 0, 0);
        chosenColumn->setSpacing(10);
        QFrame* appCard = roundedCard(chosenApp_, "appCard");
        auto* appRow = new QHBoxLayout(appCard);
        appRow->setContentsMargins(16, 16, 16, 16);
        appRow->setSpacing(14);
        icon_ = new QLabel(appCard);
        icon_->setFixedSize(48, 48);
        appRow->addWidget(icon_);
        auto* names = new QVBoxLayout();
        names->setSpacing(4);
        appName_ = wizardLabel(QString(), WizardFont::headline, QColor(), appCard);
        appName_->setObjectName(QStringLiteral("appName"));
        bundleID_ = wizardLabel(QString(), WizardFont::caption, wizardcolor::secondary(this), appCard);
        bundleID_->setObjectName(QStringLiteral("appIdentifier"));
        names->addWidget(appName_);
        names->addWidget(bundleID_);
        appRow->addLayout(names, 1);
        auto* clear = new QPushButton(appCard);
        clear->setObjectName(QStringLiteral("clearApp"));
        clear->setFlat(true);
        clear->setIcon(symbolIcon("xmark.circle.fill"));
        clear->setAccessibleName(wizardText("Clear"));
        clear->setToolTip(wizardText("Clear"));
        appRow->addWidget(clear);
        connect(clear, &QPushButton::clicked, this, [this] { model_.clearRuleApp(services_.modelContext()); });
        chosenColumn->addWidget(appCard);

        QFrame* killCard = roundedCard(chosenApp_, "killSwitchCard");
        killColumn_ = new QVBoxLayout(killCard);
        killColumn_->setContentsMargins(16, 10, 16, 10);
        killColumn_->setSpacing(8);
        auto* killRow = new QHBoxLayout();
        killRow->setSpacing(6);
        killRow->addWidget(wizardLabel(wizardText("Kill Switch"), WizardFont::callout, QColor(), killCard));
        killRow->addWidget(services_.makeKillSwitchHelp(killCard));
        killRow->addStretch(1);
        killSwitch_ = new QCheckBox(killCard);
        killSwitch_->setObjectName(QStringLiteral("killSwitch"));
        killSwitch_->setAccessibleName(wizardText("Kill Switch"));
        killRow->addWidget(killSwitch_);
        killColumn_->addLayout(killRow);
        // clicked, unlike toggled, is not emitted by setChecked(), so refresh() can set the box
        // without calling back into the model.
        connect(killSwitch_, &QCheckBox::clicked, this, [this](bool on) {
            model_.setRuleKillSwitch(on, services_.killSwitchFilter(), services_.killSwitchReadiness());
            // The box has already flipped itself on the click. Refreshing at once sets it to the
            // value the model really holds and updates the warning below it.
            refresh();
        });
        chosenColumn->addWidget(killCard);
        column_->addWidget(chosenApp_);

        route_ = wizardLabel(QString(), WizardFont::callout, QColor(), this);
        route_->setObjectName(QStringLiteral("routeLine"));
        column_->addWidget(route_);
        scanning_ = new QWidget(this);
        scanning_->setObjectName(QStringLiteral("scanning"));
        auto* scanRow = new QHBoxLayout(scanning_);
        scanRow->setContentsMargins(0, 0, 0, 0);
        scanRow->setSpacing(10);
        auto* busy = new QProgressBar(scanning_);
        // An empty range makes the bar a busy indicator without a percentage, as the length of the
        // scan is not known here.
        busy->setRange(0, 0);
        busy->setMaximumWidth(80);
        scanRow->addWidget(busy);
        scanRow->addWidget(wizardLabel(wizardText("Scanning app components\u2026"), WizardFont::callout, wizardcolor::secondary(this), scanning_), 1);
        column_->addWidget(scanning_);
        addSaveFooter();
        // refresh() touches both panels, the route line and the scanning row, so following the
        // model starts after all of them are made.
        follow();
    }

    void refresh() override {
        // The bundle ID decides which panel shows. Clearing it in the model brings back the drop
        // area.
        const bool chosen = !model_.ruleBundleID().empty();
        pick_->setVisible(!chosen);
        chosenApp_->setVisible(chosen);
        // The drop area does not watch the model itself; without this repaint its highlight would
        // lag behind the drag.
        drop_->update();
        // With no app chosen the labels keep their old text, which is harmless to the display
        // because their panel is hidden.
        if (chosen) {
            appName_->setText(QString::fromStdString(model_.ruleAppName()));
            bundleID_->setText(QString::fromStdString(model_.ruleBundleID()));
            // An app without an icon of its own gets the symbol for its type, drawn at 32 instead
            // of 48 within the same fixed label, so the row keeps its size.
            if (!model_.ruleAppIcon().isNull()) icon_->setPixmap(model_.ruleAppIcon().pixmap(48, 48));
            else icon_->setPixmap(symbolIcon(AppTypeLabels::symbolName(model_.ruleAppType())).pixmap(32, 32));
        }
        killSwitch_->setChecked(model_.ruleKillSwitch());
        // Locked during the save, so the switch cannot change under a rule that is being written.
        killSwitch_->setEnabled(!model_.isSavingRule());
        refreshWarning();
        const auto route = model_.routeTarget();
        route_->setVisible(route.has_value());
        if (route) {
            route_->setText(wizardText("Traffic will go through the ") + QString::fromStdString(route->name) +
                            wizardText(" proxy."));
        }
        scanning_->setVisible(model_.isSavingRule());
        // Saving is offered according to hasChosenApp(), a separate question to the model from the
        // bundle ID test that selects the panel.
        refreshSaveFooter(model_.isSavingRule(), model_.hasChosenApp());
    }

private:
    // The warning while the switch is on but the content filter does not enforce it.
    void refreshWarning() {
        std::optional<KillSwitchShortfall::Cause> cause;
        // With the switch off, or with a filter in neither of the two states below, the cause
        // stays empty and no warning is wanted.
        if (model_.ruleKillSwitch()) {
            const KillSwitchFilterState filter = services_.killSwitchFilter();
            if (filter == KillSwitchFilterState::notInstalled) cause = KillSwitchShortfall::Cause::filterMissing;
            else if (filter == KillSwitchFilterState::disabled) cause = KillSwitchShortfall::Cause::filterOff;
        }
        // refresh() runs often, so the warning is rebuilt just when its cause changes. For
        // example, switching on with the filter not installed builds one for filterMissing,
        // further refreshes return here, and a filter that then becomes disabled replaces it with
        // one for filterOff.
        if (cause == warningCause_) return;
        warningCause_ = cause;
        if (warning_) {
            // The old warning leaves the layout and is hidden at once, but deleted later, from the
            // event loop: this code may be running inside a signal of the warning itself, which
            // must not be destroyed under its own handler.
            killColumn_->removeWidget(warning_);
            warning_->hide();
            warning_->deleteLater();
            warning_ = nullptr;
        }
        if (!cause) return;
        // The warning's action sets a flag in the model and opens nothing itself. The parent is
        // the kill switch card, on which killColumn_ is installed.
        warning_ = services_.makeShortfallWarning(*cause, [this] { model_.setShowingKillSwitchInstall(true); }, killColumn_->parentWidget());
        warning_->setObjectName(QStringLiteral("killSwitchWarning"));
        killColumn_->addWidget(warning_);
    }

    // The parent for the app chooser; not owned.
    QWidget* wizard_;
    QWidget* pick_;
    AppDropArea* drop_;
    QWidget* chosenApp_;
    QLabel* icon_;
    QLabel* appName_;
    QLabel* bundleID_;
    QVBoxLayout* killColumn_;
    QCheckBox* killSwitch_;
    // Null while no warning shows. It changes together with warningCause_, which records the cause
    // it was built for.
    QWidget* warning_ = nullptr;
    std::optional<KillSwitchShortfall::Cause> warningCause_;
    QLabel* route_;
    QWidget* scanning_;
};

} // namespace

// The class stays private to this file, so callers see just the base type. The page belongs to
// parent, as usual for Qt widgets; with a null parent the caller owns it.
OnboardingStepPage* makeGlobalBehaviourStep(OnboardingViewModel& model, OnboardingWizardServices& services, QWidget* parent) {
    return new GlobalBehaviourStep(model, services, parent);
}

// wizard is passed apart from parent because the app chooser is opened over it, while parent owns
// the page.
OnboardingStepPage* makeFirstRuleStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor,
                                      QWidget* wizard, QWidget* parent) {
    return new FirstRuleStep(model, services, actor, wizard, parent);
}

} // namespace muvelo
