#include "tcp_camera.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace camsim {

std::string TcpCamera::Fault() const {
    std::lock_guard<std::mutex> g(lock);
    return fault;
}

void TcpCamera::SetFault(const std::string& Kind) {
    std::lock_guard<std::mutex> g(lock);
    fault = Kind;
}

void TcpCamera::Sleep(int Ms) {
    SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms));
}

void TcpCamera::SleepUntil(std::chrono::steady_clock::time_point At) {
    // Against the deadline, not by counting steps: on a busy machine every step wakes late.
    using Clock = std::chrono::steady_clock;
    for (auto now = Clock::now(); now < At && !stop.load(); now = Clock::now())
        std::this_thread::sleep_for(std::min<Clock::duration>(At - now, std::chrono::milliseconds(5)));
}

void TcpCamera::Pace(std::chrono::steady_clock::time_point& Next, int IntervalMs) {
    const auto now = std::chrono::steady_clock::now();
    Next += std::chrono::milliseconds(IntervalMs);
    // Held up for more than a second, the camera goes on from now instead of catching up in a burst.
    if (Next < now - std::chrono::seconds(1)) Next = now;
    SleepUntil(Next);
}

bool TcpCamera::Start(uint16_t Port, int Width, int Height, TcpServer::Serve Serve, std::string* Error) {
    loop = GetLoop(VideoCodec::Mjpeg, Width, Height, 1);
    if (!loop || loop->frames.empty()) {
        if (Error) *Error = "no pictures";
        return false;
    }
    stop = false;
    return server.Start(Port, std::move(Serve), Error);
}

void TcpCamera::Stop() {
    stop = true;   // ends every connection's loop before the server joins them
    server.Stop();
}

bool ReadRequestHead(kv::TcpSocket& S, std::string& Head, const std::atomic<bool>& Stop) {
    char buf[2048];
    while (Head.find("\r\n\r\n") == std::string::npos && Head.size() < 16384 && !Stop.load()) {
        const long n = S.Recv(buf, sizeof buf, 200);
        if (n == -2) continue;
        if (n <= 0) return false;
        Head.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace camsim
