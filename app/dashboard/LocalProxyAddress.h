#pragma once

// Where programs reach MuveloCore on this computer: its local proxy (SOCKS5 and HTTP on one port), at
// the address MuveloCore reports it listens on, which is not the default port where another user's
// MuveloCore holds that. Shown where the tunnel's status is, with a copy action. Main actor only.

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace muvelo {

class LocalProxyAddressModel : public QObject {
    Q_OBJECT
public:
    // Asks MuveloCore where its local proxy listens ("127.0.0.1:24180"); none when it does not answer
    // or captures transparently. The answer comes on the main actor.
    class Source {
    public:
        virtual ~Source() = default;
        virtual void fetch(std::function<void(std::vector<std::string>)> answer) = 0;
        // The same, with why there is none when MuveloCore did not answer; a source that cannot
        // tell answers as fetch does.
        virtual void fetchWithReason(std::function<void(std::vector<std::string>, std::optional<std::string>)> answer) {
            fetch([answer](std::vector<std::string> addresses) { answer(std::move(addresses), std::nullopt); });
        }
    };

    explicit LocalProxyAddressModel(std::shared_ptr<Source> source, QObject* parent = nullptr);
    ~LocalProxyAddressModel() override;

    // Asks again (the owner calls it whenever MuveloCore's state changes).
    void refresh();
    // As last reported, in MuveloCore's order (IPv4 first where it listens there).
    const std::vector<std::string>& addresses() const noexcept { return addresses_; }
    // Why there are none: MuveloCore did not answer (its words); none when it answered.
    const std::optional<std::string>& unanswered() const noexcept { return unanswered_; }
    // What the copy action puts on the clipboard: the first address; empty while none is known.
    QString copyText() const;

signals:
    void addressesChanged();

private:
    std::shared_ptr<Source> source_;
    std::vector<std::string> addresses_;
    std::optional<std::string> unanswered_;
    // Answers of a model that is gone, or of an earlier ask, are dropped.
    std::shared_ptr<int> generation_;
};

class LocalProxyAddressView : public QWidget {
    Q_OBJECT
public:
    LocalProxyAddressView(LocalProxyAddressModel& model, QWidget* parent = nullptr);

    QString addressText() const;
    QPushButton* copyButton() const noexcept { return copy_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    LocalProxyAddressModel& model_;
    QLabel* heading_;
    QLabel* detail_;
    QLabel* address_;
    QPushButton* copy_;
};

} // namespace muvelo
