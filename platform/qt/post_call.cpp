#include "platform/qt/post_call.h"

#include <QCoreApplication>

#include "platform/race_marks.h"

namespace kv {
namespace {

// The call as it travels in Qt's queue. Qt moves it once, on the poster's thread and before the
// call is posted, into an object of its own that it neither moves nor copies again: each
// construction marks the new object handed over, so the one the receiver runs or frees carries
// what the poster wrote before (the captures).
class Carried {
public:
    explicit Carried(std::function<void()> call) : call_(std::move(call)) { MarkHandedOver(this); }
    Carried(Carried&& other) noexcept : call_(std::move(other.call_)) { MarkHandedOver(this); }
    Carried(const Carried&) = delete;
    Carried& operator=(const Carried&) = delete;
    Carried& operator=(Carried&&) = delete;
    // Freed by whichever thread lets Qt's last reference go: the poster (after the receiver ran
    // it), or the thread that frees the target (a call never run). Qt's count orders that.
    ~Carried() { MarkTakenOver(this); }
    void operator()() {
        MarkTakenOver(this);
        std::function<void()> call;
        call.swap(call_);
        MarkHandedOver(this);   // emptied: back to whichever thread frees it
        if (call) call();
    }

private:
    std::function<void()> call_;
};

}  // namespace

void PostCall(QObject* target, std::function<void()> call) {
    if (!target || !call) return;
    QMetaObject::invokeMethod(target, Carried(std::move(call)), Qt::QueuedConnection);
}

void PostToUi(std::function<void()> call) { PostCall(QCoreApplication::instance(), std::move(call)); }

void PostEvent(QObject* target, QEvent* e) {
    MarkHandedOver(e);
    QCoreApplication::postEvent(target, e);
}

void ReceivePosted(const QEvent* e) { MarkTakenOver(e); }

LifeFlag WatchLife(QObject* obj) {
    auto alive = std::make_shared<std::atomic<bool>>(obj != nullptr);
    if (obj) QObject::connect(obj, &QObject::destroyed, [alive] { alive->store(false); });
    return alive;
}

}  // namespace kv
