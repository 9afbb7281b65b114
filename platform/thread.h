#pragma once
// Thread base in the manner of TThread over POSIX threads: a terminate flag, a sleep that wakes
// on Terminate, and self-freeing threads that the registry joins (bounded) at program exit.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

namespace kv {

class Thread {
public:
    explicit Thread(std::string name = "kv-thread");
    // Terminates and joins a thread that is still running (unless it frees itself). A derived class
    // whose Execute uses its own members must stop the thread in its own destructor first
    // (Terminate(); WaitFor(kInfinite);), because they are gone by the time this one runs.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts Execute on a new thread. Once only; false when already started or the thread
    // could not be created. A FreeOnTerminate thread deletes itself after Execute returns and
    // must have been made with new; after Start the caller must not touch it except through
    // Terminate/WaitFor while it is known to be alive.
    bool Start();

    // Sets the flag and wakes Sleep; Execute is expected to check Terminated() and return.
    void Terminate();
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

    // True when Execute has returned within timeoutMs (kv::kInfinite from event.h waits without
    // bound). Not for FreeOnTerminate threads (they may be gone).
    bool WaitFor(uint32_t timeoutMs);
    // Joins the thread (after Execute returned). Safe to call twice.
    void Join();

    bool Started() const { return started_.load(); }
    bool Finished() const { return finished_.load(); }

    void SetFreeOnTerminate(bool value) { freeOnTerminate_ = value; }
    bool FreeOnTerminate() const { return freeOnTerminate_; }

    const std::string& Name() const { return name_; }

    // Return value of Execute's owner-defined result (like TThread.ReturnValue).
    int ReturnValue() const { return returnValue_.load(); }

protected:
    virtual void Execute() = 0;
    // Sleeps up to ms; returns early (false) when Terminate was called, true after a full sleep.
    bool Sleep(uint32_t ms);
    void SetReturnValue(int v) { returnValue_.store(v); }

private:
    void Run();

    static void* Entry(void* self);
    bool IsOwnThread();

    std::string name_;
    // The thread as made by Start; joinable_ until joined. A joinable thread runs on a stack of
    // the process's stack pool (stack_), which goes back to the pool once the thread is joined.
    pthread_t handle_{};
    bool joinable_ = false;
    void* stack_ = nullptr;
    std::mutex joinMutex_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> returnValue_{0};
    bool freeOnTerminate_ = false;
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
};

// Tracks self-freeing threads so that none outlives the objects it uses at program exit.
class ThreadRegistry {
public:
    // Asks every tracked thread to terminate and waits until all have finished, up to timeoutMs
    // in total. True when none is left. Threads still running afterwards are left detached
    // (they cannot be joined safely); the count of those is returned by Running().
    static bool JoinAll(uint32_t timeoutMs);
    static size_t Running();

    // Used by Thread; a thread registers before it starts and leaves when it has finished.
    static void Add(Thread* t);
    static void Remove(Thread* t);
};

// A hook run now and then by a thread that waits in Thread::WaitFor or Thread::Join, so that the
// waiting thread keeps serving what other threads wait for from it (the message layer installs one
// that runs pending sends). Process-wide; null = none.
void SetWaitHook(void (*hook)());

// Runs a callable on a self-freeing tracked thread (for one-shot work).
bool RunDetached(std::string name, std::function<void(Thread&)> fn);

}  // namespace kv
