#pragma once

// The components the app credits, each with its licence, and the sheet that shows them. The list is
// the text file ThirdPartyNotices.txt of the sources, compiled in; the licence texts are not: each is
// read from the folders the sheet is handed, anew every time its block is drawn.

#include <QDialog>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace muvelo {

struct ThirdPartyNotice {
    std::string name;
    std::string version;
    std::string license;
    std::string sourceAddress;
    std::string file;
    friend bool operator==(const ThirdPartyNotice&, const ThirdPartyNotice&) = default;

    // The compiled-in list, in alphabetical order of the name with letter case ignored.
    static const std::vector<ThirdPartyNotice>& all();
    // The lines of `text` ("name | version | licence | address | key"; blank lines and lines starting
    // with "#" skipped); a line with another number of fields is left out.
    static std::vector<ThirdPartyNotice> parse(std::string_view text);
};

// Where licence texts are found: "ThirdPartyLicense-<key>.txt" in the resource folder, else the
// copyright file of the Debian package named by the key.
class ThirdPartyLicenseFolders {
public:
    // A licence file larger than this is not shown.
    static constexpr std::size_t maximumBytes = 1024 * 1024;

    ThirdPartyLicenseFolders(std::optional<std::string> resources, std::optional<std::string> packageDocs)
        : resources_(std::move(resources)), packageDocs_(std::move(packageDocs)) {}
    // The installed program's: its share/muvelo/licenses folder and /usr/share/doc.
    static ThirdPartyLicenseFolders installed();

    // Strict UTF-8; none when missing, too large or not UTF-8.
    std::optional<std::string> licenseText(const ThirdPartyNotice& notice) const;

private:
    std::optional<std::string> resources_;
    std::optional<std::string> packageDocs_;
};

// The "Third-Party Licenses" sheet: a fixed 520 x 460 window-modal dialog; "Done", Return and Escape
// close it.
class ThirdPartyLicensesView : public QDialog {
    Q_OBJECT
public:
    ThirdPartyLicensesView(std::vector<ThirdPartyNotice> notices, ThirdPartyLicenseFolders folders, QWidget* parent = nullptr);

    // Draws the blocks again (the licence texts are read anew).
    void rebuild();

protected:
    void changeEvent(QEvent* event) override;

private:
    std::vector<ThirdPartyNotice> notices_;
    ThirdPartyLicenseFolders folders_;
    QVBoxLayout* blocks_ = nullptr;
    QLabel* title_ = nullptr;
    QPushButton* done_ = nullptr;
};

} // namespace muvelo
