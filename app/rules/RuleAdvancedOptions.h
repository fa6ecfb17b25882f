#pragma once

// The rule editor's Advanced Options card: a header that folds it (with a mark while a filter is set),
// the target hosts and ports with their examples, and the notes on traffic the filters leave to the
// configuration's default and on hostname matching under encrypted DNS. Main actor only.

#include <QMargins>

class QFrame;
class QLabel;
class QObject;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace muvelo {

class LinesEditor;
class RuleFormModel;

class RuleAdvancedOptions {
public:
    // Builds the card in `content` and adds it to `stack`; input goes to `model` through connections held
    // by `context` (the sheet), which outlives nothing the card reaches.
    RuleAdvancedOptions(RuleFormModel& model, QWidget& content, QVBoxLayout& stack, QObject& context, QMargins rowPadding);
    RuleAdvancedOptions(const RuleAdvancedOptions&) = delete;
    RuleAdvancedOptions& operator=(const RuleAdvancedOptions&) = delete;

    // Shows what the model holds; texts the model changed itself reach the fields, typing is left alone.
    void render();

    QFrame* box() const noexcept { return box_; }
    QToolButton* header() const noexcept { return header_; }
    QLabel* filterDot() const noexcept { return dot_; }
    LinesEditor* hosts() const noexcept { return hosts_; }
    LinesEditor* ports() const noexcept { return ports_; }

private:
    RuleFormModel& model_;
    QFrame* box_ = nullptr;
    QToolButton* header_ = nullptr;
    QLabel* dot_ = nullptr;
    QWidget* body_ = nullptr;
    QLabel* hostsLabel_ = nullptr;
    LinesEditor* hosts_ = nullptr;
    QLabel* hostsExample_ = nullptr;
    QLabel* portsLabel_ = nullptr;
    LinesEditor* ports_ = nullptr;
    QLabel* portsExample_ = nullptr;
    QFrame* defaultTrafficBox_ = nullptr;
    QLabel* defaultTrafficNote_ = nullptr;
    QFrame* dnsBox_ = nullptr;
    QLabel* dnsNote_ = nullptr;
    QLabel* dnsDetail_ = nullptr;
};

} // namespace muvelo
