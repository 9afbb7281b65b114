/*
 * Delivers messages between threads on top of Qt. A global registry maps handles to receivers, and
 * thread ids to one Dispatcher per thread that owns receivers. A post becomes a MsgEvent that the
 * dispatcher's event() delivers. A send also puts a shared SendState in the dispatcher's pending
 * queue and waits on it; either that event or ProcessPendingSends on the receiver's thread runs
 * it, whichever claims it first. Unregistering marks the receiver dead, releases its waiting
 * senders with 0, waits for a call running on another thread, and frees the dispatcher once its
 * last receiver is gone.
 */
#include "platform/qt/messages.h"
#include "platform/qt/post_call.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/thread.h"

namespace kv {
namespace {

// Shared by the waiting sender, the posted event and the dispatcher's pending queue. done and
// result are written under mutex, and the sender waits on cv for them.
struct SendState {
    MsgHandle to = 0;
    Message msg;
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    intptr_t result = 0;

    // Only the first caller gets true. So each send is either run, given up at its timeout, or
    // released with 0, and by exactly one party.
    bool Claim() { return !claimed.exchange(true); }
    void Complete(intptr_t r) {
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done = true;
        cv.notify_all();
    }
};

class Dispatcher;

// calls counts handler calls in progress, guarded by callMutex; alive is cleared when the receiver
// is unregistered.
struct Receiver {
    MsgHandle handle = 0;
    MsgHandler handler;
    Dispatcher* dispatcher = nullptr;
    std::thread::id thread;
    std::atomic<bool> alive{true};
    std::mutex callMutex;
    std::condition_variable callCv;
    int calls = 0;
};

// One event type serves both posts and sends; a send's event carries an empty Message because the
// payload lives in its SendState.
const QEvent::Type kMsgEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class MsgEvent : public QEvent {
public:
    MsgEvent(MsgHandle to, Message msg, std::shared_ptr<SendState> send)
        : QEvent(kMsgEventType), to_(to), msg_(std::move(msg)), send_(std::move(send)) {}
    ~MsgEvent() override {
        // Never delivered (receiver thread gone, object deleted): release a waiting sender.
        if (send_ && send_->Claim()) send_->Complete(0);
    }
    MsgHandle to_;
    Message msg_;
    std::shared_ptr<SendState> send_;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<MsgHandle, std::shared_ptr<Receiver>> receivers;
    std::unordered_map<std::thread::id, Dispatcher*> dispatchers;
    MsgHandle next = 1;
    // Atomic so the main-window handle can be set and read without the registry lock;
    // UnregisterReceiver resets it to 0 when that handle goes.
    std::atomic<MsgHandle> mainWindow{0};
};

Registry& Reg() {
    static Registry* r = new Registry;  // used until the last thread has gone
    return *r;
}

// Returns 0 for a dead receiver or a throwing handler. The calls counter lets an unregistering
// thread wait until a running call has left the handler.
intptr_t CallHandler(const std::shared_ptr<Receiver>& r, const Message& m) {
    {
        // Checked under the call lock: an unregistering thread that saw no call in progress must
        // not have its handler entered afterwards.
        std::lock_guard<std::mutex> lock(r->callMutex);
        if (!r->alive.load()) return 0;
        ++r->calls;
    }
    intptr_t result = 0;
    try {
        result = r->handler(m);
    } catch (...) {
        result = 0;
    }
    std::lock_guard<std::mutex> lock(r->callMutex);
    --r->calls;
    r->callCv.notify_all();
    return result;
}

std::shared_ptr<Receiver> FindReceiver(MsgHandle h) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.receivers.find(h);
    return it == reg.receivers.end() ? nullptr : it->second;
}

// One per thread that owns receivers; lives on that thread and delivers its messages.
class Dispatcher : public QObject {
public:
    // The thread id is taken at construction, so the dispatcher must be made on the thread that
    // owns it, as RegisterReceiver does.
    Dispatcher() : thread_(std::this_thread::get_id()) {
        QThread* qt = QThread::currentThread();
        QCoreApplication* app = QCoreApplication::instance();
        if (app && qt == app->thread()) {
            // The main loop has ended: nobody will serve a send any more.
            QObject::connect(app, &QCoreApplication::aboutToQuit, this, [this] { Close(); }, Qt::DirectConnection);
        } else if (qt) {
            QObject::connect(qt, &QThread::finished, this, [this] {
                finished_ = true;
                Close();
                // The id of an ended thread may be given to a new one: never hand it this dispatcher.
                Registry& reg = Reg();
                std::lock_guard<std::mutex> lock(reg.mutex);
                auto it = reg.dispatchers.find(thread_);
                if (it != reg.dispatchers.end() && it->second == this) reg.dispatchers.erase(it);
            }, Qt::DirectConnection);
        }
    }

