// The camera side of picture-over-UDP. Written apart from the program's client code.
#include "camsim/cam906.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base64.h"
#include "udp_camera.h"

namespace camsim {

namespace {

// An "oversize" picture: more than the 3 MB a client keeps of one.
constexpr size_t kOversize = 4 * 1024 * 1024;

// Builds the 12-byte header that starts every datagram sent here. Byte 0 is the marker 0xA0 and
// byte 1 the type. Bytes 2–3 hold the payload length, and bytes 4–7 and 8–11 hold the offset and
// the extra word, all big-endian. For example, a length of 900 (0x384) becomes the bytes 0x03
// 0x84.
std::string Head(uint8_t type, uint16_t len, uint32_t off, uint32_t extra) {
    std::string h(12, '\0');
    h[0] = static_cast<char>(0xA0);
    h[1] = static_cast<char>(type);
    h[2] = static_cast<char>(len >> 8);
    h[3] = static_cast<char>(len & 0xFF);
    for (int i = 0; i < 4; ++i) {
        // When i is 0 this takes bits 24–31, and when i is 3 it takes bits 0–7, so the most
        // significant byte comes first. An offset of 1800 is written as 00 00 07 08.
        h[4 + i] = static_cast<char>((off >> (24 - 8 * i)) & 0xFF);
        h[8 + i] = static_cast<char>((extra >> (24 - 8 * i)) & 0xFF);
    }
    return h;
}


}  // namespace

// Run's thread reaches the shared requests, resends and lastPicture only while holding lock. The
// counters are atomic, so the getters below read them without the lock.
struct Cam906::Impl : UdpCamera {
    Cam906Config config;
    std::vector<std::string> requests;
    std::vector<uint32_t> resends;
    std::atomic<int> logins{0};
    std::atomic<int> picturesAskedAtSecond{0};
    std::atomic<uint64_t> pictures{0};
    // Counts the pictures started, so the frames are used in turn. Only Picture changes it, and
    // only Run calls Picture.
    uint64_t n = 0;
    // Kept for re-sends; shared, so that asking again for a chunk of a large picture copies none.
    std::shared_ptr<const std::string> lastPicture = std::make_shared<const std::string>();

    // Sends the 900 bytes at off, or fewer for the last chunk. A 2000-byte picture gives chunks at
    // 0, 900 and 1800 of 900, 900 and 200 bytes. Every caller keeps off below the picture's size.
    void Chunk(const kv::SockAddr& to, const std::string& pic, uint32_t off, uint8_t type, const std::string& f) {
        std::string data = pic.substr(off, 900);
        std::string h = Head(type, static_cast<uint16_t>(data.size()), off, 0);
        // Under "lenlie", the second chunk's header claims 1200 bytes but carries at most 900.
        if (f == "lenlie" && off == 900) h = Head(type, 1200, off, 0);
        const std::string dg = h + data;
        Out().SendTo(to, dg.data(), dg.size());
        if (f == "dup" && off == 0) Out().SendTo(to, dg.data(), dg.size());
    }

    // Sends the next frame as typed chunks and then an end marker, changed by whichever fault is
    // set. The picture is stored as lastPicture first, so later type-44 requests resend chunks of
    // this one.
    void Picture(const kv::SockAddr& to) {
        const auto& frame = loop->frames[n++ % loop->frames.size()].data;
        auto made = std::make_shared<std::string>(frame.begin(), frame.end());
        const std::string f = Fault();
        if (f.rfind("oversize", 0) == 0) {
            // Bytes after the picture's end, past what a client keeps of one picture.
            made->resize(kOversize, '\0');
            // "oversize 3" leaves "oversize 2" and "oversize 1" clears the fault, so exactly three
            // pictures are padded. A bare "oversize" gives 0 and stays set for every picture.
            const int left = f.size() > 8 ? std::atoi(f.c_str() + 8) : 0;
            if (left == 1) SetFault("");
            else if (left > 1) SetFault("oversize " + std::to_string(left - 1));
        }
        const std::shared_ptr<const std::string> shared = std::move(made);
        {
            std::lock_guard<std::mutex> g(lock);
            lastPicture = shared;
        }
        const std::string& pic = *shared;
        // "short" sends a 3-byte datagram, shorter than any header, before the picture.
        if (f == "short") Out().SendTo(to, "\xA0\x21\x00", 3);
        if (f == "spoof") {
            // "spoof" sends a well-formed first-chunk header with four bytes of junk, from the
            // spoofer socket instead of Out().
            const std::string bogus = Head(33, 4, 0, 0) + "junk";
            spoofer.SendTo(to, bogus.data(), bogus.size());
        }
        // "slow 20" sleeps 20 ms before each chunk, so a 3-chunk picture takes at least 60 ms.
        const int slowMs = f.rfind("slow ", 0) == 0 ? std::atoi(f.c_str() + 5) : 0;
        for (uint32_t off = 0; off < pic.size(); off += 900) {
            if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
            if (off == 0 && f == "dropfirst") continue;
            // Both gap faults skip the third chunk. Only "gapnoresend" also leaves the later
            // resend request unanswered.
            if (off == 1800 && (f == "gap" || f == "gapnoresend")) continue;
            // The first chunk is type 33 and every later one is type 34.
            Chunk(to, pic, off, off == 0 ? 33 : 34, f);
        }
        // Sends header-only chunks at offsets from 900 × 101 up to 900 × 20100, unless stop is set
        // first. The picture is not counted, and clearing the fault keeps the next picture normal.
        if (f == "zeroflood") {
            // Empty chunks at ever new offsets and no end marker, once.
            for (uint32_t k = 1; k <= 20000 && !stop.load(); ++k) {
                const std::string z = Head(34, 0, 900 * (k + 100), 0);
                Out().SendTo(to, z.data(), z.size());
            }
            SetFault("");
            return;
        }
        // Returns without an end marker and without counting the picture.
        if (f == "noend") return;
        const std::string end = Head(44, 0, 0, 0);
        // After a gap, give the client time to ask for the chunk before the end marker.
        if (f == "gap") std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Out().SendTo(to, end.data(), end.size());
        pictures.fetch_add(1);
    }

