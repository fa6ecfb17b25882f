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
#include <utility>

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

// Main-queue work on its way to the GUI thread. Work posted there while a watch's callback runs, with no
// earlier main-queue work still queued in Qt, runs as soon as the callback has returned, still within
// that turn of the loop: a reply read there resumes its waiter without a queued call, which would wake
// the loop that is awake already. Only the first such item per callback is kept; later ones go through
// Qt behind it, so the order holds and nothing waits behind work that may itself spin a loop. The kept
// item waits for its callback to return, so a callback never spins a loop of its own (the host client's
// reads do not).
struct MainWork {
    // Main-queue work handed to Qt and not yet run, from any thread. Work Qt drops with its object
    // leaves it up for good: nothing is kept back after that.
    std::atomic<int> queued{0};
    // GUI thread only.
    int watchDepth = 0;
    std::function<void()> afterWatch;

    void post(QObject* object, std::function<void()> work) {
        if (insideOuterWatch(object) && !afterWatch && queued.load(std::memory_order_acquire) == 0) {
            afterWatch = std::move(work);
            return;
        }
        queued.fetch_add(1, std::memory_order_acq_rel);
        QMetaObject::invokeMethod(
            object,
            [this, work = std::move(work)] {
                queued.fetch_sub(1, std::memory_order_acq_rel);
                work();
            },
            Qt::QueuedConnection);
    }

    // On the GUI thread: `ready` as a watch's callback, then what it posted to run after it.
    void runWatch(const std::function<void()>& ready) {
        ++watchDepth;
        try {
            ready();
        } catch (...) {
            --watchDepth;
            runAfterWatch();
            throw;
        }
        --watchDepth;
        runAfterWatch();
    }

private:
    bool insideOuterWatch(QObject* object) const {
        return QThread::currentThread() == object->thread() && watchDepth == 1;
    }

    void runAfterWatch() {
        if (auto work = std::exchange(afterWatch, nullptr)) work();
    }
};

// Lives as long as the process: queued calls may still reach it while the application goes.
MainWork& mainWork() {
    static MainWork& work = *new MainWork();
    return work;
}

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
                if (!state->cancelled) mainWork().runWatch(ready);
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
            if (QObject* object = target.data()) mainWork().post(object, std::move(work));
        },
        notifierWatches(target));
    MainActor actor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system());
    MainActor::install(actor);
    return actor;
}

} // namespace muvelo