    // depth marks a delivery in progress so that UnregisterReceiver will not delete the dispatcher
    // under it. A send is removed from pending first, but RunSend still claims it, because
    // ProcessPendingSends may have run it already.
    bool event(QEvent* e) override {
        ReceivePosted(e);   // messages are posted through PostEvent: the poster's writes come first
        if (e->type() != kMsgEventType) return QObject::event(e);
        closed_ = false;  // a loop runs (again)
        ++depth;
        auto* me = static_cast<MsgEvent*>(e);
        if (me->send_) {
            Forget(me->send_);
            RunSend(me->send_);
        } else {
            auto r = FindReceiver(me->to_);
            if (r && r->alive.load()) CallHandler(r, me->msg_);
        }
        --depth;
        return true;
    }

    // A send whose receiver has gone is still completed, with 0, so its sender never hangs.
    static void RunSend(const std::shared_ptr<SendState>& s) {
        if (!s->Claim()) return;
        intptr_t result = 0;
        auto r = FindReceiver(s->to);
        if (r) result = CallHandler(r, s->msg);
        s->Complete(result);
    }

    // With the registry lock held.
    void Queue(const std::shared_ptr<SendState>& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(s);
    }

    void Forget(const std::shared_ptr<SendState>& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (*it == s) {
                pending_.erase(it);
                break;
            }
        }
    }

    std::deque<std::shared_ptr<SendState>> TakePending() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<std::shared_ptr<SendState>> out;
        out.swap(pending_);
        return out;
    }

    // Releases waiting senders of one receiver (or all when h is 0) with 0.
    void Release(MsgHandle h) {
        std::deque<std::shared_ptr<SendState>> keep, drop;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // With h = 5, sends addressed to 5 are dropped and all others stay queued; with h = 0
            // every pending send is dropped.
            for (auto& s : pending_) (h == 0 || s->to == h ? drop : keep).push_back(s);
            pending_.swap(keep);
        }
        for (auto& s : drop)
            if (s->Claim()) s->Complete(0);
    }

    // While closed, DoSend refuses new sends; delivering any message event reopens it.
    void Close() {
        closed_ = true;
        Release(0);
    }

    bool Closed() const { return closed_.load(); }
    bool ThreadFinished() const { return finished_.load(); }
    std::thread::id Thread() const { return thread_; }
    // When this count reaches 0 the dispatcher is removed from the registry and freed.
    int receivers = 0;  // under the registry lock
    int depth = 0;      // deliveries in progress (owner thread only)

private:
    std::thread::id thread_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::deque<std::shared_ptr<SendState>> pending_;
};

}  // namespace

