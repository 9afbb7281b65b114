// The own UDP camera family of the simulator (see camsim/udp_sim.h).
#include "camsim/udp_sim.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "dib.h"
#include "media.h"
#include "platform/date_time.h"
#include "platform/socket.h"
#include "scene.h"
#include "xvid_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace camsim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Writes v at byte offset at in host byte order, through memcpy so the offset need not be aligned;
// the caller must have sized b to hold at+4 bytes (at+2 for Put16 below).
void Put32(Bytes& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put16(Bytes& b, size_t at, int16_t v) { std::memcpy(b.data() + at, &v, 2); }


// One encoded loop: data[i] is compressed frame i and key[i] says whether it is a key frame; both
// vectors are always appended together, so their indices match.
struct Frames {
    std::vector<Bytes> data;
    std::vector<bool> key;
};

// The bar moving over a grey ramp, one key frame per gop, through the recordings' encoder.
bool EncodeBars(Frames& f, int w, int h, int gop) {
    TXvidCodec enc;
    kv::BitmapInfoHeader fmt;
    fmt.biWidth = w;
    fmt.biHeight = h;
    // Rows of a 24-bit DIB are padded to the stride kv::DibStride gives, and the image size handed
    // to StartCompress is stride times h, so the pixel buffer below matches what the encoder was
    // told.
    const size_t stride = kv::DibStride(w);
    fmt.biSizeImage = static_cast<uint32_t>(stride * static_cast<size_t>(h));
    if (!enc.StartCompress(fmt)) return false;
    Bytes pic(fmt.biSizeImage);
    // At least 25 frames even for a short gop: with gop 10 the loop holds 25 frames, with key
    // requests at 0, 10 and 20.
    const int n = std::max(gop, 25);
    for (int i = 0; i < n; ++i) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = pic.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
                // The bar is w/8 wide and moves 8 pixels per frame: for w=320 it covers x 0..39 at
                // i=0 and x 280..319 at i=5.
                const bool bar = ((x + i * 8) % w) < w / 8;
                // Outside the bar the first byte ramps over 0..255 with x and the second with y,
                // and the third stays 128; inside the bar the three bytes are fixed at 255, 255,
                // 0.
                p[0] = bar ? 255 : static_cast<uint8_t>(x * 255 / w);
                p[1] = bar ? 255 : static_cast<uint8_t>(y * 255 / h);
                p[2] = bar ? 0 : 128;
            }
        // A key frame is requested at each multiple of gop, but what is stored is the key flag the
        // encoder reports for the frame it produced.
        enc.RequestKeyFrame(i % gop == 0);
        bool key = false;
        int size = 0;
        const uint8_t* out = enc.CompressFrame(pic.data(), static_cast<int>(pic.size()), key, size);
        // Any empty output fails the whole loop, and the caller throws away the partly filled
        // Frames.
        if (!out || size <= 0) return false;
        f.data.emplace_back(out, out + size);
        f.key.push_back(key);
    }
    return true;
}

// The scene of the other cameras at a camera's bit rate (two seconds, whole gops): what a
// decoder of a real MPEG-4 camera has to do, which the bars are not.
bool EncodeScene(Frames& f, int w, int h, int gop) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return false;
    c->width = w;
    c->height = h;
    // 25 frames per second, so the 50 frames aimed at below make the two seconds.
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->codec_tag = kv::FourCC("XVID");
    c->gop_size = gop;
    // Without B-frames each packet is one picture, and packets come out in the order the pictures
    // go in.
    c->max_b_frames = 0;
    c->thread_count = 1;
    c->bit_rate = SceneBitRate(w, h);
    // The peak rate and the buffer both equal the target rate, which keeps the stream close to a
    // camera's steady rate.
    c->rc_max_rate = c->bit_rate;
    c->rc_buffer_size = static_cast<int>(c->bit_rate);
    Scene scene(w, h);
    // The frame count is the smallest whole number of gops reaching 50: gop 12 gives 5 gops, 60
    // frames; gop 100 gives one gop of 100.
    const bool ok = EncodePictures(
        c, gop * std::max(1, (50 + gop - 1) / gop), gop,
        [&](int i, AVFrame* frame) {
            scene.Draw(i, frame->data[0], frame->linesize[0], frame->data[1], frame->data[2], frame->linesize[1]);
        },
        [&](const AVPacket* pkt) {
            f.data.emplace_back(pkt->data, pkt->data + pkt->size);
            f.key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
        });
    // The first packet must be a key frame, so a scene loop always holds at least one key frame
    // for StreamFrame to find.
    return ok && !f.data.empty() && f.key.front();
}

