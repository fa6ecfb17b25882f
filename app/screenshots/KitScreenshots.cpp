/*
 * Builds one sample page from the interface kit's widgets and saves it, then opens the help
 * popover of one glyph on it and saves that too. The column preferences are made first, because
 * the header, the columns menu and the width calculation all work from them. The page holds fixed
 * sample texts, among them a port that its own check picks out, so the kit's states can be seen
 * side by side.
 */
#include "app/screenshots/KitScreenshots.h"

#include "app/screenshots/PictureSettling.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Cards.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/PageSearchField.h"
#include "app/uikit/SettingsToggleRow.h"
#include "platform/defaults/UserDefaults.h"
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <vector>

namespace muvelo {

namespace {

// The kit's pieces together, as the pages will use them.
QWidget* kitGallery(ListColumnPreferences& columns) {
    // Made without a parent, so the caller owns the page and, through it, the widgets placed on
    // it.
    auto* page = new QWidget();
    page->setObjectName("kitGallery");
    page->resize(760, 620);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(10);

    auto* bar = new QHBoxLayout();
    bar->addWidget(new PageSearchField("Search Proxies", 140, 220, page));
    bar->addStretch(1);
    bar->addWidget(new ListReorderToggle(page));
    bar->addWidget(new ListColumnsMenu(columns, page));
    column->addLayout(bar);

    // The 720 is the page's width of 760 less its side margins of 20 each. The fit is worked out
    // once and shared by the header and both rows, which keeps their columns in line.
    const ListColumnFit fit = columns.fit(false, ListColumnFit::availableWidth(720));
    auto* header = new ListColumnHeader(columns, {}, page);
    header->setFit(fit, false);
    column->addWidget(header);
    for (const char* name : {"Tokyo", "Frankfurt"}) {
        // Called with a column's spec to make the cell for it. Ids without a branch here, latency
        // and actions, get the empty cell. The name is captured by value, so the function can
        // still be called after the loop has moved on.
        auto* row = new ListColumnsRow([name](const ListColumnSpec& spec) -> QWidget* {
            if (spec.id == "name") return new QLabel(name);
            if (spec.id == "server") return new QLabel("203.0.113.7:443");
            if (spec.id == "type") return new QLabel("VLESS");
            return new ListEmptyCell();
        }, page);
        row->setFit(fit);
        row->setContentsMargins(16, 0, 16, 0);
        auto* holder = new QWidget(page);
        auto* holderLayout = new QHBoxLayout(holder);
        holderLayout->setContentsMargins(16, 4, 16, 4);
        holderLayout->addWidget(row);
        column->addWidget(holder);
    }

    auto* form = new QVBoxLayout();
    form->setSpacing(8);
    // Puts the translated label, and a help glyph if asked for, at the leading side; the stretch
    // pushes the field to the trailing side. It captures locals by reference, so it can only be
    // used inside this function.
    auto addRow = [&](const char* label, QWidget* field, bool withHelp) {
        auto* line = new QHBoxLayout();
        line->setSpacing(6);
        line->addWidget(new QLabel(AppLanguage::localizedForCurrentChoice(label), page));
        if (withHelp) line->addWidget(HelpGlyph::explaining("Connections of a group close when it switches member.", page));
        line->addStretch(1);
        line->addWidget(field);
        form->addLayout(line);
    };
    // The check for fields whose text is never to be picked out: it answers false to everything.
    auto never = [](const QString&) { return false; };
    // This check answers true to exactly the text that is set next. The highest port number is
    // 65535, so 99999 stands for a port that cannot exist.
    auto* port = new FormTextField("Port", QString("1080"), FormTextField::Shape::trailingWidth(80), true, false,
                                   [](const QString& text) { return text == "99999"; }, page);
    port->setText("99999");
    addRow("Port", port, true);
    auto* password = new FormTextField("Password", std::nullopt, FormTextField::Shape::trailingWidth(180), false, true, never, page);
    password->setText("secret");
    addRow("Password", password, false);
    addRow("Server", new FormTextField("Server", QString("example.com"), FormTextField::Shape::lineMaxWidth(260), true, false, never, page),
           false);
    column->addLayout(form);
    auto* hosts = new FormTextField("Hosts", QString("one host per line"), FormTextField::Shape::linesRange(2, 5), true, false, never, page);
    // Three lines of text, inside the range of 2 to 5 given to the field above.
    hosts->setText("a.example.com\nb.example.com\nc.example.com");
    column->addWidget(hosts);
    column->addWidget(new SettingsToggleRow("Launch at Login", std::nullopt, true, page));
    column->addWidget(new SettingsToggleRow("Close Connections When Switching a Group",
                                            std::string("Connections of a group close when it switches member."), false, page));
    // Only the header is shown expanded. The card that follows is a separate item of the column
    // and not the header's content.
    auto* disclosure = new DisclosureHeader("Advanced", nullptr, page);
    disclosure->setExpanded(true);
    column->addWidget(disclosure);
    auto* cardContent = new QWidget();
    auto* cardRow = new QHBoxLayout(cardContent);
    cardRow->setContentsMargins(12, 10, 12, 10);
    cardRow->addWidget(new ContentCardTile("gauge.with.dots.needle.33percent", QColor(0x2f, 0x6f, 0xde), 28));
    // The text is looked up with its placeholder and the number filled in afterwards, so one
    // translation serves every count: 12 gives "12 apps" in English.
    cardRow->addWidget(new QLabel(AppLanguage::localizedForCurrentChoice("%1 apps").arg(12)));
    column->addWidget(cardSurface(cardContent));
    // Takes up the spare height, so the pieces stay together at the top.
    column->addStretch(1);
    return page;
}

// The ids are what the rows in kitGallery compare against; an id changed only here would get empty
// cells there.
std::vector<ListColumnSpec> galleryColumns() {
    return {{"name", "Name", 132, 100, 420, true, 1, ListColumnAlignment::leading},
            {"server", "Server", 160, 70, 420, false, 1, ListColumnAlignment::leading},
            {"type", "Type", 70, 50, 200, false, 2, ListColumnAlignment::center},
            {"latency", "Latency", 104, 60, 200, false, 1, ListColumnAlignment::leading},
            {"actions", "Actions", 60, 60, 60, false, 1, ListColumnAlignment::center}};
}

} // namespace

bool saveKitScreenshots(platform::defaults::UserDefaults& defaults, const QDir& folder, const QString& suffix) {
    bool allSaved = true;
    // Declared before the gallery, whose header and columns menu refer to it, so it is destroyed
    // after them. The widths go to the defaults passed in, under a name of their own.
    ListColumnPreferences columns("screenshots", galleryColumns(), defaults);
    std::unique_ptr<QWidget> gallery(kitGallery(columns));
    gallery->show();
    allSaved = saveScenePicture(*gallery, folder, "kit" + suffix) && allSaved;
    // Takes the first glyph found in the page. Without a glyph or a popover this picture is passed
    // over and the result stays as it was.
    if (auto* glyph = gallery->findChild<HelpGlyph*>()) {
        glyph->setPresented(true);
        // Gives the popover time to appear and be laid out before it is asked for and pictured.
        settleScene();
        if (HelpPopover* popover = glyph->popover()) allSaved = saveScenePicture(*popover, folder, "kit-help-popover" + suffix) && allSaved;
        glyph->setPresented(false);
    }
    return allSaved;
}

} // namespace muvelo