// Returns 0 without an application or with an empty handler. Handles count up from 1 under the
// registry lock, so none repeats.
MsgHandle RegisterReceiver(MsgHandler handler) {
    if (!QCoreApplication::instance() || !handler) return 0;
    static std::once_flag hookOnce;
    // Installs the wait hook once, so Thread waits on threads with receivers serve pending sends.
    std::call_once(hookOnce, [] { SetWaitHook(&ProcessPendingSends); });
    auto r = std::make_shared<Receiver>();
    r->handler = std::move(handler);
    r->thread = std::this_thread::get_id();
    Registry& reg = Reg();
    Dispatcher* d = nullptr;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.dispatchers.find(r->thread);
        if (it != reg.dispatchers.end()) d = it->second;
    }
    // Looking up and then adding in two steps is enough here, because only the current thread ever
    // adds an entry for its own id.
    if (!d) {
        // Made outside the lock: the constructor connects signals. Only this thread adds its own.
        d = new Dispatcher;
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.dispatchers[r->thread] = d;
    }
    std::lock_guard<std::mutex> lock(reg.mutex);
    r->dispatcher = d;
    ++d->receivers;
    r->handle = reg.next++;
    reg.receivers[r->handle] = r;
    return r->handle;
}

// Order under the lock: erase the handle, mark it dead, clear it as main window, release its
// senders, then count down its dispatcher.
void UnregisterReceiver(MsgHandle handle) {
    if (handle == 0) return;
    Registry& reg = Reg();
    std::shared_ptr<Receiver> r;
    Dispatcher* toDelete = nullptr;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.receivers.find(handle);
        if (it == reg.receivers.end()) return;
        r = it->second;
        reg.receivers.erase(it);
        r->alive = false;
        MsgHandle expected = handle;
        reg.mainWindow.compare_exchange_strong(expected, 0);
        r->dispatcher->Release(handle);
        if (--r->dispatcher->receivers == 0) {
            auto d = reg.dispatchers.find(r->dispatcher->Thread());
            if (d != reg.dispatchers.end() && d->second == r->dispatcher) reg.dispatchers.erase(d);
            toDelete = r->dispatcher;
        }
    }
    // On the owner's thread a call in progress can only be the caller itself, inside the handler;
    // waiting for it there would never end.
    if (std::this_thread::get_id() != r->thread) {
        // Wait for a call in progress on the owner's thread.
        std::unique_lock<std::mutex> lock(r->callMutex);
        r->callCv.wait(lock, [&] { return r->calls == 0; });
    }
    if (toDelete) {
        toDelete->Release(0);
        // Deleting it drops its queued events (releasing their senders); not while it delivers one.
        // A thread that has ended delivers nothing any more, so it is safe to delete from here.
        bool own = std::this_thread::get_id() == toDelete->Thread();
        // Deleted at once when the owner calls outside a delivery, or when the owner thread has
        // finished; otherwise Qt deletes it later on its own thread.
        if ((own && toDelete->depth == 0) || (!own && toDelete->ThreadFinished())) delete toDelete;
        else toDelete->deleteLater();
    }
}

bool IsReceiver(MsgHandle handle) { return handle != 0 && FindReceiver(handle) != nullptr; }

// Posting under the registry lock keeps the dispatcher from being unregistered and deleted between
// the lookup and the post.
bool PostMessage(MsgHandle to, uint32_t msg, intptr_t wParam, intptr_t lParam, std::shared_ptr<void> data) {
    if (to == 0 || !QCoreApplication::instance()) return false;
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.receivers.find(to);
    if (it == reg.receivers.end()) return false;
    Dispatcher* d = it->second->dispatcher;
    if (d->ThreadFinished()) return false;
    Message m{msg, wParam, lParam, std::move(data)};
    PostEvent(d, new MsgEvent(to, std::move(m), nullptr));
    return true;
}

