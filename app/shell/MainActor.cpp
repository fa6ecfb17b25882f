#include "app/shell/MainActor.h"

#include "platform/runtime/MainQueue.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <mutex>
#include <optional>

namespace muvelo {

namespace {
std::mutex installedMutex;
std::optional<MainActor> installedActor;
} // namespace

MainActor MainActor::current() {
    std::lock_guard lock(installedMutex);
    if (installedActor) return *installedActor;
    return MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system());
}

void MainActor::install(MainActor actor) {
    std::lock_guard lock(installedMutex);
    installedActor = std::move(actor);
}

namespace {

// A descriptor watched by a socket notifier of the GUI thread's. The notifier is made and let go on
// that thread; a watch let go elsewhere is cancelled at once and its notifier goes later.
struct NotifierWatch {
    std::atomic<bool> cancelled{false};
    QPointer<QSocketNotifier> notifier; // on the GUI thread only
};

platform::runtime::MainQueue::DescriptorWatch notifierWatches(QPointer<QObject> target) {
    auto onGUIThread = [target] {
        QObject* object = target.data();
        return object && QThread::currentThread() == object->thread();
    };
    auto onGUI = [target, onGUIThread](std::function<void()> work) {
        if (onGUIThread()) work();
        else if (QObject* object = target.data()) QMetaObject::invokeMethod(object, std::move(work), Qt::QueuedConnection);
    };
    platform::runtime::MainQueue::DescriptorWatch watch;
    watch.isCurrent = onGUIThread;
    watch.watch = [target, onGUI](int fd, std::function<void()> ready) -> std::shared_ptr<void> {
        auto state = std::make_shared<NotifierWatch>();
        onGUI([target, state, fd, ready = std::move(ready)] {
            QObject* object = target.data();
            if (!object || state->cancelled) return;
            auto* notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, object);
            QObject::connect(notifier, &QSocketNotifier::activated, notifier, [state, ready] {
                if (!state->cancelled) ready();
            });
            state->notifier = notifier;
        });
        return std::shared_ptr<void>(nullptr, [state, onGUI](void*) {
            state->cancelled = true;
            onGUI([state] {
                if (QSocketNotifier* notifier = state->notifier.data()) {
                    notifier->setEnabled(false);
                    notifier->deleteLater();
                }
            });
        });
    };
    return watch;
}

} // namespace

MainActor MainActorExecutor::install(QObject* guiObject) {
    QPointer<QObject> target(guiObject);
    platform::runtime::MainQueue::install(
        [target](std::function<void()> work) {
            // Work posted after the application object is gone has nowhere to run; it is dropped.
            if (QObject* object = target.data()) {
                QMetaObject::invokeMethod(object, std::move(work), Qt::QueuedConnection);
            }
        },
        notifierWatches(target));
    MainActor actor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system());
    MainActor::install(actor);
    return actor;
}

} // namespace muvelo