// MPEG-4 part 2 loop, one key frame per gop: the bars, or the scene.
std::shared_ptr<const Frames> Mpeg4Loop(int w, int h, int gop, bool scene) {
    // One cache for all cameras, with the lock held through encoding, so concurrent AddCamera
    // calls wait and each width, height, gop and kind is encoded once; a failed encode is not
    // cached and is tried again on the next call.
    static std::mutex m;
    static std::map<std::tuple<int, int, int, bool>, std::shared_ptr<const Frames>> cache;
    std::lock_guard<std::mutex> g(m);
    auto k = std::make_tuple(w, h, gop, scene);
    if (auto it = cache.find(k); it != cache.end()) return it->second;
    auto f = std::make_shared<Frames>();
    if (!(scene ? EncodeScene(*f, w, h, gop) : EncodeBars(*f, w, h, gop))) return nullptr;
    // A client may join at any key frame: each one carries the stream headers of the first.
    const Bytes& first = f->data.front();
    // vop becomes the offset of the first 00 00 01 B6 start code in the first frame, and the bytes
    // before it are the headers to copy; if there is none, or it sits at offset 0, vop stays 0 and
    // nothing is copied.
    size_t vop = 0;
    for (size_t i = 0; i + 3 < first.size(); ++i)
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && first[i + 3] == 0xB6) {
            vop = i;
            break;
        }
    for (size_t i = 1; i < f->data.size(); ++i) {
        Bytes& d = f->data[i];
        if (!f->key[i] || vop == 0) continue;
        // A key frame that already opens with a start code other than B6 is taken to carry its own
        // headers and is left alone; one opening with B6, or with no start code, gets the prefix.
        if (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] != 0xB6) continue;
        d.insert(d.begin(), first.begin(), first.begin() + static_cast<long>(vop));
    }
    // The loop is cached only after the headers are copied in, so every caller shares the finished
    // loop, which is const from then on.
    cache.emplace(k, f);
    return f;
}

// Wraps the MJPEG frames from GetLoop and marks each one as key, since every JPEG picture decodes
// on its own; unlike Mpeg4Loop this is not cached here.
std::shared_ptr<const Frames> MjpegLoop(int w, int h) {
    auto loop = GetLoop(VideoCodec::Mjpeg, w, h, 1);
    if (!loop) return nullptr;
    auto f = std::make_shared<Frames>();
    for (const auto& e : loop->frames) {
        f->data.push_back(e.data);
        f->key.push_back(true);
    }
    return f;
}

}  // namespace

// The value, and the counter one on, wrapping at 32 bits as a camera's counters do.
int32_t Bump(int32_t& v) {
    // Returns the old value; the increment goes through uint32_t, so INT32_MAX steps to INT32_MIN
    // without signed overflow.
    const int32_t now = v;
    v = static_cast<int32_t>(static_cast<uint32_t>(v) + 1u);
    return now;
}

