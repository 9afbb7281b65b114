#pragma once
// An eventfd a thread that waits in poll() watches beside its socket: another thread writes it to
// end the wait at once, instead of the waiter looking for a stop flag every period.

namespace kv {

class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    void Wake();
    void Drain();
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace kv
