#include "platform/thread.h"

#include <pthread.h>

#include <chrono>
#include <set>

#include "platform/event.h"

namespace kv {
namespace {

std::atomic<void (*)()> gWaitHook{nullptr};

struct Registry {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<Thread*> live;   // self-freeing threads not yet finished
    size_t finishing = 0;     // finished, deleting themselves
};

Registry& Reg() {
    // Never destroyed: self-freeing threads may still leave it while the process exits.
    static Registry* r = new Registry;
    return *r;
}

class FunctionThread : public Thread {
public:
    FunctionThread(std::string name, std::function<void(Thread&)> fn) : Thread(std::move(name)), fn_(std::move(fn)) {}

protected:
    void Execute() override { fn_(*this); }

private:
    std::function<void(Thread&)> fn_;
};

}  // namespace

void SetWaitHook(void (*hook)()) { gWaitHook.store(hook); }

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() {
    if (freeOnTerminate_) return;  // deleting itself on its own thread
    Terminate();
    Join();
}

bool Thread::Start() {
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) return false;
    if (freeOnTerminate_) ThreadRegistry::Add(this);
    const bool selfFreeing = freeOnTerminate_;
    std::thread t;
    try {
        t = std::thread([this] { Run(); });
    } catch (...) {
        if (selfFreeing) ThreadRegistry::Remove(this);
        started_ = false;
        return false;
    }
    // A self-freeing thread may be gone already: touch no member after this point.
    if (selfFreeing) t.detach();
    else thread_ = std::move(t);
    return true;
}

void Thread::Run() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    try {
        Execute();
    } catch (...) {
        // Nothing may cross the top of a thread.
    }
    if (freeOnTerminate_) {
        Registry& r = Reg();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.live.erase(this);
            ++r.finishing;
        }
        {
            std::lock_guard<std::mutex> lock(waitMutex_);
            finished_ = true;
        }
        try {
            delete this;
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(r.mutex);
        --r.finishing;
        r.cv.notify_all();
        return;
    }
    std::lock_guard<std::mutex> lock(waitMutex_);
    finished_ = true;
    waitCv_.notify_all();
}

void Thread::Terminate() {
    terminated_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(waitMutex_);
    waitCv_.notify_all();
}

bool Thread::Sleep(uint32_t ms) {
    std::unique_lock<std::mutex> lock(waitMutex_);
    if (ms == kInfinite) {
        waitCv_.wait(lock, [this] { return Terminated(); });
        return false;
    }
    return !waitCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Terminated(); });
}

bool Thread::WaitFor(uint32_t timeoutMs) {
    if (!started_) return true;
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(waitMutex_);
    while (!finished_) {
        void (*hook)() = gWaitHook.load();
        auto slice = std::chrono::milliseconds(hook ? 5 : 200);
        auto until = std::chrono::steady_clock::now() + slice;
        if (timeoutMs != kInfinite && until > deadline) until = deadline;
        waitCv_.wait_until(lock, until, [this] { return finished_.load(); });
        if (finished_) break;
        if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) return false;
        if (hook) {
            lock.unlock();
            hook();
            lock.lock();
        }
    }
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

void Thread::Join() {
    if (!started_ || freeOnTerminate_) return;
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
    WaitFor(kInfinite);
}

void ThreadRegistry::Add(Thread* t) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.insert(t);
}

void ThreadRegistry::Remove(Thread* t) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.erase(t);
    r.cv.notify_all();
}

bool ThreadRegistry::JoinAll(uint32_t timeoutMs) {
    Registry& r = Reg();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(r.mutex);
    // A thread leaves the live set under this lock before it deletes itself, so these pointers are valid.
    for (Thread* t : r.live) t->Terminate();
    auto done = [&r] { return r.live.empty() && r.finishing == 0; };
    while (!done()) {
        void (*hook)() = gWaitHook.load();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hook ? 5 : 100);
        if (until > deadline) until = deadline;
        r.cv.wait_until(lock, until, done);
        if (done()) break;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        for (Thread* t : r.live) t->Terminate();  // also those started meanwhile
        if (hook) {
            lock.unlock();
            hook();
            lock.lock();
        }
    }
    return true;
}

size_t ThreadRegistry::Running() {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.size() + r.finishing;
}

bool RunDetached(std::string name, std::function<void(Thread&)> fn) {
    auto* t = new FunctionThread(std::move(name), std::move(fn));
    t->SetFreeOnTerminate(true);
    if (!t->Start()) {
        delete t;
        return false;
    }
    return true;
}

}  // namespace kv