// Splits a frame into datagrams of at most 2000 payload bytes. Every one holds type 0 at byte 0,
// the sequence number at 1..4, the frame number at 5..8, the part index at 9..10, the key flag at
// 11 and the payload length at 12..15, with byte 16 left zero. Only the first adds the stamp at
// 17..20 and the capture time double at 21..28, and in header modes other than 0 the part count at
// 29..32.
std::vector<Bytes> UdpSim::Packetize(const Bytes& frame, int headerMode, int32_t& seq, int32_t frameNo, bool key,
                                     int32_t stampMs, double captureTime) {
    const size_t hs = headerMode == 0 ? 29 : 33;
    const size_t maxPl = 2000;
    std::vector<Bytes> out;
    // An empty frame still yields one datagram, with a zero payload length.
    const size_t parts = frame.empty() ? 1 : (frame.size() + maxPl - 1) / maxPl;
    for (size_t i = 0; i < parts; ++i) {
        const size_t off = i * maxPl;
        const size_t pl = std::min(maxPl, frame.size() - std::min(frame.size(), off));
        const bool full = i == 0;
        Bytes d((full ? hs : 17) + pl, 0);
        d[0] = 0;
        // Each datagram takes its own number from the shared counter, so seq advances by the
        // number of parts.
        Put32(d, 1, Bump(seq));
        Put32(d, 5, frameNo);
        // The index is 0 when the frame fits one datagram; otherwise it is 1 for the first part,
        // i+1 for a middle part and -1 for the last. For example, 4500 bytes give three parts
        // indexed 1, 2, -1, carrying 2000, 2000 and 500 bytes.
        const int16_t idx = parts == 1 ? 0 : (i == 0 ? 1 : (i + 1 == parts ? -1 : static_cast<int16_t>(i + 1)));
        Put16(d, 9, idx);
        d[11] = key ? 1 : 0;
        Put32(d, 12, static_cast<int32_t>(pl));
        if (full) {
            Put32(d, 17, stampMs);
            std::memcpy(d.data() + 21, &captureTime, 8);
            if (headerMode != 0) Put32(d, 29, static_cast<int32_t>(parts));
        }
        if (pl) std::memcpy(d.data() + (full ? hs : 17), frame.data() + off, pl);
        out.push_back(std::move(d));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

struct Cam {
    UdpCameraConfig cfg;
    kv::UdpSocket sock;
    uint16_t port = 0;
    std::thread thread;
    // Set by Stop and read by CamLoop without taking m.
    std::atomic<bool> stop{false};
    mutable std::mutex m;           // everything below
    UdpFaults faults;
    bool silent = false;
    std::vector<kv::SockAddr> clients;
    // The key packs the IPv4 address above a 16-bit port, and the same key is built in
    // OnCamRequest and in CamLoop's pruning.
    std::map<uint64_t, Clock::time_point> heard;   // client endpoint -> last request
    std::vector<UdpRequestLog> log;
    // SendVideo caps this at 2000 entries by erasing the lowest sequence numbers first.
    std::map<int32_t, Bytes> history;   // video datagrams by sequence number, for "RFM"
    // Start at the config's first values; Restart sets all three to 1.
    int32_t seq = 1, frameNo = 1, audioSeq = 1;
    int dropAudio = 0;                  // audio packets still to leave out
    uint64_t audioSent = 0;             // audio packets that left the camera
    // The number that followed the last "DAT".
    int level = 0;
    // Makes the next StreamFrame skip ahead to a key frame; it is set at start, for a new client,
    // on "KFM" and by Restart.
    bool forceKey = true;
    uint64_t framesSent = 0;
    Clock::time_point streamStart = Clock::now();
    // Seeded from the config, so a given seed repeats the same losses, duplicates and shuffles.
    std::mt19937 rng;
    std::vector<Bytes> reorder;         // held back for shuffling
};

struct UdpSim::Impl {
    kv::TcpListener http;
    uint16_t httpPort = 0;
    std::thread httpThread;
    kv::UdpSocket relay;
    uint16_t relayPort = 0;
    std::thread relayThread;
    std::atomic<bool> stop{false};
    mutable std::mutex m;
    std::map<std::string, std::shared_ptr<Cam>> cams;
    // Filled by "REQ" and read when a camera's datagram reaches the relay; a later asker replaces
    // the earlier one.
    std::map<uint16_t, kv::SockAddr> lastClient;   // camera port -> the client that asked through the relay
    std::map<std::string, std::string> remoteAccounts;   // ID -> reply of "getremote2" (under m)
    std::vector<std::string> httpLog;                    // request lines of the HTTP service (under m)
    std::vector<std::string> relayLog;
    std::map<std::string, uint64_t> relayCounts;   // tag -> datagrams of the relay log (under m)
    // The reply to "GWE"; when empty, "GWE" itself is sent.
    std::string pathReply;
    int pathStrays = 0;                            // under m
    // Its own port, so the stray fragments of "GWE" come from somewhere other than the relay.
    kv::UdpSocket stranger;                        // another sender on the relay's host

    // Returns a shared_ptr, so the camera stays alive for the caller even if Stop empties the map
    // meanwhile.
    std::shared_ptr<Cam> Find(const std::string& id) const {
        std::lock_guard<std::mutex> g(m);
        auto it = cams.find(id);
        return it == cams.end() ? nullptr : it->second;
    }
    // A linear search over all cameras, foreign ones included, since those also carry a port.
    std::shared_ptr<Cam> ByPort(uint16_t port) const {
        std::lock_guard<std::mutex> g(m);
        for (auto& [id, c] : cams)
            if (c->port == port) return c;
        return nullptr;
    }
    void RelayLoop();
    void HttpLoop();
    std::string LookupText(const std::string& id, const kv::SockAddr& client) const;
    void CamLoop(const std::shared_ptr<Cam>& c, const std::shared_ptr<const Frames>& frames);
    void OnCamRequest(Cam& c, const std::string& d, const kv::SockAddr& from);
    void SendVideo(Cam& c, const Bytes& d);        // under c.m
    void StreamFrame(Cam& c, const Frames& f, size_t& at);
    void StreamAudio(Cam& c, uint64_t& phase);
};

namespace {
// Both the relay and the cameras sit on loopback, so a request from this exact address is one the
// relay forwarded.
kv::SockAddr RelayAddr(uint16_t port) { return kv::SockAddr{kv::kLoopback, port}; }
}  // namespace

void UdpSim::Impl::SendVideo(Cam& c, const Bytes& d) {
    // Reads the sequence number from bytes 1..4, where Packetize wrote it.
    const int32_t s = [&] {
        int32_t v;
        std::memcpy(&v, d.data() + 1, 4);
        return v;
    }();
    // Recorded before any fault is applied, so a dropped or lost datagram can still be sent again
    // on "RFM".
    c.history[s] = d;
    while (c.history.size() > 2000) c.history.erase(c.history.begin());
    auto& fl = c.faults;
    // Each listed sequence number is dropped once and then removed from the list.
    if (auto it = std::find(fl.dropSeq.begin(), fl.dropSeq.end(), s); it != fl.dropSeq.end()) {
        fl.dropSeq.erase(it);
        return;
    }
    std::uniform_real_distribution<double> pct(0, 100);
    // Loss is decided before duplication, so a lost datagram never goes out twice.
    if (fl.lossPercent > 0 && pct(c.rng) < fl.lossPercent) return;
    const int copies = (fl.duplicatePercent > 0 && pct(c.rng) < fl.duplicatePercent) ? 2 : 1;
    for (int k = 0; k < copies; ++k) {
        // With a window above 1, datagrams (and both copies of a duplicate) are held until the
        // window is full, then shuffled and sent together; a partly filled window waits for later
        // datagrams.
        if (fl.reorderWindow > 1) {
            c.reorder.push_back(d);
            if (static_cast<int>(c.reorder.size()) >= fl.reorderWindow) {
                std::shuffle(c.reorder.begin(), c.reorder.end(), c.rng);
                for (auto& r : c.reorder)
                    for (auto& to : c.clients) c.sock.SendTo(to, r.data(), r.size());
                c.reorder.clear();
            }
            continue;
        }
        for (auto& to : c.clients) c.sock.SendTo(to, d.data(), d.size());
    }
}

// Sends the loop's frame at index at and moves at on; CamLoop calls it with c.m held.
void UdpSim::Impl::StreamFrame(Cam& c, const Frames& f, size_t& at) {
    if (f.data.empty()) return;
    // Searches forward from at, wrapping around the loop; if the loop has no key frame, at stays
    // where it was.
    if (c.forceKey) {
        // Go on at the next key frame of the loop.
        for (size_t i = 0; i < f.data.size(); ++i) {
            const size_t j = (at + i) % f.data.size();
            if (f.key[j]) {
                at = j;
                break;
            }
        }
        c.forceKey = false;
    }
    const Bytes& frame = f.data[at % f.data.size()];
    const bool key = f.key[at % f.data.size()];
    at = (at + 1) % f.data.size();
    // infLength 157 picks mode 2 when headerModeByte is set and 1 otherwise, infLength 8 picks 1,
    // and any other length picks 0, the 29-byte first header; these follow the INF layouts in
    // OnCamRequest.
    const int mode = c.cfg.infLength == 157 ? (c.cfg.headerModeByte ? 2 : 1) : c.cfg.infLength == 8 ? 1 : 0;
    // Milliseconds since streamStart, narrowed to 32 bits.
    const auto stamp = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.streamStart).count());
    // Each frame takes one frame number, while Packetize advances seq once per datagram.
    auto packets = Packetize(frame, mode, c.seq, Bump(c.frameNo), key, stamp, kv::Now());
    // A camera spreads a large frame a little instead of bursting it all at once.
    for (size_t i = 0; i < packets.size(); ++i) {
        SendVideo(c, packets[i]);
        // Pauses 300 µs after every 16 datagrams, with c.m still held: a 40-datagram frame pauses
        // after the 16th and the 32nd.
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ++c.framesSent;
}

void UdpSim::Impl::StreamAudio(Cam& c, uint64_t& phase) {
    Bytes payload;
    if (c.cfg.infLength == 8) {
        payload = AudioBlock(256, phase);
    } else {
        // Six G.729 frames of 10 bytes: fixed bits that decode to some noise.
        payload.assign(60, 0);
        // The pattern shifts by one for each packet as phase grows.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>((i * 37 + phase) & 0xFF);
        ++phase;
    }
    // An audio datagram holds type 1 at byte 0, the audio sequence number at 1..4, a millisecond
    // stamp at 5..8 and the payload length at 9..12, followed by the payload.
    Bytes d(13 + payload.size());
    d[0] = 1;
    Put32(d, 1, Bump(c.audioSeq));
    // A skipped packet is not counted in audioSent.
    if (c.dropAudio > 0) {
        --c.dropAudio;   // lost on the way: its sequence number is used all the same
        return;
    }
    Put32(d, 5, static_cast<int32_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.streamStart).count()));
    Put32(d, 9, static_cast<int32_t>(payload.size()));
    std::memcpy(d.data() + 13, payload.data(), payload.size());
    for (auto& to : c.clients) c.sock.SendTo(to, d.data(), d.size());
    ++c.audioSent;
}

