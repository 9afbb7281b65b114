#pragma once
// The session keys of every P2P login of the process. A derivation takes a core for about a tenth
// of a second: with hundreds of cameras connecting at once, a few run side by side and the rest
// wait their turn in the order they asked (the host connects the cameras it shows first). A
// waiter whose session closes leaves at once when woken; one key is derived once per process. A
// key asked again after its waiter left (the camera reconnects: its session gave up waiting) takes
// the place of its first ask, not the back of the queue: the cameras shown first stay first, and a
// camera that waited long is not sent behind the hundreds that asked after it.
//
// The workers are a share of the cores, not a count of threads: once the cores are full (hundreds
// of cameras already streaming and decoding), a derivation thread gets only its turn among all the
// threads that want a core, and one key could take seconds while the rest of the cameras wait.
// Each derivation measures how much of a core it had (its thread's CPU time over the time it took);
// when that was less than a whole core, that many more run side by side, so the derivations together
// keep about the cores they were given and the last cameras connect too.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "wire.h"

namespace kv::p2p {

class PskQueue {
public:
    using Derive = std::function<PskKey(const std::string& password, const std::string& normId)>;
    // Nanoseconds: the time, and the CPU time of the calling thread (tests give their own).
    struct Clocks {
        std::function<int64_t()> wallNs;
        std::function<int64_t()> threadCpuNs;
    };
    static Clocks SystemClocks();
    // At most this many times the workers run side by side, however little of a core each gets.
    static constexpr int kMostSideBySidePerWorker = 64;

    explicit PskQueue(int workers = DefaultWorkers(), Derive derive = DerivePsk, Clocks clocks = SystemClocks());

    // The key of (ID, user, password), from the cache or derived in turn. `aborted` is asked
    // whenever the waiter wakes (its turn came, or Wake(owner)) and under the queue's lock, so it
    // must take no lock that a caller of Wake holds: a true answer ends the wait with nullopt.
    std::optional<PskKey> Get(const std::string& normId, const std::string& user, const std::string& password,
                              const void* owner, const std::function<bool()>& aborted = {});
    // The waiters of `owner` ask their `aborted` again (called once a session closed).
    void Wake(const void* owner);

    uint64_t Derivations() const;
    size_t Waiting() const;   // asked and not yet derived or answered
    int Workers() const { return workers_; }
    // Derivations allowed side by side now: the workers over the share of a core the last
    // derivation had.
    int SideBySide() const;
    // Half the cores this process may run on, at least one, at most four: the pictures and the
    // window keep the rest.
    static int DefaultWorkers();

private:
    struct Waiter {
        const void* owner;
        const std::string* key;
        uint64_t ticket;   // the order of the key's first ask
        std::condition_variable cv;
    };
    bool MayRun(const Waiter& me) const;   // under mutex_
    void WakeNext();                        // under mutex_
    int Limit() const;                      // under mutex_

    const int workers_;
    const Derive derive_;
    const Clocks clocks_;
    mutable std::mutex mutex_;
    std::list<Waiter*> queue_;              // by ticket: in the order their keys were first asked
    std::map<std::string, uint64_t> tickets_;   // keys asked and not yet derived
    uint64_t nextTicket_ = 0;
    std::set<std::string> inFlight_;
    std::map<std::string, PskKey> cache_;
    int running_ = 0;
    uint64_t derivations_ = 0;
    double coreShare_ = 1.0;   // of the last derivation: its CPU time over its duration, (0, 1]
};

}  // namespace kv::p2p
