#pragma once
// The outgoing side of an alarm channel: one worker per peer (a mail server, an FTP server, the SMS
// service), each with a bounded FIFO queue. A peer that stalls holds up only its own queue; a job
// that does not fit or is still queued when the program ends is handed to the drop handler, which
// logs it with its device. No lock is held while a job runs.
//
// A worker is a tracked self-freeing thread (joined, bounded, at exit); it ends when its queue stayed
// empty for IdleMs, and the next job starts a new one. Instances live for the whole process.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace kv {

struct TChannelQueueOptions {
    size_t MaxQueue = 64;      // jobs waiting per peer, the one in progress not counted
    uint32_t IdleMs = 2000;    // an idle worker ends after this
};

template <class Job>
class TChannelQueues {
    struct Peer {
        std::deque<Job> queue;
    };
    using PeerPtr = std::shared_ptr<Peer>;

public:
    // What a worker's body sees: its peer's key, the next job, whether it is told to end.
    class Worker {
    public:
        const std::string& Key() const { return FKey; }
        bool Stopped() const { return FSelf.Terminated(); }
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
        // The next job, waiting up to IdleMs for one; False when the worker is to end.
        bool Next(Job& J) { return FOwner.Take(FKey, FPeer, FSelf, J); }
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
    };

    using Body = std::function<void(Worker&)>;
    // Why is an IDS_ key: "IDS_LOG_QUEUEFULL" or "IDS_LOG_NOTSENT".
    using Drop = std::function<void(const Job&, const std::string& Why)>;

    TChannelQueues(std::string ThreadName, Body B, Drop D)
        : FName(std::move(ThreadName)), FBody(std::move(B)), FDrop(std::move(D)) {}

    // Tests shorten or shrink these; production values by default.
    TChannelQueueOptions& Options() { return FOpt; }

    // Queues a job for its peer and starts the peer's worker when none runs; False (and the job
    // handed to the drop handler) when the peer's queue is full or no worker can start.
    bool Add(const std::string& Key, Job J) {
        PeerPtr started;
        std::optional<Job> full;
        {
            std::lock_guard<std::mutex> g(FLock);
            PeerPtr& p = FPeers[Key];
            if (p && p->queue.size() >= FOpt.MaxQueue) {
                full.emplace(std::move(J));
            } else {
                if (!p) started = p = std::make_shared<Peer>();
                p->queue.push_back(std::move(J));
                FWake.notify_all();
            }
        }
        if (full) {
            FDrop(*full, "IDS_LOG_QUEUEFULL");
            return false;
        }
        if (started && !StartWorker(Key, started)) {
            for (Job& left : Finish(Key, started)) FDrop(left, "IDS_LOG_NOTSENT");
            return false;
        }
        return true;
    }

    // Peers with a worker (tests wait for 0).
    size_t ActivePeers() {
        std::lock_guard<std::mutex> g(FLock);
        return FPeers.size();
    }

private:
    bool StartWorker(const std::string& Key, const PeerPtr& P) {
        return kv::RunDetached(FName, [this, Key, P](kv::Thread& self) {
            Worker w(*this, Key, P, self);
            try {
                FBody(w);
            } catch (...) {
            }
            // What is still queued when the worker ends (told to end, or its body gave up) is
            // logged, never lost without a word.
            for (Job& left : Finish(Key, P)) FDrop(left, "IDS_LOG_NOTSENT");
        });
    }

    bool Take(const std::string& Key, const PeerPtr& P, kv::Thread& Self, Job& J) {
        std::unique_lock<std::mutex> g(FLock);
        const auto idleEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(FOpt.IdleMs);
        while (P->queue.empty() && !Self.Terminated() && std::chrono::steady_clock::now() < idleEnd)
            FWake.wait_for(g, std::chrono::milliseconds(50));
        if (Self.Terminated()) return false;
        if (P->queue.empty()) {
            // Idle: the peer is forgotten in the same step, so the next job starts a new worker.
            auto it = FPeers.find(Key);
            if (it != FPeers.end() && it->second == P) FPeers.erase(it);
            return false;
        }
        J = std::move(P->queue.front());
        P->queue.pop_front();
        return true;
    }

    std::vector<Job> TakeMatching(const PeerPtr& P, const std::function<bool(const Job&)>& Match) {
        std::vector<Job> out;
        std::lock_guard<std::mutex> g(FLock);
        for (auto j = P->queue.begin(); j != P->queue.end();) {
            if (Match(*j)) {
                out.push_back(std::move(*j));
                j = P->queue.erase(j);
            } else {
                ++j;
            }
        }
        return out;
    }

    // The worker of P is gone: its peer is forgotten and what it left is handed back.
    std::vector<Job> Finish(const std::string& Key, const PeerPtr& P) {
        std::vector<Job> out;
        std::lock_guard<std::mutex> g(FLock);
        for (Job& j : P->queue) out.push_back(std::move(j));
        P->queue.clear();
        auto it = FPeers.find(Key);
        if (it != FPeers.end() && it->second == P) FPeers.erase(it);
        return out;
    }

    std::string FName;
    Body FBody;
    Drop FDrop;
    TChannelQueueOptions FOpt;
    std::mutex FLock;
    std::condition_variable FWake;
    std::map<std::string, PeerPtr> FPeers;
};

}  // namespace kv