// Handles one request of at least 3 bytes, with c.m held; the first three bytes are the tag and
// the rest is its argument.
void UdpSim::Impl::OnCamRequest(Cam& c, const std::string& d, const kv::SockAddr& from) {
    const bool viaRelay = from == RelayAddr(relayPort);
    // A silent camera ignores everything, logging included, and a relay-only camera ignores direct
    // requests before logging them.
    if (c.silent) return;
    if (c.cfg.relayOnly && !viaRelay) return;
    const std::string tag = d.substr(0, 3);
    // Any request refreshes its sender's liveness, whatever the tag, so any datagram serves as a
    // keep-alive.
    c.heard[(uint64_t(from.ip) << 16) | from.port] = Clock::now();
    // The credentials after "INF" are left out of the log.
    c.log.push_back({tag, tag == "INF" ? std::string() : d.substr(3), viaRelay});
    auto reply = [&](const std::string& r) { c.sock.SendTo(from, r.data(), r.size()); };
    if (tag == "TST") {
        if (c.cfg.answerTst) reply("TST");
    } else if (tag == "INF") {
        if (!c.cfg.answerInf) return;
        const std::string cred = d.substr(3);
        // The password alone when there is no user, otherwise "user;password": user admin with
        // password 1234 expects "INFadmin;1234", and any other text gets the password error.
        const std::string want = c.cfg.user.empty() ? c.cfg.password : c.cfg.user + ";" + c.cfg.password;
        if (cred != want) {
            reply("ERRIDS_ERRTYPE_PWD");
            return;
        }
        // The reply length picks the layout. 125 puts the 40-byte picture header at 3 and the
        // 18-byte sound format at 107. 156 puts the name at 4, the header at 34 and the format at
        // 138. 157 adds a mode byte at 3 and a codec byte at 4, then the name at 5, the header at
        // 35 and the format at 139. 8 holds only a codec flag and 16-bit width and height. Any
        // other length sends "INF" followed by zeros.
        const int len = c.cfg.infLength;
        Bytes r(static_cast<size_t>(len), 0);
        std::memcpy(r.data(), "INF", 3);
        kv::BitmapInfoHeader v;
        v.biWidth = c.cfg.width;
        // A negative height marks top-down rows, as in the DIB convention.
        v.biHeight = c.cfg.topDown ? -c.cfg.height : c.cfg.height;
        v.biCompression = c.cfg.codec == 2 ? kv::FourCC("MJPG") : kv::FourCC("XVID");
        v.biSizeImage = static_cast<uint32_t>(c.cfg.width * c.cfg.height * 3);
        kv::WaveFormatEx a;
        a.wFormatTag = 0x83;   // G.729 as the cameras announce it
        a.nChannels = 1;
        a.nSamplesPerSec = 8000;
        a.nAvgBytesPerSec = 1000;
        a.nBlockAlign = 10;
        a.wBitsPerSample = 1;
        a.cbSize = 0;
        if (!c.cfg.audio) a = kv::WaveFormatEx{}, a.wBitsPerSample = 0, a.nAvgBytesPerSec = 0, a.wFormatTag = 0;
        // At most 30 bytes of the name are copied; a shorter name is followed by the reply's zero
        // fill.
        auto name = [&](size_t at) {
            std::memcpy(r.data() + at, c.cfg.channelName.data(), std::min<size_t>(30, c.cfg.channelName.size()));
        };
        if (len == 125) {
            std::memcpy(r.data() + 3, &v, 40);
            std::memcpy(r.data() + 107, &a, 18);
        } else if (len == 156) {
            name(4);
            std::memcpy(r.data() + 34, &v, 40);
            std::memcpy(r.data() + 138, &a, 18);
        } else if (len == 157) {
            r[3] = static_cast<uint8_t>(c.cfg.headerModeByte);
            r[4] = static_cast<uint8_t>(c.cfg.codec);
            name(5);
            std::memcpy(r.data() + 35, &v, 40);
            std::memcpy(r.data() + 139, &a, 18);
        } else if (len == 8) {
            r[3] = c.cfg.codec == 1 ? 1 : 0;
            const uint16_t w = static_cast<uint16_t>(c.cfg.width), h = static_cast<uint16_t>(c.cfg.height);
            std::memcpy(r.data() + 4, &w, 2);
            std::memcpy(r.data() + 6, &h, 2);
        }
        // Sent to the asker before the reply itself.
        if (c.cfg.oversizeBeforeInf) {
            // Longer than any reply, as a stream datagram of a session the camera still runs.
            const Bytes big(2000, 0x07);
            c.sock.SendTo(from, big.data(), big.size());
        }
        c.sock.SendTo(from, r.data(), r.size());
    } else if (tag == "CMD") {
        reply("CMD");
    } else if (tag == "DAT") {
        if (!c.cfg.answerDat) return;
        // atoi reads the digits after "DAT"; text without a number gives level 0.
        c.level = std::atoi(d.c_str() + 3);
        reply("DAT");
        // A client is added once, and forceKey makes its first frame a key frame; a repeated "DAT"
        // only refreshes liveness.
        if (std::find(c.clients.begin(), c.clients.end(), from) == c.clients.end()) {
            c.clients.push_back(from);
            c.forceKey = true;
        }
    } else if (tag == "QUT") {
        // Stops the stream to this sender; its entry in heard stays.
        c.clients.erase(std::remove(c.clients.begin(), c.clients.end(), from), c.clients.end());
    } else if (tag == "KFM") {
        c.forceKey = true;
    } else if (tag == "RFM") {
        // The argument is sequence numbers separated by ';': "RFM12;15;16" sends datagrams 12, 15
        // and 16 from history to the asker only, bypassing the faults, and skips any number no
        // longer held.
        size_t at = 3;
        while (at < d.size()) {
            const size_t semi = d.find(';', at);
            const std::string n = d.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
            const auto it = c.history.find(std::atoi(n.c_str()));
            if (it != c.history.end()) c.sock.SendTo(from, it->second.data(), it->second.size());
            if (semi == std::string::npos) break;
            at = semi + 1;
        }
    }
}

