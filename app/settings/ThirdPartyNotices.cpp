/*
 * Turns a built-in text into notice records, looks up the license text of each on disk and shows
 * them in a window-modal dialog. ThirdPartyNotice::all parses the text once, and
 * ThirdPartyLicenseFolders tries the app's own folder before the package docs. The dialog's
 * constructor builds the frame, the scroll column and the Done button, then calls rebuild, which
 * reads the license files on the calling thread and adds one block per notice. A license that
 * cannot be read leaves its block in place with an empty text.
 */
#include "app/settings/ThirdPartyNotices.h"

#include "app/settings/SettingsPageText.h"

#include "app/settings/ThirdPartyNoticesText.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/SheetFrame.h"
#include "platform/system/FileRead.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringDecoder>
#include <QUrl>
#include <QVBoxLayout>


namespace muvelo {

namespace {

std::string trimmedNoticeField(std::string_view field) {
    // Carriage returns count as blanks, so a text with CRLF line ends parses like one with LF.
    const auto first = field.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = field.find_last_not_of(" \t\r");
    return std::string(field.substr(first, last - first + 1));
}

// The bytes of a file, none when missing or larger than the limit.
std::optional<std::string> boundedLicenseFile(const std::string& path) {
    // Asks for one byte more than the limit, so that a longer file shows by its size without being
    // read whole; a file of exactly maximumBytes still passes.
    platform::system::ProcessResult<std::string> read =
        platform::system::readFile(path, ThirdPartyLicenseFolders::maximumBytes + 1);
    if (!read || read.value->size() > ThirdPartyLicenseFolders::maximumBytes) return std::nullopt;
    return std::move(*read.value);
}

std::optional<std::string> strictUtf8(std::string bytes) {
    // Stateless makes a sequence cut off at the end an error; otherwise the decoder would keep it
    // as state and wait for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString decoded = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError()) return std::nullopt;
    // The decoded string serves only as the check; the caller gets the original bytes.
    return bytes;
}

// A key names a file, never a path.
bool plainLicenseKey(const std::string& key) {
    return !key.empty() && key.find('/') == std::string::npos && key != "." && key != "..";
}

constexpr QMargins licensesRowMargins(20, 20, 20, 20);

QLabel* noticeLabel(const QString& text, QWidget* parent, const char* name) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Plain text keeps Qt from reading angle brackets in a license or a name as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

std::vector<ThirdPartyNotice> ThirdPartyNotice::parse(std::string_view text) {
    std::vector<ThirdPartyNotice> notices;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline empties the view, which ends the loop after that line is
        // handled.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string trimmed = trimmedNoticeField(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        std::vector<std::string> fields;
        // Splits at a bar with a space on both sides, so "a | b|c" gives "a" and "b|c". The view
        // points into `trimmed`, which lives until the end of this pass.
        std::string_view rest = trimmed;
        while (true) {
            const auto bar = rest.find(" | ");
            fields.push_back(trimmedNoticeField(rest.substr(0, bar)));
            if (bar == std::string_view::npos) break;
            rest = rest.substr(bar + 3);
        }
        // Skips a line with more or fewer fields without stopping the parse. As the line was
        // trimmed first, an empty last field loses its separator and the line counts one field too
        // few.
        if (fields.size() != 5) continue;
        notices.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    }
    return notices;
}

const std::vector<ThirdPartyNotice>& ThirdPartyNotice::all() {
    // Parsed at the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::vector<ThirdPartyNotice> notices = parse(detail::thirdPartyNoticesText);
    return notices;
}

ThirdPartyLicenseFolders ThirdPartyLicenseFolders::installed() {
    // Needs the application object to exist. The folder is found relative to the program: one in
    // /opt/x/bin gives /opt/x/share/muvelo/licenses, so the installed tree can be moved as a
    // whole.
    const QString program = QCoreApplication::applicationDirPath();
    return {QDir(program + "/../share/muvelo/licenses").absolutePath().toStdString(), std::string("/usr/share/doc")};
}

std::optional<std::string> ThirdPartyLicenseFolders::licenseText(const ThirdPartyNotice& notice) const {
    if (!plainLicenseKey(notice.file)) return std::nullopt;
    std::optional<std::string> bytes;
    if (resources_) bytes = boundedLicenseFile(*resources_ + "/ThirdPartyLicense-" + notice.file + ".txt");
    // Tried when the app's folder is unset, or its file is missing or too large. A file that was
    // read but is not valid UTF-8 gives no text and does not lead here, since the encoding is
    // checked after the choice.
    if (!bytes && packageDocs_) bytes = boundedLicenseFile(*packageDocs_ + "/" + notice.file + "/copyright");
    if (!bytes) return std::nullopt;
    return strictUtf8(std::move(*bytes));
}

ThirdPartyLicensesView::ThirdPartyLicensesView(std::vector<ThirdPartyNotice> notices, ThirdPartyLicenseFolders folders,
                                               QWidget* parent)
    : QDialog(parent), notices_(std::move(notices)), folders_(std::move(folders)) {
    setObjectName("ThirdPartyLicensesView");
    setWindowModality(Qt::WindowModal);
    setFixedSize(520, 460);
    title_ = new QLabel(this);
    title_->setObjectName("licensesTitle");
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    SheetFrame frame(*this, {title_}, SheetFrame::sunkenDivider, {licensesRowMargins});
    const ui::ScrollColumn scroll = ui::scrollColumn(this, {licensesRowMargins, 24});
    scroll.area->setObjectName("licensesScroll");
    scroll.area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    blocks_ = scroll.column;
    scroll.area->setWidget(scroll.body);
    frame.content(scroll.area);
    frame.buttons({ui::stretch(), done_ = new QPushButton(this)}, {licensesRowMargins});
    done_->setObjectName("licensesDone");
    done_->setDefault(true);
    done_->setAutoDefault(true);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    title_->setText(settingsPageText("Third-Party Licenses"));
    done_->setText(settingsPageText("Done"));
    // Comes last because it fills blocks_ and then sets the tab order, which has to include the
    // Done button.
    rebuild();
}

void ThirdPartyLicensesView::rebuild() {
    // takeAt hands the item over to this loop, and a layout item does not own its widget, so both
    // are deleted. Deleting a block takes its labels and link with it; the stretch at the end has
    // no widget.
    while (QLayoutItem* item = blocks_->takeAt(0)) {
        if (QWidget* widget = item->widget()) delete widget;
        delete item;
    }
    QWidget* content = blocks_->parentWidget();
    for (const ThirdPartyNotice& notice : notices_) {
        auto* block = new QWidget(content);
        block->setObjectName("licenseBlock");
        auto* rows = new QVBoxLayout(block);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(6);
        auto* header = new QHBoxLayout();
        QLabel* name = noticeLabel(QString::fromStdString(notice.name), block, "licenseName");
        QFont headline = name->font();
        headline.setWeight(QFont::DemiBold);
        name->setFont(headline);
        header->addWidget(name, 0, Qt::AlignBaseline);
        QLabel* version = noticeLabel(QString::fromStdString(notice.version), block, "licenseVersion");
        version->setForegroundRole(QPalette::PlaceholderText);
        header->addWidget(version, 0, Qt::AlignBaseline);
        header->addStretch(1);
        QLabel* license = noticeLabel(QString::fromStdString(notice.license), block, "licenseIdentifier");
        license->setForegroundRole(QPalette::PlaceholderText);
        header->addWidget(license, 0, Qt::AlignBaseline);
        rows->addLayout(header);
        const QUrl address(QString::fromStdString(notice.sourceAddress), QUrl::StrictMode);
        // A bare word such as "example" is a valid relative URL, so scheme and host are tested
        // too; without them the block gets no link.
        if (address.isValid() && !address.scheme().isEmpty() && !address.host().isEmpty()) {
            auto* link = new QPushButton(QString::fromStdString(notice.sourceAddress), block);
            link->setObjectName("licenseLink");
            link->setFlat(true);
            link->setCursor(Qt::PointingHandCursor);
            link->setStyleSheet("QPushButton { color: palette(link); text-align: left; padding: 0; border: none; }");
            // The address is captured by value, as the click comes long after this pass of the
            // loop has ended.
            connect(link, &QPushButton::clicked, link, [address] { QDesktopServices::openUrl(address); });
            rows->addWidget(link, 0, Qt::AlignLeft);
        }
        QLabel* text = noticeLabel(QString::fromStdString(folders_.licenseText(notice).value_or(std::string())), block,
                                   "licenseText");
        QFont mono("monospace");
        mono.setStyleHint(QFont::Monospace);
        // Keeps small fonts legible: 10 points become 8.5, while 7 would become 5.95 and is raised
        // to 6. A font sized in pixels reports -1 and gets 6 as well.
        mono.setPointSizeF(std::max(6.0, text->font().pointSizeF() * 0.85));
        text->setFont(mono);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        rows->addWidget(text);
        blocks_->addWidget(block);
    }
    // Takes the height left over, so a few short blocks stay at the top instead of spreading out.
    blocks_->addStretch(1);
    // The links are made after the Done button below them.
    orderTabsAsLaidOut(*this);
}

void ThirdPartyLicensesView::changeEvent(QEvent* event) {
    // The blocks hold names, versions and license texts that are not translated, so the title and
    // the button are set again without a rebuild.
    if (event->type() == QEvent::LanguageChange) {
        title_->setText(settingsPageText("Third-Party Licenses"));
        done_->setText(settingsPageText("Done"));
    }
    QDialog::changeEvent(event);
}

} // namespace muvelo
