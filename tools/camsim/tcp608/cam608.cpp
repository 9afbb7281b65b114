// The camera side of the 608 protocol over TCP. Written apart from the program's client code, so a
// framing error cannot pass on both sides.
#include "camsim/cam608.h"

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "base64.h"
#include "media.h"
#include "tcp_server.h"
#include "platform/socket.h"
#include "tcp_camera.h"

namespace camsim {

namespace {

// Builds a 23-byte header followed by the payload: a 4-byte magic, op little-endian at bytes 4–5,
// length little-endian at 15–18 and zeros elsewhere. lenField overrides only the written length;
// UINT32_MAX means the payload's size. Example: op 5 with a 6-byte payload gives h[4]=5, h[5]=0,
// h[15]=6.
std::string Msg(const char* magic, uint16_t op, const std::string& payload, uint32_t lenField = UINT32_MAX) {
    std::string h(23, '\0');
    std::memcpy(&h[0], magic, 4);
    h[4] = static_cast<char>(op & 0xFF);
    h[5] = static_cast<char>(op >> 8);
    const uint32_t len = lenField == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : lenField;
    for (int i = 0; i < 4; ++i) h[15 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    return h + payload;
}

// Little-endian: 0x01020304 becomes the bytes 04 03 02 01.
std::string U32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Only the low 16 bits of v are kept, low byte first.
std::string I16(int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

// Reads four bytes little-endian starting at at. The caller must supply at least at+4 bytes.
uint32_t GetU32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

}  // namespace

// Each connection is classified by its first four bytes in Serve. The control and media
// connections are linked only through ticket, under lock.
struct Cam608::Impl : TcpCamera {
    Cam608Config config;
    // Under lock:
    std::vector<Message> received;
    std::vector<std::string> http;
    int pendingAlarm = 0;
    uint32_t ticket = 0;
    // These counters are atomic, so the public accessors read them without taking lock.
    std::atomic<int> media{0}, control{0}, talk{0}, badTalk{0}, badControl{0};
    std::atomic<uint64_t> frames{0};
    // This is the 352 x 288 loop used by the "resize" fault. It is loaded before Start.
    std::shared_ptr<const MediaLoop> resized;
    // Reads exactly n bytes, waiting while the camera runs.
    bool ReadAll(kv::TcpSocket& s, void* d, size_t n) {
        uint8_t* p = static_cast<uint8_t*>(d);
        size_t got = 0;
        while (got < n) {
            if (stop.load()) return false;
            // A 100 ms wait per Recv keeps the stop flag checked. -2 is a quiet wait; 0 or another
            // negative value means closed or failed.
            const long r = s.Recv(p + got, n - got, 100);
            if (r == -2) continue;
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void Record(const char* conn, int op, const std::string& payload) {
        std::lock_guard<std::mutex> g(lock);
        // The cap of 100000 records bounds memory when a client floods the camera.
        if (received.size() < 100000) received.push_back({conn, op, payload});
    }

    bool Reply(kv::TcpSocket& s, uint16_t op, const std::string& payload) {
        const std::string f = Fault();
        // Under "noise", an op 6 message with 3000 filler bytes goes before the real reply. Under
        // "liepayload", an op 6 header claims 0xFFFFFFF0 bytes but sends none.
        if (f == "noise") {
            if (!s.SendAll(Msg("MO_O", 6, std::string(3000, 'n')), 5000)) return false;
        } else if (f == "liepayload") {
            if (!s.SendAll(Msg("MO_O", 6, "", 0xFFFFFFF0u), 5000)) return false;
        }
        return s.SendAll(Msg("MO_O", op, payload), 5000);
    }

    // Serves any number of messages on one connection until a read fails, a header is rejected, a
    // reply fails, the camera stops or "closecontrol" ends it.
    void Control(kv::TcpSocket& s, std::string first) {
        control.fetch_add(1);
        for (;;) {
            std::string head = first;
            first.clear();
            // The first connection's magic came with the accept; later headers are read whole.
            if (head.empty()) {
                head.assign(23, '\0');
                if (!ReadAll(s, &head[0], 23)) return;
            } else {
                // The magic is already in first, so only the remaining 19 header bytes are read.
                head.resize(23);
                if (!ReadAll(s, &head[4], 19)) return;
            }
            if (std::memcmp(head.data(), "MO_O", 4) != 0) {
                badControl.fetch_add(1);
                return;
            }
            const int op = static_cast<uint8_t>(head[4]) | (static_cast<uint8_t>(head[5]) << 8);
            const uint32_t len = GetU32(head, 15);
            // A length over 4096 is counted as bad and closes the connection without reading the
            // payload.
            if (len > 4096) {
                badControl.fetch_add(1);
                return;
            }
            std::string payload(len, '\0');
            if (len && !ReadAll(s, &payload[0], len)) return;
            Record("MO_O", op, payload);
            const std::string f = Fault();
            bool ok = true;
            switch (op) {
                case 0: {
                    // Under "extuser0", the reply is status 2 with no info block.
                    if (f == "extuser0") {
                        ok = Reply(s, 1, I16(2));
                        break;
                    }
                    // The reply is status 0 followed by a 25-byte block whose bytes 21 and 22
                    // carry maker and version as single bytes.
                    std::string info(25, '\0');
                    info[21] = static_cast<char>(config.maker);
                    info[22] = static_cast<char>(config.version);
                    ok = Reply(s, 1, I16(0) + info);
                    break;
                }
                case 2: {
                    // The payload holds two 13-byte fields, user then password. Each field is cut
                    // at its first NUL: "admin" plus 8 NULs compares as "admin".
                    if (payload.size() != 26) {
                        badControl.fetch_add(1);
                        return;
                    }
                    auto field = [&](size_t at) {
                        std::string v = payload.substr(at, 13);
                        const size_t z = v.find('\0');
                        return z == std::string::npos ? v : v.substr(0, z);
                    };
                    const bool good = field(0) == config.user.substr(0, 13) && field(13) == config.password.substr(0, 13);
                    // The order decides the answer. "unknown" gives 3 whatever the credentials.
                    // Wrong credentials or "password" give 1. "password5" gives 5 only with good
                    // credentials. Otherwise the reply is status 0 plus one NUL byte.
                    if (f == "unknown") ok = Reply(s, 3, I16(3));
                    else if (!good || f == "password") ok = Reply(s, 3, I16(1));
                    else if (f == "password5") ok = Reply(s, 3, I16(5));
                    else ok = Reply(s, 3, I16(0) + std::string(1, '\0'));
                    break;
                }
                case 4: {
                    if (f == "extuser4") {
                        ok = Reply(s, 5, I16(2));
                        break;
                    }
                    uint32_t t;
                    {
                        std::lock_guard<std::mutex> g(lock);
                        // Each op 4 draws a new ticket and replaces the old one, so a media
                        // connection must present the latest ticket.
                        ticket = static_cast<uint32_t>(std::random_device{}());
                        t = ticket;
                    }
                    ok = Reply(s, 5, I16(0) + U32(t));
                    // Under "closecontrol", the ticket is sent and then the control connection is
                    // dropped.
                    if (f == "closecontrol") return;
                    break;
                }
                case 8: ok = Reply(s, 9, I16(0)); break;
                case 255: {
                    // Each poll is held pollMs before it is answered.
                    Sleep(config.pollMs);
                    int code;
                    {
                        std::lock_guard<std::mutex> g(lock);
                        code = pendingAlarm;
                        // Clearing the code reports each alarm once. Only its low byte is sent, in
                        // the first payload byte of op 25.
                        pendingAlarm = 0;
                    }
                    ok = s.SendAll(Msg("MO_O", 25, std::string(1, static_cast<char>(code)) + std::string(8, '\0')), 5000);
                    break;
                }
                default: break;   // 7, 11, 13: recorded
            }
            if (!ok || stop.load()) return;
        }
    }

    // The media header must be op 0 with length 4, followed by a ticket equal to the current one.
    // Otherwise the connection closes without being counted or recorded.
    void Media(kv::TcpSocket& s, std::string first) {
        std::string head = first;
        head.resize(23);
        if (!ReadAll(s, &head[4], 19)) return;
        const int op = static_cast<uint8_t>(head[4]) | (static_cast<uint8_t>(head[5]) << 8);
        std::string tk(4, '\0');
        if (op != 0 || GetU32(head, 15) != 4 || !ReadAll(s, &tk[0], 4)) return;
        {
            std::lock_guard<std::mutex> g(lock);
            if (GetU32(tk, 0) != ticket) return;
        }
        media.fetch_add(1);
        Record("MO_V", 0, tk);
        std::atomic<bool> done{false};
        // Talk packets from the client, on a reader of their own.
        std::thread reader([&] {
            for (;;) {
                std::string h(23, '\0');
                if (!ReadAll(s, &h[0], 23)) break;
                if (std::memcmp(h.data(), "MO_V", 4) != 0) {
                    badTalk.fetch_add(1);
                    break;
                }
                const uint32_t len = GetU32(h, 15);
                if (len > 4096) {
                    badTalk.fetch_add(1);
                    break;
                }
                std::string p(len, '\0');
                if (len && !ReadAll(s, &p[0], len)) break;
                const int o = static_cast<uint8_t>(h[4]) | (static_cast<uint8_t>(h[5]) << 8);
                Record("MO_V", o, p);
                // A packet counts as talk only with op 3, length 177 (a 17-byte sub-header plus
                // the 160 bytes named at offset 13) and a zero byte at 12.
                if (o == 3 && len == 177 && p[12] == 0 && GetU32(p, 13) == 160) talk.fetch_add(1);
                else badTalk.fetch_add(1);
            }
            done = true;
        });
        // With fps 25 the interval is 40 ms. With fps 30 it is 33 ms (integer division). With fps
        // 0 or below it is 40 ms.
        const int interval = config.fps > 0 ? 1000 / config.fps : 40;
        uint64_t phase = 0;
        auto next = std::chrono::steady_clock::now();
        // n counts passes, not pictures. Stalled passes and audio-only passes advance it too, so a
        // fault keyed to n == 3 hits the fourth pass.
        for (uint64_t n = 0; !stop.load() && !done.load(); ++n) {
            const std::string f = Fault();
            if (f == "stallmedia") {
                Sleep(20);
                next = std::chrono::steady_clock::now();   // a quiet spell leaves no backlog to send
                continue;
            }
            if (config.audio || f == "audiofirst") {
                const auto a = AudioBlock(320, phase);
                std::string sub(17, '\0');
                // The audio sub-header is 17 bytes with the block's length at offset 13.
                sub.replace(13, 4, U32(static_cast<uint32_t>(a.size())));
                if (!s.SendAll(Msg("MO_V", 2, sub + std::string(a.begin(), a.end())), 5000)) break;
                // Under "audiofirst", the first five passes send only audio.
                if (f == "audiofirst" && n < 5) {
                    Pace(next, interval);
                    continue;
                }
            }
            // "resize": later frames at 352 x 288, of about the same length.
            const auto& src = f == "resize" && n >= 3 && resized ? resized : loop;
            // The loop cycles: with 10 pictures, pass 12 sends picture 2.
            const auto& pic = src->frames[n % src->frames.size()].data;
            std::string jpeg(pic.begin(), pic.end());
            std::string sub(13, '\0');
            uint32_t len = static_cast<uint32_t>(jpeg.size());
            // On the fourth pass, "framelen0" sends a frame with length 0 and no picture.
            // "framehuge" declares 2 MiB but sends only 4096 filler bytes, and later passes go on
            // normally.
            if (f == "framelen0" && n == 3) len = 0, jpeg.clear();
            if (f == "framehuge" && n == 3) len = 2 * 1024 * 1024;
            // The picture sub-header is 13 bytes with the picture's length at offset 9.
            sub.replace(9, 4, U32(len));
            std::string m = Msg(f == "wrongmagic" && n == 3 ? "MO_X" : "MO_V", 1, sub + jpeg);
            if (f == "framehuge" && n == 3) m = Msg("MO_V", 1, sub, 13 + len) + std::string(4096, 'h');
            if (f == "midframe" && n == 3) {
                // Under "midframe", half the message goes out and the stream ends.
                s.SendAll(m.substr(0, m.size() / 2), 5000);
                break;
            }
            if (!s.SendAll(m, 5000)) break;
            frames.fetch_add(1);
            Pace(next, interval);
        }
        // Shutdown ends the reader's pending Recv, so the join below returns.
        s.Shutdown();
        reader.join();
    }

    void Http(kv::TcpSocket& s, std::string req) {
        // A head cut short by the client is still recorded and answered.
        ReadRequestHead(s, req, stop);
        if (stop.load()) return;
        {
            std::lock_guard<std::mutex> g(lock);
            http.push_back(req);
        }
        std::string body = "OK";
        if (req.find("/get_status.cgi") != std::string::npos) body = "var app_ver='" + config.appVer + "';\n";
        // rfind at position 0 tests for a prefix, so the request must begin exactly with "GET
        // /Snapshot.cgi ".
        if (req.rfind("GET /Snapshot.cgi ", 0) == 0) {
            // The Authorization line must match the Base64 of user:password exactly, ending in
            // CRLF; any other form gets 401.
            if (req.find("Authorization: Basic " + Base64(config.user + ":" + config.password) + "\r\n") ==
                std::string::npos) {
                // A string: a bare literal would pick the (pointer, 2000 bytes) overload.
                s.SendAll(std::string("HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"), 2000);
                return;
            }
            // A snapshot is always the loop's first picture.
            const auto& f = loop->frames.front().data;
            body.assign(f.begin(), f.end());
        }
        s.SendAll("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 2000);
    }

    // A connection whose first four bytes match none of the three prefixes is closed without being
    // recorded.
    void Serve(kv::TcpSocket s) {
        std::string first(4, '\0');
        if (!ReadAll(s, &first[0], 4)) return;
        if (first == "MO_O") Control(s, first);
        else if (first == "MO_V") Media(s, first);
        else if (first == "GET ") Http(s, first);
    }
};

Cam608::Cam608() : impl_(std::make_unique<Impl>()) {}
Cam608::~Cam608() { Stop(); }

bool Cam608::Start(const Cam608Config& config, std::string* error) {
    impl_->config = config;
    // resized is set before the server starts, so connection threads never see it change.
    impl_->resized = GetLoop(VideoCodec::Mjpeg, 352, 288, 1);
    return impl_->Start(config.port, config.width, config.height, [this](kv::TcpSocket s) { impl_->Serve(std::move(s)); },
                        error);
}

void Cam608::Stop() { impl_->Stop(); }
uint16_t Cam608::Port() const { return impl_->Port(); }
std::string Cam608::Address() const { return impl_->Address(); }
void Cam608::Fault(const std::string& kind) {
    impl_->SetFault(kind);
    // Only "busy" holds the accept queue full. Any other kind releases it.
    impl_->server.SetBusy(kind == "busy");
}
void Cam608::Clear() {
    impl_->SetFault("");
    impl_->server.SetBusy(false);
}
void Cam608::Alarm(int code) {
    std::lock_guard<std::mutex> g(impl_->lock);
    // A new alarm overwrites one not yet polled, so of two alarms between polls only the last is
    // reported.
    impl_->pendingAlarm = code;
}
std::vector<Cam608::Message> Cam608::Received() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    // This returns a copy taken under lock, so later records do not change it.
    return impl_->received;
}
std::vector<std::string> Cam608::HttpRequests() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->http;
}
int Cam608::MediaConnections() const { return impl_->media.load(); }
int Cam608::ControlConnections() const { return impl_->control.load(); }
uint64_t Cam608::FramesSent() const { return impl_->frames.load(); }
int Cam608::TalkPackets() const { return impl_->talk.load(); }
int Cam608::BadTalkPackets() const { return impl_->badTalk.load(); }
int Cam608::BadControl() const { return impl_->badControl.load(); }
// This is the kernel's count of dropped attempts, which rises while the "busy" fault holds the
// queue full.
int Cam608::RefusedConnects() const { return impl_->server.DroppedAttempts(); }

}  // namespace camsim