void UdpSim::Impl::CamLoop(const std::shared_ptr<Cam>& c, const std::shared_ptr<const Frames>& frames) {
    // At 25 fps the gap is 40000 µs, and an fps of 0 or less counts as 1.
    const auto frameGap = std::chrono::microseconds(1000000 / std::max(1, c->cfg.fps));
    const auto audioGap = std::chrono::milliseconds(c->cfg.infLength == 8 ? 46 : 60);
    auto nextFrame = Clock::now(), nextAudio = Clock::now();
    size_t at = 0;
    uint64_t phase = 0;
    std::vector<char> buf(65536);
    while (!c->stop.load()) {
        const auto now = Clock::now();
        const auto due = std::min(nextFrame, nextAudio);
        // The time until the next frame or audio packet is due, rounded up by 1 ms; the receive
        // below is capped at 20 ms, which bounds each wait before stop is checked again.
        const int wait = now >= due ? 0 : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) + 1;
        kv::SockAddr from;
        const long n = c->sock.RecvFrom(buf.data(), buf.size(), from, std::min(wait, 20));
        std::lock_guard<std::mutex> g(c->m);
        // Shorter datagrams, and a receive that timed out, handle no request.
        if (n >= 3) OnCamRequest(*c, std::string(buf.data(), static_cast<size_t>(n)), from);
        if (Clock::now() >= nextFrame) {
            // Clients that stopped sending keep-alives are forgotten, as a camera does.
            const auto limit = std::chrono::milliseconds(c->cfg.livenessMs);
            c->clients.erase(std::remove_if(c->clients.begin(), c->clients.end(),
                                            [&](const kv::SockAddr& a) {
                                                auto it = c->heard.find((uint64_t(a.ip) << 16) | a.port);
                                                return it == c->heard.end() || Clock::now() - it->second > limit;
                                            }),
                             c->clients.end());
            // The schedule moves by a fixed gap, which keeps an even rate; once it falls more than
            // a second behind, it restarts from now instead of sending a burst to catch up.
            nextFrame += frameGap;
            if (Clock::now() > nextFrame + std::chrono::seconds(1)) nextFrame = Clock::now();
            // With no frames, because encoding failed, the camera still answers requests but sends
            // no video.
            if (!c->clients.empty() && !c->silent && frames) StreamFrame(*c, *frames, at);
        }
        if (Clock::now() >= nextAudio) {
            nextAudio += audioGap;
            if (Clock::now() > nextAudio + std::chrono::seconds(1)) nextAudio = Clock::now();
            if (!c->clients.empty() && !c->silent && c->cfg.audio) StreamAudio(*c, phase);
        }
    }
}

