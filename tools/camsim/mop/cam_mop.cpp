// The camera side of MO_P over UDP. Written apart from the program's client code.
#include "camsim/cam_mop.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "udp_camera.h"

namespace camsim {

namespace {
// Little-endian: 0x01020304 is appended as 04 03 02 01.
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Low byte first; only the low 16 bits of v are kept.
void Put16(std::string& s, int v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
// Every datagram here begins with these five bytes: "MO_P" followed by the command byte.
std::string Head(uint8_t cmd) { return std::string("MO_P") + static_cast<char>(cmd); }
}  // namespace

// Runs one UDP camera on a single thread. Run reads the client's datagrams, answers login (0x00)
// and stream requests (0x02), and while streaming sends each JPEG cut into 0x0E fragments at the
// frame rate, with optional audio (0x10) and alarms (0x1A). Fields shared with the public methods
// are guarded by lock, and faults are read through Fault() for each datagram and each frame.
struct CamMop::Impl : UdpCamera {
    CamMopConfig config;
    // Guarded by lock: every MO_P datagram heard, kept as its command and the payload after the
    // five-byte head.
    std::vector<Datagram> received;
    // Alarm number waiting to be sent, or -1 for none; Run takes it and resets it, and drops it
    // when not streaming.
    int pendingAlarm = -1;
    // frames counts SendFrame calls; blocked counts the datagrams refused by onlyFromPort.
    std::atomic<uint64_t> frames{0}, blocked{0};
    // A stream request sets streaming and client, and 0xFD clears streaming; both are written
    // under lock.
    bool streaming = false;
    kv::SockAddr client;

    // A 22-byte header comes before the data: the head, four zero bytes, the stamp, one zero byte,
    // the picture id, the fragment count and the index.
    std::string Fragment(uint32_t stamp, uint32_t id, int count, int index, const std::string& data) {
        std::string d = Head(0x0E) + std::string(4, '\0');
        Put32(d, stamp);
        d += '\0';
        Put32(d, id);
        Put16(d, count);
        Put16(d, index);
        return d + data;
    }

    void SendFrame(uint64_t n, uint32_t stamp, bool half = false) {
        const auto& f = loop->frames[n % loop->frames.size()].data;
        const std::string jpeg(f.begin(), f.end());
        const std::string k = Fault();
        std::vector<std::string> parts;
        // A 2500-byte picture with frag 1000 gives parts of 1000, 1000 and 500, so count is 3 and
        // the indices run 0 to 2.
        for (size_t at = 0; at < jpeg.size(); at += static_cast<size_t>(config.frag)) parts.push_back(jpeg.substr(at, config.frag));
        // The "badcount", "dropfrag0" and "dropfrag2" faults hit every fifth picture, those with n
        // 2, 7, 12 and so on.
        const int count = k == "badcount" && n % 5 == 2 ? 0 : static_cast<int>(parts.size());
        const uint32_t id = static_cast<uint32_t>(n);
        std::vector<std::string> dgs;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (k == "dropfrag0" && i == 0 && n % 5 == 2) continue;
            if (k == "dropfrag2" && i == 2 && n % 5 == 2) continue;
            dgs.push_back(Fragment(stamp, id, count, static_cast<int>(i), parts[i]));
        }
        // half keeps the first half of the datagrams, rounded down: 3 fragments leave 1.
        if (half) dgs.resize(dgs.size() / 2);
        if (k == "reorder" && dgs.size() > 2) std::swap(dgs[1], dgs[2]);
        if (k == "dup" && !dgs.empty()) dgs.push_back(dgs.front());
        // A 21-byte video datagram, one byte short of the fragment header, goes out before the
        // real fragments.
        if (k == "shortvideo") SendTo(client, Head(0x0E) + std::string(16, '\0'));
        // Sent from the spoofer socket: an alarm datagram and a one-fragment picture whose id is
        // 1000 ahead.
        if (k == "spoof") {
            const std::string a = Head(0x1A) + std::string(2, '\x01');
            spoofer.SendTo(client, a.data(), a.size());
            const std::string v = Fragment(stamp, id + 1000, 1, 0, "junk");
            spoofer.SendTo(client, v.data(), v.size());
        }
        // "slow 20" waits 20 ms before each fragment.
        const int slowMs = k.rfind("slow ", 0) == 0 ? std::atoi(k.c_str() + 5) : 0;
        for (const auto& d : dgs) {
            if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
            SendTo(client, d);
        }
        // After the frame, a fragment with index 1 for the picture two back, carrying this frame's
        // stamp.
        if (k == "late" && n > 2) SendTo(client, Fragment(stamp, id - 2, count, 1, parts.size() > 1 ? parts[1] : parts[0]));
        frames.fetch_add(1);
    }

