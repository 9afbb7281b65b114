/*
 * Runs the accept loop for the TCP cameras. Start opens the listener and starts one acceptor
 * thread; it polls Accept every 100 ms and hands each socket to serve_ on a worker thread, which
 * is kept in workers_ with a shared done flag. ReapFinished joins finished workers whenever a new
 * connection arrives. SetBusy and the acceptor coordinate through busyLock_ and busyWake_: while
 * busy_ is set, the acceptor stops accepting and reports this in paused_, so the filler connection
 * stays queued in the kernel. Stop sets stop_, joins the acceptor and then joins every worker.
 */
#include "tcp_server.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace camsim {

// If Listen fails, no thread is started, so acceptor_ is not joinable and both Stop and SetBusy
// return at once.
bool TcpServer::Start(uint16_t Port, Serve Fn, std::string* Error) {
    if (!listener_.Listen(Port)) {
        if (Error) *Error = listener_.LastError();
        return false;
    }
    port_ = listener_.Port();
    stop_ = false;
    serve_ = std::move(Fn);
    // The 100 ms limits on Accept and on the busy wait mean stop_ is checked about every 100 ms.
    acceptor_ = std::thread([this] {
        while (!stop_.load()) {
            {
                std::unique_lock<std::mutex> g(busyLock_);
                if (busy_) {
                    // The acceptor sets paused_ before it waits; SetBusy(true) waits for this
                    // before it touches the queue, so the acceptor cannot take the filler.
                    paused_ = true;
                    busyWake_.notify_all();
                    busyWake_.wait_for(g, std::chrono::milliseconds(100), [this] { return !busy_ || stop_.load(); });
                    // The loop goes round again rather than accepting, so stop_ and busy_ are both
                    // checked again after each wait.
                    continue;
                }
                paused_ = false;
            }
            kv::TcpSocket s = listener_.Accept(100);
            if (!s.IsOpen()) continue;
            std::lock_guard<std::mutex> g(lock_);
            // Reaping only when a connection arrives means threads of closed connections wait,
            // unjoined, until the next accept or Stop.
            ReapFinished();
            Worker w;
            // The lambda captures its own copy of the done pointer, so the flag stays reachable
            // after the Worker is moved into the list.
            w.thread = std::thread([this, done = w.done, sock = std::move(s)]() mutable {
                serve_(std::move(sock));
                *done = true;
            });
            workers_.push_back(std::move(w));
        }
    });
    return true;
}

void TcpServer::ReapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        // done is set as the worker's last step, so the join here only waits for the thread to
        // return.
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TcpServer::SetBusy(bool Busy) {
    std::unique_lock<std::mutex> g(busyLock_);
    // Asking for the current state returns true. Asking for a change before Start returns false.
    if (Busy == busy_ || !acceptor_.joinable()) return Busy == busy_;
    const int fd = listener_.Fd();
    if (Busy) {
        busy_ = true;
        // The acceptor takes nothing more before the queue is held full.
        if (!busyWake_.wait_for(g, std::chrono::seconds(5), [this] { return paused_; })) return false;
        // A queue of one place, taken by a connection nobody accepts: the kernel drops the next.
        ::listen(fd, 0);
        // The filler connects to the listener's own port with a 2000 ms limit. Its connection is
        // then held in the one-place queue.
        if (!filler_.Connect(kv::SockAddr{kv::kLoopback, port_}, 2000)) return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            tcp_info info{};
            socklen_t len = sizeof info;
            // On a listening socket, Linux reports the accept queue's length in tcpi_unacked, so 1
            // or more means the filler is queued.
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked >= 1) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ::listen(fd, 16);
    // The filler is taken out of the queue and both its ends closed; then connections are served.
    for (kv::TcpSocket s = listener_.Accept(0); s.IsOpen(); s = listener_.Accept(0)) {
    }
    // Closing the filler once the queue is drained leaves no extra connection for the acceptor.
    filler_.Close();
    busy_ = false;
    // This wakes the paused acceptor, which then sees busy_ cleared and resumes accepting.
    busyWake_.notify_all();
    return true;
}

int TcpServer::DroppedAttempts() const {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    // The result is 0 unless getsockopt succeeds and the returned array reaches past the
    // SK_MEMINFO_DROPS entry.
    if (getsockopt(listener_.Fd(), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return 0;
    return static_cast<int>(info[SK_MEMINFO_DROPS]);
}

void TcpServer::Stop() {
    if (!acceptor_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(busyLock_);
        // stop_ is set under busyLock_ so a paused acceptor cannot miss the wake-up between its
        // check and its wait.
        stop_ = true;
        busyWake_.notify_all();
    }
    acceptor_.join();
    filler_.Close();
    std::list<Worker> w;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The acceptor has been joined, so no worker can be added. The list is swapped out so the
        // joins run without holding lock_.
        w.swap(workers_);
    }
    for (auto& x : w) x.thread.join();
    // The listener closes last, after every connection has ended.
    listener_.Close();
}

}  // namespace camsim
