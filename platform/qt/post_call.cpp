#include "platform/qt/post_call.h"

#include <QCoreApplication>

#include <mutex>

namespace kv {
namespace {

// Held while a call is built and posted, and taken by the receiver before it touches the call.
// Recursive: the poster's own temporaries of the call are destroyed while it holds it.
std::recursive_mutex& PostLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;   // kept: calls may be freed at exit
    return *lock;
}

// The call as it travels in Qt's queue.
class Carried {
public:
    explicit Carried(std::function<void()> call) : call_(std::move(call)) {}
    Carried(Carried&& other) noexcept : call_(std::move(other.call_)) {}
    Carried(const Carried&) = delete;
    Carried& operator=(const Carried&) = delete;
    Carried& operator=(Carried&&) = delete;
    // A call never run (its target went) is freed on the receiving thread: under the lock too.
    ~Carried() {
        std::lock_guard<std::recursive_mutex> g(PostLock());
        call_ = nullptr;
    }
    void operator()() {
        std::function<void()> call;
        {
            std::lock_guard<std::recursive_mutex> g(PostLock());
            call = std::move(call_);
        }
        if (call) call();
    }

private:
    std::function<void()> call_;
};

}  // namespace

void PostCall(QObject* target, std::function<void()> call) {
    if (!target || !call) return;
    std::lock_guard<std::recursive_mutex> g(PostLock());
    QMetaObject::invokeMethod(target, Carried(std::move(call)), Qt::QueuedConnection);
}

void PostToUi(std::function<void()> call) { PostCall(QCoreApplication::instance(), std::move(call)); }

void PostEvent(QObject* target, QEvent* e) {
    std::lock_guard<std::recursive_mutex> g(PostLock());
    QCoreApplication::postEvent(target, e);
}

void ReceivePosted() { std::lock_guard<std::recursive_mutex> g(PostLock()); }

LifeFlag WatchLife(QObject* obj) {
    auto alive = std::make_shared<std::atomic<bool>>(obj != nullptr);
    if (obj) QObject::connect(obj, &QObject::destroyed, [alive] { alive->store(false); });
    return alive;
}

}  // namespace kv
