/*
 * Stands in for recvmmsg: each call goes to the next definition found after this one. When a call
 * took at least one datagram, the call and its datagram count are added under the calling thread's
 * name, in a map guarded by one lock. The readers look a name up under the same lock and answer
 * zero for a name never seen.
 */
#include "support/datagram_receives.h"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace {

std::mutex& Lock() {
    static std::mutex m;
    return m;
}

// Calls and the datagrams they took, by thread name.
struct Taken {
    uint64_t calls = 0, datagrams = 0;
};
std::map<std::string, Taken>& Counts() {
    static std::map<std::string, Taken> counts;
    return counts;
}

Taken Find(const std::string& threadName) {
    std::lock_guard<std::mutex> g(Lock());
    // PR_GET_NAME gives at most 15 characters, so a longer name is cut to match what was stored.
    const auto it = Counts().find(threadName.substr(0, 15));
    return it == Counts().end() ? Taken{} : it->second;
}

}  // namespace

extern "C" int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int count, int flags, struct timespec* timeout) {
    using Real = int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
    // Looked up once; with no next definition, every call fails with ENOSYS.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recvmmsg"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int n = real(fd, msgs, count, flags, timeout);
    if (n > 0) {
        // prctl and the map may change errno, so the caller gets the value recvmmsg left.
        const int saved = errno;
        char name[16] = {};
        if (::prctl(PR_GET_NAME, name) == 0) {
            std::lock_guard<std::mutex> g(Lock());
            Taken& t = Counts()[name];
            ++t.calls;
            t.datagrams += static_cast<uint64_t>(n);
        }
        errno = saved;
    }
    return n;
}

namespace kvtest {

uint64_t DatagramReceives(const std::string& threadName) { return Find(threadName).calls; }

uint64_t DatagramsReceived(const std::string& threadName) { return Find(threadName).datagrams; }

}  // namespace kvtest
