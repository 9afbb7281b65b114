/*
 * Wake adds one to a non-blocking eventfd counter, so a poll on Fd becomes readable; Drain reads
 * it back to zero, so the next poll waits again.
 */
#include "platform/waker.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kv {

Waker::Waker() { fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

Waker::~Waker() {
    if (fd_ >= 0) close(fd_);
}

void Waker::Wake() {
    uint64_t one = 1;
    ssize_t r = write(fd_, &one, sizeof one);
    (void)r;
}

void Waker::Drain() {
    uint64_t v;
    while (read(fd_, &v, sizeof v) > 0) {
    }
}

}  // namespace kv