namespace {

// A negative timeout means wait without limit; ok is set only when the handler ran.
intptr_t DoSend(MsgHandle to, Message m, int64_t timeoutMs, bool* ok) {
    if (ok) *ok = false;
    if (to == 0) return 0;
    Registry& reg = Reg();
    std::shared_ptr<Receiver> r = FindReceiver(to);
    if (!r) return 0;
    // On the receiver's own thread the handler is called directly, so nothing is queued.
    if (r->thread == std::this_thread::get_id()) {
        intptr_t result = CallHandler(r, m);
        if (ok) *ok = true;
        return result;
    }
    if (!QCoreApplication::instance()) return 0;
    auto s = std::make_shared<SendState>();
    s->to = to;
    s->msg = std::move(m);
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.receivers.find(to);
        if (it == reg.receivers.end()) return 0;
        Dispatcher* d = it->second->dispatcher;
        if (d->Closed()) return 0;
        // Queued and posted under the registry lock, so Release by an unregistering thread sees
        // it.
        d->Queue(s);
        PostEvent(d, new MsgEvent(to, Message{}, s));
    }
    // A thread that owns receivers must keep serving sends addressed to it while it waits.
    bool ownReceivers = false;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        ownReceivers = reg.dispatchers.count(std::this_thread::get_id()) != 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lock(s->mutex);
    while (!s->done) {
        if (ownReceivers) {
            // Serve sends to this thread meanwhile, so two threads sending to each other cannot lock up.
            s->cv.wait_for(lock, std::chrono::milliseconds(5));
            if (s->done) break;
            lock.unlock();
            ProcessPendingSends();
            lock.lock();
        } else if (timeoutMs < 0) {
            s->cv.wait(lock);
        } else {
            s->cv.wait_until(lock, deadline);
        }
        // With timeoutMs = 100 and the handler not started by then, Claim succeeds and 0 is
        // returned with ok false. If the handler already started, the sender waits for its result.
        if (!s->done && timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
            if (s->Claim()) {
                s->done = true;  // given up: it will never run
                return 0;
            }
            s->cv.wait(lock, [&] { return s->done; });  // it is running: wait for its result
        }
    }
    if (ok) *ok = true;
    return s->result;
}

}  // namespace

intptr_t SendMessage(MsgHandle to, uint32_t msg, intptr_t wParam, intptr_t lParam, std::shared_ptr<void> data) {
    return DoSend(to, Message{msg, wParam, lParam, std::move(data)}, -1, nullptr);
}

intptr_t SendMessageTimeout(MsgHandle to, uint32_t msg, intptr_t wParam, intptr_t lParam,
                            std::shared_ptr<void> data, uint32_t timeoutMs, bool* ok) {
    return DoSend(to, Message{msg, wParam, lParam, std::move(data)}, static_cast<int64_t>(timeoutMs), ok);
}

// All pending sends are taken under the lock and run outside it. Their events find nothing left to
// forget, and their Claim fails.
void ProcessPendingSends() {
    Registry& reg = Reg();
    Dispatcher* d = nullptr;
    std::deque<std::shared_ptr<SendState>> jobs;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.dispatchers.find(std::this_thread::get_id());
        if (it == reg.dispatchers.end()) return;
        d = it->second;
        jobs = d->TakePending();
    }
    for (auto& s : jobs) Dispatcher::RunSend(s);
}

void SetMainWindowHandle(MsgHandle handle) { Reg().mainWindow.store(handle); }
MsgHandle MainWindowHandle() { return Reg().mainWindow.load(); }

}  // namespace kv

// Exceptions are caught so none crosses into C callers; with no main window set the post answers
// 0.
extern "C" intptr_t kv_PostMessageToMain(uint32_t msg, intptr_t wParam, intptr_t lParam) {
    try {
        return kv::PostMessage(kv::MainWindowHandle(), msg, wParam, lParam) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Answers the handler's result, or 0 when there is no main window or the send fails.
extern "C" intptr_t kv_SendMessageToMain(uint32_t msg, intptr_t wParam, intptr_t lParam) {
    try {
        return kv::SendMessage(kv::MainWindowHandle(), msg, wParam, lParam);
    } catch (...) {
        return 0;
    }
}
