#include "tcp_server.h"

namespace camsim {

bool TcpServer::Start(uint16_t Port, Serve Fn, std::string* Error) {
    if (!listener_.Listen(Port)) {
        if (Error) *Error = listener_.LastError();
        return false;
    }
    port_ = listener_.Port();
    stop_ = false;
    serve_ = std::move(Fn);
    acceptor_ = std::thread([this] {
        while (!stop_.load()) {
            kv::TcpSocket s = listener_.Accept(100);
            if (!s.IsOpen()) continue;
            std::lock_guard<std::mutex> g(lock_);
            ReapFinished();
            Worker w;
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
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void TcpServer::Stop() {
    if (!acceptor_.joinable()) return;
    stop_ = true;
    acceptor_.join();
    std::list<Worker> w;
    {
        std::lock_guard<std::mutex> g(lock_);
        w.swap(workers_);
    }
    for (auto& x : w) x.thread.join();
    listener_.Close();
}

}  // namespace camsim
