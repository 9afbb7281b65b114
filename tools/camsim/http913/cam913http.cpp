// The camera side of the 913 camera's own requests. Written apart from the program's client code.
#include "camsim/cam913http.h"

#include <atomic>
#include <chrono>

#include "base64.h"
#include "platform/socket.h"
#include "tcp_camera.h"

namespace camsim {

namespace {

// Milliseconds on the steady clock, so arrival times can be compared with each other but not with
// wall time.
uint64_t Tick() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

// Builds on TcpCamera, which provides stop, lock, loop, the current fault and the listening loop.
// The vectors are read by the test under the same lock the server thread writes them with.
struct Cam913Http::Impl : TcpCamera {
    Cam913HttpConfig config;
    std::vector<PTZRequest> ptz;            // under lock
    std::vector<std::string> snapshots;     // under lock
    std::atomic<int> talkSessions{0};
    std::atomic<uint64_t> talkBytes{0};

    // One line up to LF (at most 1 KiB), without its CR LF; False on close or time-out.
    bool ReadLine(kv::TcpSocket& s, std::string& line) {
        // Reading one byte at a time keeps any bytes after the line in the socket for the next
        // reader. This matters for talk data, which follows the request line directly.
        line.clear();
        char c;
        while (!stop) {
            const long n = s.Recv(&c, 1, 2000);
            if (n <= 0) return false;
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            // A line of 1024 bytes or more ends the connection instead of growing without bound.
            if (line.size() >= 1024) return false;
            line += c;
        }
        return false;
    }

    void Talk(kv::TcpSocket& s) {
        // The refusal still replies, so the client can tell a refusal from a dead connection.
        if (Fault() == "talkrefuse") {
            s.SendAll(std::string("NO\r\n"), 2000);
            return;
        }
        if (!s.SendAll(std::string("OK\r\n"), 2000)) return;
        // The session is counted only once "OK" has gone out. With the refusal fault, TalkSessions
        // stays unchanged.
        ++talkSessions;
        char buf[4096];
        while (!stop) {
            const long n = s.Recv(buf, sizeof buf, 200);
            // A result of -2 is treated as a read time-out and only rechecks stop. Zero or any
            // other negative result ends the session.
            if (n == -2) continue;
            if (n <= 0) return;
            talkBytes += static_cast<uint64_t>(n);
        }
    }

    void Snapshot(kv::TcpSocket& s, const std::string& head) {
        {
            std::lock_guard<std::mutex> g(lock);
            // The head is recorded before the credential check, so rejected snapshot requests show
            // up in SnapshotRequests too.
            snapshots.push_back(head);
        }
        // Matches one exact header line, including the name's case, a single space and the
        // trailing CR LF. Any other spelling of the same credentials gets 401.
        const std::string want = "Authorization: Basic " + Base64(config.user + ":" + config.password) + "\r\n";
        if (head.find(want) == std::string::npos) {
            s.SendAll(std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"), 2000);
            return;
        }
        // Every snapshot is the first frame of the loop TcpCamera holds, the same picture
        // SamplePicture returns.
        const auto& pic = loop->frames.front().data;
        const std::string body(pic.begin(), pic.end());
        const std::string h = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (Fault() == "snapcut") {
            s.SendAll(h + body.substr(0, body.size() / 2), 2000);
            return;   // closed mid-picture
        }
        s.SendAll(h + body, 2000);
    }

    void Serve(kv::TcpSocket s) {
        std::string first;
        if (!ReadLine(s, first)) return;
        // The talk request is matched on its first line alone. Its headers are never read, so any
        // that the client sends are counted as talk bytes.
        if (first == "GET /2way.a") return Talk(s);
        std::string head = first + "\r\n", line;
        for (;;) {
            if (!ReadLine(s, line)) return;
            head += line + "\r\n";
            if (line.empty()) break;
            // The check comes after the blank line test, so a head is refused once it passes 8192
            // bytes while still unfinished.
            if (head.size() > 8192) return;
        }
        // A PTZ request is recorded with its arrival tick and then closed without a reply. Tests
        // compare ticks to check how the client spaces its commands.
        if (first.rfind("GET /PTZ ", 0) == 0) {
            std::lock_guard<std::mutex> g(lock);
            ptz.push_back(PTZRequest{head, Tick()});
            return;   // the camera answers nothing the client reads
        }
        if (first.rfind("GET /snapshot.html&res=", 0) == 0) return Snapshot(s, head);
        s.SendAll(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), 2000);
    }
};

Cam913Http::Cam913Http() : impl_(std::make_unique<Impl>()) {}
Cam913Http::~Cam913Http() { Stop(); }

bool Cam913Http::Start(const Cam913HttpConfig& config, std::string* error) {
    impl_->config = config;
    // The handler takes each accepted socket by value and moves it into Serve, so the connection
    // closes when Serve returns.
    return impl_->Start(config.port, config.width, config.height, [this](kv::TcpSocket s) { impl_->Serve(std::move(s)); },
                        error);
}

void Cam913Http::Stop() { impl_->Stop(); }
uint16_t Cam913Http::Port() const { return impl_->Port(); }
void Cam913Http::Fault(const std::string& kind) { impl_->SetFault(kind); }
void Cam913Http::Clear() { impl_->SetFault(""); }

std::vector<Cam913Http::PTZRequest> Cam913Http::PTZRequests() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->ptz;
}

std::vector<std::string> Cam913Http::SnapshotRequests() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->snapshots;
}

int Cam913Http::TalkSessions() const { return impl_->talkSessions.load(); }
uint64_t Cam913Http::TalkBytes() const { return impl_->talkBytes.load(); }

std::vector<uint8_t> Cam913Http::SamplePicture() const {
    // A camera with no loop gives an empty picture.
    return impl_->loop ? impl_->loop->frames.front().data : std::vector<uint8_t>{};
}

}  // namespace camsim