    void Run() {
        uint8_t buf[2048];
        uint64_t n = 0;
        // stamp starts at config.stamp0, and "restart" does not reset it.
        uint32_t stamp = config.stamp0;
        uint64_t phase = 0;
        auto next = std::chrono::steady_clock::now();
        bool second = false;
        while (!stop.load()) {
            SendDue();
            kv::SockAddr from;
            // r is the datagram length, or negative when nothing arrived within the wait.
            const long r = Receive(buf, sizeof buf, from, 5, second);
            // The source-port filter runs first, so a blocked datagram is neither logged nor
            // answered.
            if (r >= 0 && config.onlyFromPort != 0 && from.port != config.onlyFromPort) {
                blocked.fetch_add(1);
                continue;
            }
            if (r >= 5 && std::memcmp(buf, "MO_P", 4) == 0) {
                const int cmd = buf[4];
                {
                    std::lock_guard<std::mutex> g(lock);
                    received.push_back({cmd, std::string(reinterpret_cast<char*>(buf) + 5, static_cast<size_t>(r) - 5)});
                }
                const std::string k = Fault();
                // A login is exactly 31 bytes: the head, then user and password in 13-byte fields
                // at offsets 5 and 18, each cut at its first NUL; a 13-character value fills its
                // field and has no NUL.
                if (cmd == 0x00 && r == 31) {
                    auto field = [&](size_t at) {
                        std::string v(reinterpret_cast<char*>(buf) + at, 13);
                        const size_t z = v.find('\0');
                        return z == std::string::npos ? v : v.substr(0, z);
                    };
                    const bool ok = k != "password" && field(5) == config.user && field(18) == config.password;
                    // Status 0 accepts the login and 1 refuses it.
                    const std::string answer = Head(0x01) + std::string(1, ok ? '\0' : '\x01') + std::string(1, '\0');
                    // "stray" sends one extra answer from the stray socket and then clears the
                    // fault, so it happens once; the real answer still follows.
                    if (k == "stray") {
                        stray.SendTo(from, answer.data(), answer.size());
                        SetFault("");
                    }
                    // "liar N" sends the stray answer at once and hands the real one to SendLater
                    // with N as the delay.
                    if (k.rfind("liar ", 0) == 0) {
                        stray.SendTo(from, answer.data(), answer.size());
                        SendLater(from, answer, std::atoi(k.c_str() + 5));
                    } else {
                        SendTo(from, answer);
                    }
                } else if (cmd == 0x02) {
                    // "big" is cleared after one use; the fragment is 2000 bytes, the 22-byte
                    // header plus 1978 bytes.
                    if (k == "big") {
                        // Larger than the client's buffer while it waits for the stream answer.
                        SendTo(from, Fragment(stamp, 0xFFFF, 2, 0, std::string(2000 - 22, 'x')));
                        std::lock_guard<std::mutex> g(lock);
                        fault.clear();
                    }
                    if (k == "nostream01") {
                        // A 0x01 answer in place of 0x03, and the stream is not started.
                        SendTo(from, Head(0x01) + std::string(2, '\0'));
                    } else {
                        SendTo(from, Head(0x03) + std::string(1, k == "nostream" ? '\x01' : '\0') + std::string(1, '\0'));
                        if (k != "nostream") {
                            std::lock_guard<std::mutex> g(lock);
                            streaming = true;
                            // The stream goes to whoever sent the latest accepted request.
                            client = from;
                        }
                    }
                } else if (cmd == 0xFD) {
                    std::lock_guard<std::mutex> g(lock);
                    streaming = false;
                }
            }
            // What the client sent is read before more is sent to it: a camera that falls behind
            // (a busy machine) would otherwise let its socket overflow and lose acknowledgements.
            if (r >= 0) continue;
            bool on;
            int alarm;
            {
                std::lock_guard<std::mutex> g(lock);
                on = streaming;
                alarm = pendingAlarm;
                pendingAlarm = -1;
            }
            // A pending alarm has already been taken above, so one that arrives while not
            // streaming is lost.
            if (!on) continue;
            // Alarms go out as soon as they are taken, not held back for the next frame.
            if (alarm >= 0) SendTo(client, Head(0x1A) + std::string(1, static_cast<char>(alarm)) + std::string(1, '\0'));
            const auto now = std::chrono::steady_clock::now();
            if (now < next) continue;
            // The next frame is timed from now, so a late frame causes no burst: fps 25 gives one
            // frame every 40 ms, and so does fps 0.
            next = now + std::chrono::milliseconds(config.fps > 0 ? 1000 / config.fps : 40);
            const std::string k = Fault();
            // silence: frames stop, but alarms still go out.
            if (k == "silence") continue;
            if (k == "restart" && n >= 10) {
                // Half a frame, then the counters of a camera that started again.
                SendFrame(n, stamp, true);
                // Only the frame counter starts over; the stamp keeps running.
                n = 0;
                std::lock_guard<std::mutex> g(lock);
                fault.clear();
                continue;
            }
            SendFrame(n++, stamp);
            if (config.audio) {
                const auto a = AudioBlock(160, phase);
                std::string d = Head(0x10) + std::string(4, '\0');
                // n has already been advanced, so the audio sent after picture 0 carries 1.
                Put32(d, static_cast<uint32_t>(n));
                Put32(d, stamp);
                // The head, four zero bytes, the number, the stamp and nine zero bytes make 26
                // bytes before the samples; "shortaudio" cuts the datagram to 22.
                d += std::string(9, '\0');
                d.append(a.begin(), a.end());
                if (k == "shortaudio") d.resize(22);
                SendTo(client, d);
            }
            // fps 25 adds 4 per frame, which is 100 per second; fps 0 adds 100 per frame.
            stamp += static_cast<uint32_t>(100 / std::max(1, config.fps));
            if (k == "jump" && n % 10 == 5) stamp += 360000;   // one hour ahead
        }
    }
};

CamMop::CamMop() : impl_(std::make_unique<Impl>()) {}
CamMop::~CamMop() { Stop(); }

bool CamMop::Start(const CamMopConfig& config, std::string* error) {
    impl_->config = config;
    // The second socket is bound on loopback before the camera starts; if that bind fails, Start
    // returns false and the camera is not started.
    if (config.answerFromSecond && !impl_->alt.Bind(kv::kLoopback, 0)) return false;
    return impl_->Start(config.port, config.width, config.height, [this] { impl_->Run(); }, error);
}

void CamMop::Stop() { impl_->Stop(); }

// The port of the camera's own socket, as bound.
uint16_t CamMop::Port() const { return impl_->sock.Port(); }
void CamMop::Fault(const std::string& kind) { impl_->SetFault(kind); }
void CamMop::Clear() { Fault(""); }
void CamMop::Alarm(int n) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->pendingAlarm = n;
}
std::vector<CamMop::Datagram> CamMop::Received() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->received;
}
// Counts the logged datagrams with that command byte; Count(0x00), for example, is the number of
// logins heard.
int CamMop::Count(int cmd) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    int c = 0;
    for (const auto& d : impl_->received) c += d.cmd == cmd;
    return c;
}
uint64_t CamMop::FramesSent() const { return impl_->frames.load(); }
uint64_t CamMop::Blocked() const { return impl_->blocked.load(); }
std::vector<std::string> CamMop::StrayHeard() const { return impl_->StrayHeard(); }

}  // namespace camsim