    // Each turn first calls SendDue, then waits up to 100 ms for one datagram.
    void Run() {
        uint8_t buf[2048];
        bool second = false;
        while (!stop.load()) {
            SendDue();
            kv::SockAddr from;
            // With a second port both are served in turn.
            const long n2 = Receive(buf, sizeof buf, from, 100, second);
            // Drops datagrams shorter than a header or not starting with the marker that Head
            // writes.
            if (n2 < 12 || buf[0] != 0xA0) continue;
            const uint8_t type = buf[1];
            const size_t len = (buf[2] << 8) | buf[3];
            // Clips the text to the bytes that actually arrived. A claimed length of 500 in a
            // 100-byte datagram gives 88 bytes.
            const std::string text(reinterpret_cast<char*>(buf) + 12, std::min(len, static_cast<size_t>(n2) - 12));
            if (type == 42 || type == 45) {
                std::lock_guard<std::mutex> g(lock);
                requests.push_back(text);
            }
            const std::string f = Fault();
            if (type == 42 && text.rfind("GET /cmmd=52", 0) == 0) {
                const std::string want = "Authorization: Basic " + Base64(config.user + ":" + config.password) + "=\r\n";
                // On the "password" fault, or when the request lacks the line built just above, no
                // answer is sent at all.
                if (f == "password" || text.find(want) == std::string::npos) continue;
                logins.fetch_add(1);
                const std::string a = Head(static_cast<uint8_t>(config.loginAnswerType), 2, 0, 0) + "OK";
                // "stray" fires once. Since the branch below then takes its else path, the client
                // also gets the normal answer.
                if (f == "stray") {
                    stray.SendTo(from, a.data(), a.size());
                    SetFault("");
                }
                if (f.rfind("liar ", 0) == 0) {
                    stray.SendTo(from, a.data(), a.size());
                    SendLater(from, a, std::atoi(f.c_str() + 5));
                } else {
                    Out().SendTo(from, a.data(), a.size());
                }
            } else if (type == 42 && text.rfind("GET /image.jpg", 0) == 0) {
                // Counted only when alt is open and second is true.
                if (alt.IsOpen() && second) picturesAskedAtSecond.fetch_add(1);
                Picture(from);
            } else if (type == 44) {
                // The resend offset is read from the extra word, bytes 8–11, big-endian.
                const uint32_t off = (uint32_t(buf[8]) << 24) | (uint32_t(buf[9]) << 16) | (uint32_t(buf[10]) << 8) | buf[11];
                std::shared_ptr<const std::string> pic;
                {
                    std::lock_guard<std::mutex> g(lock);
                    resends.push_back(off);
                    pic = lastPicture;
                }
                // The offset is recorded even when it is not answered. The resent chunk is always
                // type 34 and carries no fault, even at offset 0.
                if (f != "gapnoresend" && off < pic->size()) Chunk(from, *pic, off, 34, "");
            }
        }
    }
};

Cam906::Cam906() : impl_(std::make_unique<Impl>()) {}
Cam906::~Cam906() { Stop(); }

bool Cam906::Start(const Cam906Config& config, std::string* error) {
    impl_->config = config;
    // Binds alt before Start, so a failure returns false without writing error.
    if (config.answerFromSecond && !impl_->alt.Bind(kv::kLoopback, 0)) return false;
    return impl_->Start(config.port, config.width, config.height, [this] { impl_->Run(); }, error);
}

void Cam906::Stop() { impl_->Stop(); }

uint16_t Cam906::Port() const { return impl_->sock.Port(); }
void Cam906::Fault(const std::string& kind) { impl_->SetFault(kind); }
void Cam906::Clear() { Fault(""); }
std::vector<std::string> Cam906::Requests() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->requests;
}
std::vector<uint32_t> Cam906::Resends() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->resends;
}
int Cam906::Logins() const { return impl_->logins.load(); }
std::vector<std::string> Cam906::StrayHeard() const { return impl_->StrayHeard(); }
int Cam906::PicturesAskedAtSecond() const { return impl_->picturesAskedAtSecond.load(); }
uint64_t Cam906::PicturesSent() const { return impl_->pictures.load(); }

}  // namespace camsim
