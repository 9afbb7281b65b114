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

std::map<std::string, uint64_t>& Counts() {
    static std::map<std::string, uint64_t> counts;
    return counts;
}

}  // namespace

extern "C" int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int count, int flags, struct timespec* timeout) {
    using Real = int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recvmmsg"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int n = real(fd, msgs, count, flags, timeout);
    if (n > 0) {
        const int saved = errno;
        char name[16] = {};
        if (::prctl(PR_GET_NAME, name) == 0) {
            std::lock_guard<std::mutex> g(Lock());
            ++Counts()[name];
        }
        errno = saved;
    }
    return n;
}

namespace kvtest {

uint64_t DatagramReceives(const std::string& threadName) {
    std::lock_guard<std::mutex> g(Lock());
    const auto it = Counts().find(threadName.substr(0, 15));
    return it == Counts().end() ? 0 : it->second;
}

}  // namespace kvtest
