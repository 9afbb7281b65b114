#pragma once
// Window messages between threads. A receiver is a handle registered by its owner on the owner's
// thread (which runs a Qt event loop); PostMessage queues into that loop; SendMessage from another
// thread blocks until the handler ran and returns its result; SendMessage on the receiver's own
// thread calls the handler directly. A message for a receiver that is gone, or whose thread's loop
// has ended, is dropped: PostMessage answers false and SendMessage 0 without hanging. A thread
// blocked in SendMessage is released (with 0) when the receiver unregisters. The main thread's loop
// counts as ended once QCoreApplication::exec has returned (until a posted message is delivered
// there again); a worker thread's loop once its QThread has finished.
//
// The same message number may mean different things to different receivers: dispatch is by
// receiver, never by number alone. Handles are never reused.

#include <cstdint>
#include <functional>
#include <memory>

namespace kv {

using MsgHandle = uintptr_t;  // 0 = none

constexpr uint32_t kWM_USER = 0x0400;  // 1024, base of the program's own message numbers

struct Message {
    uint32_t msg = 0;
    intptr_t wParam = 0;
    intptr_t lParam = 0;
    std::shared_ptr<void> data;  // an owned record travelling with the message (e.g. a device ID)
};

using MsgHandler = std::function<intptr_t(const Message&)>;

// Registers a receiver on the calling thread (a QCoreApplication must exist; the thread must run
// a Qt event loop for posted messages to arrive). The handler runs on this thread only; an
// exception from it is caught and the result is 0.
MsgHandle RegisterReceiver(MsgHandler handler);
// Unregisters; queued messages for it are dropped, blocked senders are released with 0. After it
// returns the handler is not running on another thread and will not run again (unless called from
// inside the handler itself, in which case the current call finishes). Safe with 0 or unknown.
void UnregisterReceiver(MsgHandle handle);
bool IsReceiver(MsgHandle handle);

bool PostMessage(MsgHandle to, uint32_t msg, intptr_t wParam = 0, intptr_t lParam = 0,
                 std::shared_ptr<void> data = {});
intptr_t SendMessage(MsgHandle to, uint32_t msg, intptr_t wParam = 0, intptr_t lParam = 0,
                     std::shared_ptr<void> data = {});
// As SendMessage, but gives up after timeoutMs unless the handler has started by then (then it
// waits for it); a send given up never runs. ok tells whether the handler ran.
intptr_t SendMessageTimeout(MsgHandle to, uint32_t msg, intptr_t wParam, intptr_t lParam,
                            std::shared_ptr<void> data, uint32_t timeoutMs, bool* ok = nullptr);

// Runs the sends (not the posts) waiting for receivers of the calling thread. A receiver thread
// that must block on a worker (joining it) calls this while it waits, so a worker blocked in
// SendMessage towards it cannot deadlock it. Thread::WaitFor and Thread::Join do this on their own
// on threads with receivers.
void ProcessPendingSends();

// The receiver the C entry points below target (the main window), 0 = none.
void SetMainWindowHandle(MsgHandle handle);
MsgHandle MainWindowHandle();

// Registers on construction, unregisters on destruction: the usual way for a form to own its
// handle. Destroy it on its own thread.
class MsgReceiver {
public:
    MsgReceiver() = default;
    explicit MsgReceiver(MsgHandler handler) : handle_(RegisterReceiver(std::move(handler))) {}
    ~MsgReceiver() { UnregisterReceiver(handle_); }
    MsgReceiver(const MsgReceiver&) = delete;
    MsgReceiver& operator=(const MsgReceiver&) = delete;

    void Register(MsgHandler handler) {
        UnregisterReceiver(handle_);
        handle_ = RegisterReceiver(std::move(handler));
    }
    void Unregister() {
        UnregisterReceiver(handle_);
        handle_ = 0;
    }
    MsgHandle Handle() const { return handle_; }
    bool Post(uint32_t msg, intptr_t w = 0, intptr_t l = 0, std::shared_ptr<void> data = {}) const {
        return PostMessage(handle_, msg, w, l, std::move(data));
    }
    intptr_t Send(uint32_t msg, intptr_t w = 0, intptr_t l = 0, std::shared_ptr<void> data = {}) const {
        return SendMessage(handle_, msg, w, l, std::move(data));
    }

private:
    MsgHandle handle_ = 0;
};

}  // namespace kv

// For loaded libraries (plain C): messages to the main window. Post answers 1 when queued, else 0.
extern "C" {
intptr_t kv_PostMessageToMain(uint32_t msg, intptr_t wParam, intptr_t lParam);
intptr_t kv_SendMessageToMain(uint32_t msg, intptr_t wParam, intptr_t lParam);
}