std::string UdpSim::Impl::LookupText(const std::string& id, const kv::SockAddr& from) const {
    auto c = Find(id);
    if (!c) return "ERRIDS_NOREMOTEDEV";
    const bool relayOnly = c->cfg.relayOnly;
    const std::string port = std::to_string(c->port);
    return "GES" + id + "\x05" + from.IpText() + "\x05" + std::to_string(from.port) + "\x05" + "127.0.0.1" + "\x05" +
           (relayOnly ? std::string() : std::string("127.0.0.1")) + "\x05" + "8168" + "\x05" + (relayOnly ? "4" : "1") +
           "\x05" + "0" + "\x05" + c->cfg.model + "\x05" + std::to_string(c->cfg.channel) + "\x06" +
           c->cfg.channelName + "\x06" + port + "\x06" + port;
}

void UdpSim::Impl::HttpLoop() {
    while (!stop.load()) {
        kv::SockAddr peer;
        // Serves one connection at a time; the 50 ms accept timeout lets the loop see stop.
        kv::TcpSocket s = http.Accept(50, &peer);
        if (!s.IsOpen()) continue;
        std::string req;
        char buf[2048];
        // Reads until the blank line after the headers, at least 8192 bytes, or a receive that
        // fails or waits 2 s.
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
            const long n = s.Recv(buf, sizeof buf, 2000);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        // "GET /api/getdevinfo.asp?id=ID&ver=N HTTP/1.1"
        std::string body = "ERRIDS_SERVER_NOID";
        int status = 200;
        const std::string prefix = "GET /api/getdevinfo.asp?id=";
        const std::string account = "GET /api/getremote2.asp?id=";
        {
            std::lock_guard<std::mutex> g(m);
            // The first line of every request is logged, whether or not it matches a path.
            httpLog.push_back(req.substr(0, req.find("\r\n")));
        }
        // rfind with position 0 tests for a prefix; the id ends at the first '&' or space, or at
        // the end of the text when there is neither, and an unknown id answers "0".
        if (req.rfind(account, 0) == 0) {
            const size_t end = req.find_first_of("& ", account.size());
            std::lock_guard<std::mutex> g(m);
            auto it = remoteAccounts.find(req.substr(account.size(), end - account.size()));
            body = it == remoteAccounts.end() ? "0" : it->second;
        } else if (req.rfind(prefix, 0) == 0) {
            const size_t end = req.find_first_of("& ", prefix.size());
            body = LookupText(req.substr(prefix.size(), end - prefix.size()), peer);
            // Any lookup error is reported as ERRIDS_SERVER_NOID.
            if (body.rfind("ERR", 0) == 0) body = "ERRIDS_SERVER_NOID";
        } else {
            status = 404;
            body = "not found";
        }
        s.SendAll("HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                  "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
        s.Close();
    }
}

void UdpSim::Impl::RelayLoop() {
    std::vector<char> buf(65536);
    while (!stop.load()) {
        kv::SockAddr from;
        const long n = relay.RecvFrom(buf.data(), buf.size(), from, 20);
        // A timeout or error goes round again; an empty datagram falls through to the length check
        // below.
        if (n < 0) continue;
        const std::string d(buf.data(), static_cast<size_t>(n));
        // From a camera: raw back to the client that last asked through the relay.
        if (from.ip == kv::kLoopback && ByPort(from.port)) {
            kv::SockAddr to;
            {
                std::lock_guard<std::mutex> g(m);
                auto it = lastClient.find(from.port);
                if (it == lastClient.end()) continue;
                to = it->second;
            }
            relay.SendTo(to, d.data(), d.size());
            continue;
        }
        if (n < 3) continue;
        const std::string tag = d.substr(0, 3);
        {
            std::lock_guard<std::mutex> g(m);
            // Only client traffic is logged and counted, not what cameras send back.
            relayLog.push_back(tag);
            ++relayCounts[tag];
        }
        if (tag == "GES") {
            const std::string body = d.substr(3);
            // The id is the text before the first 0x05, and the asker's own address goes into the
            // reply.
            const std::string r = LookupText(body.substr(0, body.find('\x05')), from);
            relay.SendTo(from, r.data(), r.size());
        } else if (tag == "CVU") {
            const std::string body = d.substr(3);
            // A port number follows the 0x05 as text; the camera answers "CVT" from its own
            // socket, not through the relay, unless it is relay-only or silent.
            const size_t sep = body.find('\x05');
            if (sep == std::string::npos) continue;
            auto c = ByPort(static_cast<uint16_t>(std::atoi(body.c_str() + sep + 1)));
            if (!c) continue;
            std::lock_guard<std::mutex> g(c->m);
            if (!c->cfg.relayOnly && !c->silent) c->sock.SendTo(from, "CVT", 3);
        } else if (tag == "REQ") {
            // Bytes 7..8 hold the camera's port in host order, and bytes 9 onward are the request
            // passed on; the length check leaves at least 3 bytes, enough for a tag. The camera
            // sees it come from the relay's address.
            if (n < 12) continue;
            uint16_t port;
            std::memcpy(&port, buf.data() + 7, 2);
            if (!ByPort(port)) continue;
            {
                std::lock_guard<std::mutex> g(m);
                lastClient[port] = from;
            }
            relay.SendTo(kv::SockAddr{kv::kLoopback, port}, buf.data() + 9, static_cast<size_t>(n - 9));
        } else if (tag == "GWE") {
            std::string r;
            int strays;
            {
                std::lock_guard<std::mutex> g(m);
                r = pathReply.empty() ? std::string("GWE") : pathReply;
                strays = pathStrays;
            }
            // As a camera still streaming to the asker's port for an earlier session would.
            const Bytes fragment(1017, 0);
            // The stray fragments are sent from the stranger's socket before the relay's reply.
            for (int i = 0; i < strays; ++i) stranger.SendTo(from, fragment.data(), fragment.size());
            relay.SendTo(from, r.data(), r.size());
        }
    }
}

// ---------------------------------------------------------------------------------------------

UdpSim::UdpSim() : impl_(std::make_unique<Impl>()) {}
UdpSim::~UdpSim() { Stop(); }

bool UdpSim::Start(std::string* error) {
    // The relay and the stranger are bound and the HTTP port is listening before either thread
    // starts; each failure returns false with a message.
    if (!impl_->relay.Bind(kv::kLoopback, 0)) {
        if (error) *error = "cannot bind the relay socket";
        return false;
    }
    impl_->relayPort = impl_->relay.Port();
    // A relayed camera's whole picture passes here in one burst of fragments, with the client's
    // acknowledgements: room for a large picture, as a relay server has.
    int rcv = 8 * 1024 * 1024;
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN, so on failure the plain SO_RCVBUF is tried, which the
    // kernel may cap; neither result is checked further.
    if (setsockopt(impl_->relay.Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0)
        setsockopt(impl_->relay.Fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    if (!impl_->stranger.Bind(kv::kLoopback, 0)) {
        if (error) *error = "cannot bind the stranger's socket";
        return false;
    }
    if (!impl_->http.Listen(kv::kLoopback, 0)) {
        if (error) *error = "cannot listen for the ID service";
        return false;
    }
    impl_->httpPort = impl_->http.Port();
    impl_->relayThread = std::thread([this] { impl_->RelayLoop(); });
    impl_->httpThread = std::thread([this] { impl_->HttpLoop(); });
    return true;
}

void UdpSim::Stop() {
    // The relay and HTTP threads are joined first. The cameras are then moved out of the map under
    // m and stopped outside it, so Find returns nothing afterwards and a second call has nothing
    // left to join.
    impl_->stop = true;
    if (impl_->relayThread.joinable()) impl_->relayThread.join();
    if (impl_->httpThread.joinable()) impl_->httpThread.join();
    std::map<std::string, std::shared_ptr<Cam>> cams;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        cams.swap(impl_->cams);
    }
    for (auto& [id, c] : cams) {
        c->stop = true;
        // Foreign cameras have no thread, so joinable is false for them.
        if (c->thread.joinable()) c->thread.join();
    }
}

uint16_t UdpSim::RelayPort() const { return impl_->relayPort; }
uint16_t UdpSim::HttpPort() const { return impl_->httpPort; }

// Sets the body that "getremote2" returns for this id, replacing any earlier one.
void UdpSim::SetRemoteAccount(const std::string& id, const std::string& reply) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->remoteAccounts[id] = reply;
}

std::vector<std::string> UdpSim::HttpLog() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->httpLog;
}

