#pragma once
// The accept loop of camsim's TCP camera modules: one thread accepts, each connection is served
// on a thread of its own; finished connections are joined as new ones come, so a client that
// connects again and again does not pile up threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace camsim {

class TcpServer {
public:
    using Serve = std::function<void(kv::TcpSocket)>;
    ~TcpServer() { Stop(); }

    // Listens on Port (0: any) of the loopback interface's listener and serves each connection.
    bool Start(uint16_t Port, Serve Fn, std::string* Error);
    // Ends accepting and joins every connection; the module's own stop flag must be set first so
    // that its connections end.
    void Stop();
    uint16_t Port() const { return port_; }
    // A camera that takes no connection: its accept queue is held full, so the kernel drops every
    // new attempt and the client's connect times out, until SetBusy(false). False when the queue
    // could not be filled.
    bool SetBusy(bool Busy);
    // Connection attempts the kernel dropped on this listener (counted by the kernel itself).
    int DroppedAttempts() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    void ReapFinished();   // under lock_

    kv::TcpListener listener_;
    Serve serve_;   // set before the acceptor starts, read by the connections
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::list<Worker> workers_;
    // The busy state: the acceptor pauses while busy_ is set, and says so in paused_.
    std::mutex busyLock_;
    std::condition_variable busyWake_;
    bool busy_ = false;
    bool paused_ = false;
    kv::TcpSocket filler_;   // the one connection that holds the queue full
};

}  // namespace camsim
