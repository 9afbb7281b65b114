#include "support/silent_peer.h"

#include <gtest/gtest.h>

namespace kvtest {

SilentPeer::SilentPeer() {
    EXPECT_TRUE(listener_.Listen(0));
    port_ = listener_.Port();
    thread_ = std::thread([this] { Run(); });
}

SilentPeer::~SilentPeer() { Stop(); }

void SilentPeer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // A client that tries again now is refused at once, rather than left in the listen queue
    // waiting for an answer that never comes.
    listener_.Close();
}

std::string SilentPeer::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void SilentPeer::Run() {
    std::vector<kv::TcpSocket> held;
    char buf[4096];
    while (!stop_) {
        kv::TcpSocket s = listener_.Accept(20);
        if (s.IsOpen()) {
            ++accepted_;
            held.push_back(std::move(s));
        }
        // What the clients send is read and dropped, so none of them blocks on a full buffer.
        for (auto& c : held)
            if (c.IsOpen() && c.Recv(buf, sizeof buf, 0) == 0) c.Close();
    }
    // The held sockets close here: each client sees its connection end.
}

}  // namespace kvtest