bool UdpSim::AddCamera(const UdpCameraConfig& config) {
    auto c = std::make_shared<Cam>();
    c->cfg = config;
    c->seq = config.firstSeq;
    c->frameNo = config.firstFrame;
    c->rng.seed(config.seed);
    // The pictures are made before the camera is there: it answers a login from the moment it is
    // added, however long a new picture size takes to encode on a busy machine.
    std::shared_ptr<const Frames> frames = config.codec == 1
                                               ? Mpeg4Loop(config.width, config.height, config.gop, config.scene)
                                               : MjpegLoop(config.width, config.height);
    // A duplicate id is refused only after the pictures are encoded and the socket is bound; a
    // null frames pointer still adds the camera.
    if (!c->sock.Bind(kv::kLoopback, 0)) return false;
    c->port = c->sock.Port();
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (impl_->cams.count(config.id)) return false;
        impl_->cams[config.id] = c;
    }
    // The thread holds its own shared_ptr to the camera, so the Cam lives until its loop ends.
    c->thread = std::thread([this, c, frames] { impl_->CamLoop(c, frames); });
    return true;
}

// Registers an id and port for lookups and relay routing only; every other setting keeps its
// default.
bool UdpSim::AddForeignCamera(const std::string& id, const std::string& model, uint16_t port, bool relayOnly) {
    auto c = std::make_shared<Cam>();
    c->cfg.id = id;
    c->cfg.model = model;
    c->cfg.relayOnly = relayOnly;
    c->port = port;   // no socket or thread of its own: the other module answers
    std::lock_guard<std::mutex> g(impl_->m);
    if (impl_->cams.count(id)) return false;
    impl_->cams[id] = c;
    return true;
}

