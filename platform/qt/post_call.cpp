#include "platform/qt/post_call.h"

#include <QCoreApplication>

#include <mutex>

namespace kv {
namespace {

// The race checker's builds only: held while a call is built and posted, and taken by the
// receiver before it touches the call. Qt's queue already orders the two for the program; the
// checker cannot see that order, so these builds add one it sees. Recursive: the poster's own
// temporaries of the call are destroyed while it holds it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kCheckerOrder = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kCheckerOrder = true;
#else
constexpr bool kCheckerOrder = false;
#endif
#else
constexpr bool kCheckerOrder = false;
#endif

std::recursive_mutex& PostLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;   // kept: calls may be freed at exit
    return *lock;
}

class CheckerOrder {
public:
    CheckerOrder() {
        if (kCheckerOrder) PostLock().lock();
    }
    ~CheckerOrder() {
        if (kCheckerOrder) PostLock().unlock();
    }
    CheckerOrder(const CheckerOrder&) = delete;
    CheckerOrder& operator=(const CheckerOrder&) = delete;
};

// The call as it travels in Qt's queue.
class Carried {
public:
    explicit Carried(std::function<void()> call) : call_(std::move(call)) {}
    Carried(Carried&& other) noexcept : call_(std::move(other.call_)) {}
    Carried(const Carried&) = delete;
    Carried& operator=(const Carried&) = delete;
    Carried& operator=(Carried&&) = delete;
    // A call never run (its target went) is taken over in order and freed after: its captures'
    // destructors may wait for a thread that is posting right now.
    ~Carried() { Take(); }
    void operator()() {
        if (std::function<void()> call = Take()) call();
    }

private:
    std::function<void()> Take() {
        CheckerOrder g;
        std::function<void()> call;
        call.swap(call_);
        return call;
    }
    std::function<void()> call_;
};

}  // namespace

void PostCall(QObject* target, std::function<void()> call) {
    if (!target || !call) return;
    CheckerOrder g;
    QMetaObject::invokeMethod(target, Carried(std::move(call)), Qt::QueuedConnection);
}

void PostToUi(std::function<void()> call) { PostCall(QCoreApplication::instance(), std::move(call)); }

void PostEvent(QObject* target, QEvent* e) {
    CheckerOrder g;
    QCoreApplication::postEvent(target, e);
}

void ReceivePosted() { CheckerOrder g; }

LifeFlag WatchLife(QObject* obj) {
    auto alive = std::make_shared<std::atomic<bool>>(obj != nullptr);
    if (obj) QObject::connect(obj, &QObject::destroyed, [alive] { alive->store(false); });
    return alive;
}

}  // namespace kv
