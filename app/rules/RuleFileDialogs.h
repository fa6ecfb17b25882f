#pragma once

// The file choosers of the rule file sheets: where an export is saved and which file an import reads.
// The desktop's are QFileDialog's; tests hand their own answers.

#include <QString>

#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace muvelo {

class RuleFileDialogs {
public:
    virtual ~RuleFileDialogs() = default;
    // None when the user cancels. Only JSON files are offered; folders may be made.
    virtual std::optional<std::string> chooseSaveFile(QWidget* parent, const QString& title, const QString& proposedName) = 0;
    virtual std::optional<std::string> chooseOpenFile(QWidget* parent, const QString& title) = 0;

    static std::unique_ptr<RuleFileDialogs> desktop();
};

} // namespace muvelo
