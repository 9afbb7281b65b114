#pragma once
// The outgoing side of an alarm channel: one worker per peer (a mail server, an FTP server, the SMS
// service), each with a bounded FIFO queue. A peer that stalls holds up only its own queue; a job
// that does not fit or is still queued when the program ends is handed to the drop handler, which
// logs it with its device. No lock is held while a job runs.
//
// Every job has a deadline counted from its queueing, its wait in the queue included: a watcher
// hands each queued job past it to the drop handler ("IDS_LOG_LATE") even while the peer's worker
// is held up by a stalled exchange, and the worker bounds its exchange by the deadline of the job
// in hand (LeftMs, Late), so a failure is logged in time however long the queue before it.
//
// A worker is a tracked self-freeing thread (joined, bounded, at exit); it ends when its queue stayed
// empty for IdleMs, and the next job starts a new one. Instances live for the whole process.
//
// The program's close ends every channel at once (CloseChannelQueues): each worker sees Stopped()
// at once, so its exchange is cut off wherever it waits, and the job in hand and every queued one
// are logged as not sent ("IDS_LOG_NOTSENT") before the close goes on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "platform/tunable.h"

namespace kv {

struct TChannelQueueOptions {
    kv::Tunable<size_t> MaxQueue = 64;      // jobs waiting per peer, the one in progress not counted
    kv::Tunable<uint32_t> IdleMs = 2000;    // an idle worker ends after this
    kv::Tunable<uint32_t> DeliveryMs = 600000;   // a job not done this long after it was queued is given up
};

// Takes every entry of Q that Match accepts out of it, in order; the rest keep theirs.
template <class Queue, class Pred>
std::vector<typename Queue::value_type> TakeWhere(Queue& Q, Pred Match) {
    std::vector<typename Queue::value_type> out;
    for (auto it = Q.begin(); it != Q.end();) {
        if (Match(*it)) {
            out.push_back(std::move(*it));
            it = Q.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// What the program's close needs of a channel queue, whatever its jobs.
class TChannelQueueBase {
public:
    virtual ~TChannelQueueBase() = default;
    // Tells every worker to end (and hand back what it holds) without waiting.
    virtual void BeginClose() = 0;
    // Waits until no worker nor watcher runs, up to Until; True when none does. The queues take
    // jobs again once they all ended.
    virtual bool WaitClosed(std::chrono::steady_clock::time_point Until) = 0;
};

// The channel queues of the process (each registers itself when made).
inline std::mutex& ChannelQueuesLock() {
    static std::mutex m;
    return m;
}
inline std::vector<TChannelQueueBase*>& ChannelQueueList() {
    static std::vector<TChannelQueueBase*> list;
    return list;
}

// Ends the work of every channel at once, within BoundMs in all: each exchange in hand is cut off
// (the stop test of its transfer), and it and each queued job are handed to their drop handlers.
// True when every worker has ended.
inline bool CloseChannelQueues(uint32_t BoundMs) {
    std::vector<TChannelQueueBase*> all;
    {
        std::lock_guard<std::mutex> g(ChannelQueuesLock());
        all = ChannelQueueList();
    }
    for (TChannelQueueBase* q : all) q->BeginClose();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
    bool ended = true;
    for (TChannelQueueBase* q : all) ended = q->WaitClosed(until) && ended;
    return ended;
}

template <class Job>
class TChannelQueues : public TChannelQueueBase {
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Job job;
        Clock::time_point due;   // the job's deadline
    };
    struct Peer {
        std::deque<Entry> queue;
    };
    using PeerPtr = std::shared_ptr<Peer>;

public:
    // What a worker's body sees: its peer's key, the next job, whether it is told to end, and the
    // deadline of the job in hand.
    class Worker {
    public:
        const std::string& Key() const { return FKey; }
        // Told to end: the thread registry's join at exit, or the program's close of the channels.
        bool Stopped() const { return FSelf.Terminated() || FOwner.FClosing.load(std::memory_order_acquire); }
        // The job in hand is past its deadline: its exchange ends, and it is logged as late.
        bool Late() const { return Clock::now() >= FDue; }
        // Why the exchange of the job in hand was cut off, as an IDS_ key: "IDS_LOG_NOTSENT" when
        // told to end, "IDS_LOG_LATE" past its deadline, "" when neither (its own failure).
        std::string CutOff() const {
            if (Stopped()) return "IDS_LOG_NOTSENT";
            return Late() ? "IDS_LOG_LATE" : "";
        }
        // Milliseconds left to the job in hand's deadline, at least 1 (a bound for its exchange).
        long LeftMs() const {
            if (FDue == Clock::time_point::max()) return std::numeric_limits<long>::max();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(FDue - Clock::now()).count();
            return static_cast<long>(std::max<decltype(left)>(1, left));
        }
        // Waits up to Ms; False when the worker was told to end meanwhile.
        bool Pause(uint32_t Ms) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
            while (!Stopped()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= end) return true;
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
            }
            return false;
        }
        // The next job, waiting up to IdleMs for one; False when the worker is to end. A job that
        // is past its deadline already is given up, not tried.
        bool Next(Job& J) {
            for (;;) {
                Entry e;
                if (!FOwner.Take(FKey, FPeer, FSelf, e)) return false;
                FDue = e.due;
                if (!Late()) {
                    J = std::move(e.job);
                    return true;
                }
                FOwner.FDrop(e.job, "IDS_LOG_LATE");
            }
        }
        // Takes every queued job that Match accepts, in order (the jobs that share a failed login).
        std::vector<Job> TakeIf(const std::function<bool(const Job&)>& Match) {
            return FOwner.TakeMatching(FPeer, Match);
        }

    private:
        friend class TChannelQueues;
        Worker(TChannelQueues& Owner, std::string Key, PeerPtr P, kv::Thread& Self)
            : FOwner(Owner), FKey(std::move(Key)), FPeer(std::move(P)), FSelf(Self) {}
        TChannelQueues& FOwner;
        std::string FKey;
        PeerPtr FPeer;
        kv::Thread& FSelf;
        Clock::time_point FDue = Clock::time_point::max();
    };

    using Body = std::function<void(Worker&)>;
    // Why is an IDS_ key: "IDS_LOG_QUEUEFULL", "IDS_LOG_LATE" or "IDS_LOG_NOTSENT". Called on a
    // worker, on the watcher or on the thread that queues.
    using Drop = std::function<void(const Job&, const std::string& Why)>;

    TChannelQueues(std::string ThreadName, Body B, Drop D)
        : FName(std::move(ThreadName)), FBody(std::move(B)), FDrop(std::move(D)) {
        std::lock_guard<std::mutex> g(ChannelQueuesLock());
        ChannelQueueList().push_back(this);
    }
    ~TChannelQueues() override {
        std::lock_guard<std::mutex> g(ChannelQueuesLock());
        auto& list = ChannelQueueList();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    TChannelQueues(const TChannelQueues&) = delete;
    TChannelQueues& operator=(const TChannelQueues&) = delete;

    // Tests shorten or shrink these; production values by default.
    TChannelQueueOptions& Options() { return FOpt; }

    // Queues a job for its peer and starts the peer's worker when none runs; False (and the job
    // handed to the drop handler) when the peer's queue is full or no worker can start.
    bool Add(const std::string& Key, Job J) {
        PeerPtr started;
        std::optional<Job> full;
        bool watch = false;
        bool closing = false;
        {
            std::lock_guard<std::mutex> g(FLock);
            closing = FClosing.load(std::memory_order_relaxed);
            PeerPtr& p = FPeers[Key];
            if (closing || (p && p->queue.size() >= FOpt.MaxQueue)) {
                if (!p) FPeers.erase(Key);
                full.emplace(std::move(J));
            } else {
                if (!p) started = p = std::make_shared<Peer>();
                p->queue.push_back({std::move(J), Clock::now() + std::chrono::milliseconds(FOpt.DeliveryMs)});
                watch = !FWatching;
                FWatching = true;
                FWake.notify_all();
            }
        }
        if (full) {
            FDrop(*full, closing ? "IDS_LOG_NOTSENT" : "IDS_LOG_QUEUEFULL");
            return false;
        }
        if (watch && !StartWatcher()) {
            // Without a watcher a worker still gives up a late job when it comes to it.
            std::lock_guard<std::mutex> g(FLock);
            FWatching = false;
        }
        if (started && !StartWorker(Key, started)) {
            EndPeer(Key, started);
            return false;
        }
        return true;
    }

    // Peers with a worker (tests wait for 0).
    size_t ActivePeers() {
        std::lock_guard<std::mutex> g(FLock);
        return FPeers.size();
    }

    void BeginClose() override {
        std::lock_guard<std::mutex> g(FLock);
        FClosing.store(true, std::memory_order_release);
        FWake.notify_all();
    }

    bool WaitClosed(Clock::time_point Until) override {
        std::unique_lock<std::mutex> g(FLock);
        const bool ended = FWake.wait_until(g, Until, [this] { return FPeers.empty() && !FWatching; });
        if (ended) FClosing.store(false, std::memory_order_release);
        return ended;
    }

private:
    // One watcher while any peer has a worker: it gives up the queued jobs at their deadlines,
    // whatever their workers are doing, and ends when no peer is left.
    bool StartWatcher() {
        return kv::RunDetached(FName + "-due", [this](kv::Thread& self) {
            std::unique_lock<std::mutex> g(FLock);
            while (!self.Terminated() && !FPeers.empty()) {
                const auto now = Clock::now();
                std::vector<Entry> late;
                auto next = now + std::chrono::milliseconds(50);   // to see Terminate
                for (auto& kp : FPeers) {
                    for (Entry& e : TakeWhere(kp.second->queue, [now](const Entry& x) { return x.due <= now; }))
                        late.push_back(std::move(e));
                    for (const Entry& e : kp.second->queue) next = std::min(next, e.due);
                }
                if (!late.empty()) {
                    g.unlock();
                    for (Entry& e : late) FDrop(e.job, "IDS_LOG_LATE");
                    g.lock();
                    continue;
                }
                FWake.wait_until(g, next);
            }
            FWatching = false;
            if (FPeers.empty()) FClosing.store(false, std::memory_order_release);
            FWake.notify_all();   // a close waits for it
        });
    }

    bool StartWorker(const std::string& Key, const PeerPtr& P) {
        return kv::RunDetached(FName, [this, Key, P](kv::Thread& self) {
            Worker w(*this, Key, P, self);
            try {
                FBody(w);
            } catch (...) {
            }
            EndPeer(Key, P);
        });
    }

    bool Take(const std::string& Key, const PeerPtr& P, kv::Thread& Self, Entry& J) {
        std::unique_lock<std::mutex> g(FLock);
        const auto idleEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(FOpt.IdleMs);
        const auto told = [&] { return Self.Terminated() || FClosing.load(std::memory_order_relaxed); };
        while (P->queue.empty() && !told() && std::chrono::steady_clock::now() < idleEnd)
            FWake.wait_for(g, std::chrono::milliseconds(50));
        if (told()) return false;
        if (P->queue.empty()) {
            // Idle: the peer is forgotten in the same step, so the next job starts a new worker.
            Forget(Key, P);
            return false;
        }
        J = std::move(P->queue.front());
        P->queue.pop_front();
        return true;
    }

    std::vector<Job> TakeMatching(const PeerPtr& P, const std::function<bool(const Job&)>& Match) {
        std::vector<Job> out;
        std::lock_guard<std::mutex> g(FLock);
        for (Entry& e : TakeWhere(P->queue, [&](const Entry& x) { return Match(x.job); })) out.push_back(std::move(e.job));
        return out;
    }

    // The worker of P ends (or never started): what is still queued is logged, never lost without
    // a word, and before the peer is forgotten: a close waits for the last peer, so it goes on
    // only once every job has its line.
    void EndPeer(const std::string& Key, const PeerPtr& P) {
        for (std::vector<Job> left; !(left = Finish(Key, P)).empty();)
            for (Job& j : left) FDrop(j, "IDS_LOG_NOTSENT");
    }

    // What the worker of P left, handed back; once nothing is left, its peer is forgotten in the
    // same step (a job queued meanwhile comes back at the next call).
    std::vector<Job> Finish(const std::string& Key, const PeerPtr& P) {
        std::vector<Job> out;
        std::lock_guard<std::mutex> g(FLock);
        for (Entry& e : P->queue) out.push_back(std::move(e.job));
        P->queue.clear();
        if (out.empty()) Forget(Key, P);
        return out;
    }

    // Under FLock: the peer of a worker that ends is forgotten; a close waits for the last.
    void Forget(const std::string& Key, const PeerPtr& P) {
        auto it = FPeers.find(Key);
        if (it != FPeers.end() && it->second == P) FPeers.erase(it);
        // Past a close whose wait gave up: the queues take jobs again once its last worker ended.
        if (FPeers.empty() && !FWatching) FClosing.store(false, std::memory_order_release);
        FWake.notify_all();
    }

    std::string FName;
    Body FBody;
    Drop FDrop;
    TChannelQueueOptions FOpt;
    std::mutex FLock;
    std::condition_variable FWake;
    std::map<std::string, PeerPtr> FPeers;
    bool FWatching = false;   // a watcher runs or is starting (under FLock)
    std::atomic<bool> FClosing{false};   // written under FLock; read by workers' stop tests
};

}  // namespace kv
