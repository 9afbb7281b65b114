#include "platform/thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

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

// Stacks for joinable threads, kept mapped from one thread to the next. A stack the C library
// makes is unmapped when its thread is joined (and mostly discarded when the thread ends), and
// each of those steps interrupts every core the process runs on: ending some hundreds of stream
// threads together at close was spent mostly there. A pooled stack is handed to the next thread
// instead; the pool is as large as the most threads that ran at once, and the memory goes with
// the process. Same size as the C library's default stack, with a guard page below it.
// Self-freeing threads keep the library's own stacks: nothing can tell when their stack is free.
class StackPool {
public:
    static StackPool& Get() {
        // Never destroyed: threads may still be joined while the process exits.
        static StackPool* p = new StackPool;
        return *p;
    }

    size_t Size() const { return size_; }

    // A stack's lowest usable address, or null when no memory could be mapped.
    void* Take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                void* s = free_.back();
                free_.pop_back();
                return s;
            }
        }
        void* m = mmap(nullptr, size_ + guard_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        if (mprotect(m, guard_, PROT_NONE) != 0) {
            munmap(m, size_ + guard_);
            return nullptr;
        }
        return static_cast<char*>(m) + guard_;
    }

    // Only after the thread that ran on it was joined.
    void Give(void* stack) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(stack);
    }

private:
    StackPool() {
        const long page = sysconf(_SC_PAGESIZE);
        guard_ = page > 0 ? size_t(page) : 4096;
        pthread_attr_t attr;
        size_t size = 0;
        if (pthread_getattr_default_np(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        size = std::max<size_t>(size, 2u << 20);
        size_ = (size + guard_ - 1) / guard_ * guard_;
    }

    std::mutex mutex_;
    std::vector<void*> free_;
    size_t size_ = 0, guard_ = 0;
};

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
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        if (selfFreeing) ThreadRegistry::Remove(this);
        started_ = false;
        return false;
    }
    void* stack = nullptr;
    if (selfFreeing) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    } else if ((stack = StackPool::Get().Take()) != nullptr) {
        pthread_attr_setstack(&attr, stack, StackPool::Get().Size());
    }
    // A joinable thread's handle is in place before the thread can ask for it; a self-freeing
    // one may delete itself (and this mutex) at any time, so it takes no lock.
    std::unique_lock<std::mutex> lock(joinMutex_, std::defer_lock);
    if (!selfFreeing) lock.lock();
    pthread_t handle{};
    const int rc = pthread_create(&handle, &attr, &Thread::Entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        if (stack) StackPool::Get().Give(stack);
        if (selfFreeing) ThreadRegistry::Remove(this);
        started_ = false;
        return false;
    }
    // A self-freeing thread may be gone already: touch no member after this point.
    if (selfFreeing) return true;
    handle_ = handle;
    joinable_ = true;
    stack_ = stack;
    return true;
}

void* Thread::Entry(void* self) {
    static_cast<Thread*>(self)->Run();
    return nullptr;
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

bool Thread::IsOwnThread() {
    std::lock_guard<std::mutex> lock(joinMutex_);
    return joinable_ && pthread_equal(handle_, pthread_self());
}

bool Thread::WaitFor(uint32_t timeoutMs) {
    if (!started_) return true;
    if (IsOwnThread()) return false;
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
    std::lock_guard<std::mutex> join(joinMutex_);
    if (joinable_) {
        pthread_join(handle_, nullptr);
        joinable_ = false;
        if (stack_) StackPool::Get().Give(stack_);
        stack_ = nullptr;
    }
    return true;
}

void Thread::Join() {
    if (!started_ || freeOnTerminate_) return;
    if (IsOwnThread()) return;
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