// 0 stands for an unknown id.
uint16_t UdpSim::CameraPort(const std::string& id) const {
    auto c = impl_->Find(id);
    return c ? c->port : 0;
}

// Finds the camera, returns false when the id is unknown, and holds the camera's lock for the rest
// of the calling function.
#define KV_WITH_CAM(id)               \
    auto c = impl_->Find(id);         \
    if (!c) return false;             \
    std::lock_guard<std::mutex> g(c->m);

bool UdpSim::SetFaults(const std::string& id, const UdpFaults& faults) {
    KV_WITH_CAM(id)
    c->faults = faults;
    return true;
}
bool UdpSim::SetPassword(const std::string& id, const std::string& password) {
    KV_WITH_CAM(id)
    c->cfg.password = password;
    return true;
}
bool UdpSim::SetRelayOnly(const std::string& id, bool on) {
    KV_WITH_CAM(id)
    c->cfg.relayOnly = on;
    return true;
}
bool UdpSim::SetSilent(const std::string& id, bool on) {
    KV_WITH_CAM(id)
    c->silent = on;
    return true;
}
bool UdpSim::Restart(const std::string& id) {
    // Forgets clients, liveness, history and held datagrams, and restarts all three counters at 1
    // rather than at the config's first values; faults, the request log, dropAudio and framesSent
    // are kept.
    KV_WITH_CAM(id)
    c->clients.clear();
    c->heard.clear();
    c->history.clear();
    c->reorder.clear();
    c->seq = c->frameNo = c->audioSeq = 1;
    c->streamStart = Clock::now();
    c->forceKey = true;
    return true;
}
bool UdpSim::DropAudio(const std::string& id, int count, uint64_t* sentBefore) {
    KV_WITH_CAM(id)
    c->dropAudio = count;
    if (sentBefore) *sentBefore = c->audioSent;
    return true;
}

bool UdpSim::Alarm(const std::string& id, bool start) {
    // A type-2 datagram followed by the four bytes "ALMS" to start or "ALME" to end.
    return SendRaw(id, start ? Bytes{2, 'A', 'L', 'M', 'S'} : Bytes{2, 'A', 'L', 'M', 'E'});
}
bool UdpSim::SendEnd(const std::string& id) { return SendRaw(id, Bytes{2, 'E', 'N', 'D'}); }
// Goes straight to the current clients, past the faults and history; returns false when there is
// no client, in which case nothing is sent.
bool UdpSim::SendRaw(const std::string& id, const Bytes& datagram) {
    KV_WITH_CAM(id)
    for (auto& to : c->clients) c->sock.SendTo(to, datagram.data(), datagram.size());
    return !c->clients.empty();
}
#undef KV_WITH_CAM

void UdpSim::SetPathReply(const std::string& text) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->pathReply = text;
}
void UdpSim::SetPathStrays(int count) {
    std::lock_guard<std::mutex> g(impl_->m);
    // A negative count is treated as 0.
    impl_->pathStrays = std::max(0, count);
}

std::vector<UdpRequestLog> UdpSim::Requests(const std::string& id) const {
    auto c = impl_->Find(id);
    if (!c) return {};
    std::lock_guard<std::mutex> g(c->m);
    // A copy of the log, taken under the camera's lock.
    return c->log;
}
std::vector<std::string> UdpSim::RelayLog() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->relayLog;
}
uint64_t UdpSim::RelayCount(const std::string& tag) const {
    std::lock_guard<std::mutex> g(impl_->m);
    const auto it = impl_->relayCounts.find(tag);
    // 0 for a tag never seen.
    return it == impl_->relayCounts.end() ? 0 : it->second;
}
int UdpSim::Clients(const std::string& id) const {
    auto c = impl_->Find(id);
    if (!c) return 0;
    std::lock_guard<std::mutex> g(c->m);
    return static_cast<int>(c->clients.size());
}
uint64_t UdpSim::VideoFramesSent(const std::string& id) const {
    auto c = impl_->Find(id);
    if (!c) return 0;
    std::lock_guard<std::mutex> g(c->m);
    return c->framesSent;
}
int UdpSim::LastLevel(const std::string& id) const {
    auto c = impl_->Find(id);
    // -1 for an unknown camera, so it differs from a level of 0.
    if (!c) return -1;
    std::lock_guard<std::mutex> g(c->m);
    return c->level;
}

}  // namespace camsim
