/*
 * Hands out PSK keys, deriving each distinct (ID, user, password) once and caching it, with at
 * most Limit() derivations running at a time. A caller of Get joins queue_ in ticket order and
 * sleeps on its own condition variable. It leaves when the key is cached, when aborted() is true,
 * or when MayRun finds a free slot for it; it then derives outside the lock and records the core
 * share the clocks measured. WakeNext then rouses the waiters that can finish or start.
 */
#include "psk_queue.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kv::p2p {

namespace {
// When the cache or the ticket map reaches this size it is cleared whole, not pruned entry by
// entry.
constexpr size_t kMaxCachedKeys = 4096;   // old passwords need not stay
}

PskQueue::PskQueue(int workers, Derive derive, Clocks clocks)
    : workers_(std::max(1, workers)), derive_(std::move(derive)), clocks_(std::move(clocks)) {}

PskQueue::Clocks PskQueue::SystemClocks() {
    Clocks c;
    c.wallNs = []() -> int64_t {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    c.threadCpuNs = []() -> int64_t {
        timespec ts{};
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
        return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    };
    return c;
}

// With 2 workers and a last share of 0.25, ceil(2/0.25) gives 8 side by side; a share of 1.0 gives
// 2, and 1e-6 is capped at 128. The 1e-9 keeps a quotient like 4.0000000001 from rounding up to 5.
int PskQueue::Limit() const {
    const int most = workers_ * kMostSideBySidePerWorker;
    const double wanted = std::ceil(static_cast<double>(workers_) / coreShare_ - 1e-9);
    return wanted >= most ? most : std::max(workers_, static_cast<int>(wanted));
}

int PskQueue::SideBySide() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Limit();
}

int PskQueue::DefaultWorkers() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    return std::clamp(cores / 2, 1, 4);
}

bool PskQueue::MayRun(const Waiter& me) const {
    // Waiters for a key already being derived wait for that one and hold no turn meanwhile.
    if (inFlight_.count(*me.key)) return false;
    // Walks the queue in ticket order, spending free slots only on waiters whose key is not in
    // flight; me runs only if a slot is left when it is reached.
    int free = Limit() - running_;
    for (const Waiter* w : queue_) {
        if (free <= 0) return false;
        if (w == &me) return true;
        if (!inFlight_.count(*w->key)) --free;
    }
    return false;
}

// A waiter whose key is now cached is always notified, since it returns without a slot; others are
// notified in ticket order while free slots last, skipping keys in flight.
void PskQueue::WakeNext() {
    int free = Limit() - running_;
    for (Waiter* w : queue_) {
        if (cache_.count(*w->key)) {
            w->cv.notify_one();
        } else if (free > 0 && !inFlight_.count(*w->key)) {
            w->cv.notify_one();
            --free;
        }
    }
}

std::optional<PskKey> PskQueue::Get(const std::string& normId, const std::string& user, const std::string& password,
                                    const void* owner, const std::function<bool()>& aborted) {
    // Parts are separated by NUL bytes, so ID "A" with user "BC" and ID "AB" with user "C" give
    // different keys.
    std::string key = normId;
    key.push_back('\0');
    key += user;
    key.push_back('\0');
    key += password;
    std::unique_lock<std::mutex> lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    if (tickets_.size() >= kMaxCachedKeys) tickets_.clear();   // old asks need not keep their places
    // try_emplace keeps an existing ticket, so a key asked again keeps its first place; only a new
    // key takes nextTicket_, which then advances.
    const uint64_t ticket = tickets_.try_emplace(key, nextTicket_).first->second;
    if (ticket == nextTicket_) ++nextTicket_;
    Waiter me{owner, &key, ticket, {}};
    // Placed after every waiter with an equal or smaller ticket, so askers of one key stay in
    // arrival order.
    queue_.insert(std::upper_bound(queue_.begin(), queue_.end(), ticket,
                                   [](uint64_t t, const Waiter* w) { return t < w->ticket; }),
                  &me);
    auto leave = [&] {
        queue_.remove(&me);
        WakeNext();
    };
    for (;;) {
        if (auto it = cache_.find(key); it != cache_.end()) {
            const PskKey found = it->second;
            leave();
            return found;
        }
        if (aborted && aborted()) {
            leave();
            return std::nullopt;
        }
        if (MayRun(me)) break;
        me.cv.wait(lock);
    }
    // inFlight_ now makes other askers of this key wait without holding a slot, and running_
    // counts this derivation against Limit.
    queue_.remove(&me);
    inFlight_.insert(key);
    ++running_;
    lock.unlock();
    std::optional<PskKey> derived;
    const int64_t wall0 = clocks_.wallNs(), cpu0 = clocks_.threadCpuNs();
    // A throwing derive yields no key: nothing is cached and the caller gets nullopt.
    try {
        derived = derive_(password, normId);
    } catch (...) {
    }
    const int64_t wall = clocks_.wallNs() - wall0, cpu = clocks_.threadCpuNs() - cpu0;
    lock.lock();
    --running_;
    inFlight_.erase(key);
    if (derived) {
        ++derivations_;
        // A derivation too short to measure tells nothing about the cores.
        if (wall > 0) coreShare_ = std::clamp(static_cast<double>(cpu) / static_cast<double>(wall), 1e-6, 1.0);
        tickets_.erase(key);
        if (cache_.size() >= kMaxCachedKeys) cache_.clear();
        cache_.emplace(key, *derived);
    }
    WakeNext();
    return derived;
}

void PskQueue::Wake(const void* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Waiter* w : queue_)
        if (w->owner == owner) w->cv.notify_one();
}

size_t PskQueue::Waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

uint64_t PskQueue::Derivations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return derivations_;
}

}  // namespace kv::p2p
