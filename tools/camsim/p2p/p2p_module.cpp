/*
 * Runs the simulated camera's P2P protocol on accepted sockets, picking by the first byte either a
 * one-shot plaintext directory lookup or a TLS-PSK camera login. On the camera path, FindSession
 * picks the PSK from the login identity during the handshake. The camera then waits for HELLO and
 * answers WELCOME after checking the online flag and the session limit. Accepted logins are handed
 * to a Session whose Run loop reads frames, drains commands posted from other threads, and paces
 * video, audio and SD playback by monotonic deadlines. Camera state is shared under cam->mutex,
 * while posted commands go through cmdMutex_ and waker_. Encoded loops are made on async threads
 * so the session thread never blocks on an encoder.
 */
#include "p2p_module.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <tuple>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/rand.h>

#include "dev_api.h"

namespace camsim {

using namespace kv::p2p;

namespace {

// A directory client gets this long to deliver its lookup, and a fresh span of the same length to
// take the reply.
constexpr int kDirTimeoutMs = 3000;
// One deadline covers both the TLS handshake and the wait for HELLO in ServeCamera.
constexpr int kHandshakeMs = 10000;
// 8 MiB of queued output, above which video, audio and PONG answers are dropped rather than
// queued.
constexpr size_t kMaxQueuedBytes = 8u << 20;
// Playback stops feeding packets once 1 MiB is queued and resumes on a later tick.
constexpr size_t kPlaybackHighWater = 1u << 20;

// Wall-clock milliseconds, used only for the seconds written into live frame headers; all pacing
// uses MonotonicMs.
int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool AcceptsP2P(uint8_t b) { return b == kMagic0 || b == kTlsHandshakeByte; }

// ---- directory ------------------------------------------------------------------------------

void ServeDirectory(SimCore& core, int fd) {
    // Closes the socket on every return path, including a reply that fails to send.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // Only kLookup frames are accepted; anything else makes the reader fail and the connection end
    // without a reply.
    FrameReader reader({kLookup});
    TimePoint deadline = SteadyClock::now() + std::chrono::milliseconds(kDirTimeoutMs);
    Frame f;
    while (!reader.Next(f)) {
        if (reader.Failed()) return;
        if (WaitFd(fd, POLLIN, deadline, &core.stopWaker) != Wait::Ready) return;
        uint8_t buf[128];
        // Reads at most what the reader still wants, so no byte past the lookup frame is taken
        // from the socket.
        ssize_t n = recv(fd, buf, std::min(sizeof buf, reader.Wanted()), 0);
        if (n <= 0) return;
        core.Capture(buf, static_cast<size_t>(n));
        reader.Feed(buf, static_cast<size_t>(n));
    }
    std::string id;
    // A malformed lookup gets no reply at all; an unknown id still gets kLookupUnknown.
    if (!ParseLookup(f.body.data(), f.body.size(), id)) return;
    LookupReply reply;
    reply.status = kLookupUnknown;
    if (auto cam = core.FindCamera(id)) {
        std::lock_guard<std::mutex> lock(cam->mutex);
        if (!cam->cfg.online) {
            reply.status = kLookupOffline;
        } else {
            reply.status = kLookupOnline;
            reply.mode = cam->cfg.relay ? 1 : 0;
            // A camera with no address host of its own is reported at the simulator's own host and
            // port.
            reply.host = cam->addressHost.empty() ? core.host : cam->addressHost;
            reply.port = cam->addressHost.empty() ? core.port : cam->addressPort;
        }
    }
    std::vector<uint8_t> out = EncodeLookupReply(reply);
    SendAllPlain(fd, out.data(), out.size(), SteadyClock::now() + std::chrono::milliseconds(kDirTimeoutMs),
                 &core.stopWaker);
}

// ---- TLS login --------------------------------------------------------------------------------

struct LoginData {
    SimCore* core = nullptr;
    std::shared_ptr<Camera> camera;
};

int FindSession(SSL* ssl, const unsigned char* identity, size_t len, SSL_SESSION** sess) {
    // The app data is the LoginData that ServeCamera sets for the handshake only; after it is
    // cleared, every lookup fails.
    auto* d = static_cast<LoginData*>(SSL_get_app_data(ssl));
    *sess = nullptr;
    if (!d) return 0;
    // The identity is split at the first colon, e.g. "cam7:admin" looks up camera "cam7" and
    // passes "admin" to LoginKey.
    std::string ident(reinterpret_cast<const char*>(identity), len);
    size_t colon = ident.find(':');
    PskKey key{};
    bool known = false;
    if (colon != std::string::npos) {
        if (auto cam = d->core->FindCamera(ident.substr(0, colon))) {
            known = cam->LoginKey(ident.substr(colon + 1), key, d->core->derivations);
            if (known) d->camera = cam;
        }
    }
    // An unknown camera or user fails exactly like a wrong password.
    if (!known) RAND_bytes(key.data(), static_cast<int>(key.size()));
    *sess = MakePskSession(ssl, key);
    // Returns 0 only when MakePskSession yields no session; an unknown identity still returns 1
    // with a random key.
    return *sess ? 1 : 0;
}

// After each successful read, passes the bytes actually read (*processed) to Capture; returning
// ret unchanged leaves the read's result as it was.
long CaptureCallback(BIO* bio, int oper, const char* argp, size_t, int, long, int ret, size_t* processed) {
    if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed && argp) {
        auto* core = reinterpret_cast<SimCore*>(BIO_get_callback_arg(bio));
        if (core) core->Capture(reinterpret_cast<const uint8_t*>(argp), *processed);
    }
    return ret;
}

// Makes the server context once and reuses it for every connection; false means the module cannot
// serve TLS logins.
bool Prepare(SimCore& core) {
    if (!core.serverCtx) core.serverCtx = NewServerContext(FindSession);
    return core.serverCtx != nullptr;
}

// ---- camera session -----------------------------------------------------------------------

class Session : public SessionLink, public std::enable_shared_from_this<Session> {
public:
    Session(SimCore& core, std::shared_ptr<Camera> cam) : core_(core), cam_(std::move(cam)) {}

    // Called from other threads: the command is queued under cmdMutex_ and the waker makes Run's
    // poll return, so the command runs on the session thread.
    void Post(Cmd cmd, int arg, OutMessage msg) override {
        {
            std::lock_guard<std::mutex> lock(cmdMutex_);
            cmds_.push_back({cmd, arg, std::move(msg)});
        }
        waker_.Wake();
    }

    void Run(Channel& ch);

private:
    struct Command {
        Cmd cmd;
        int arg;
        OutMessage msg;
    };
    enum class Step { Go, End };

    Step HandleFrame(Channel& ch, Frame& f, int64_t now);
    Step RunCommands(Channel& ch);
    void SendMessage(Channel& ch, const OutMessage& m);
    void SendAv(Channel& ch, uint8_t channel, const TDevFrameHead& head, const uint8_t* payload, size_t len);
    void VideoTick(Channel& ch);
    void AudioTick(Channel& ch);
    void PlaybackTick(Channel& ch, int64_t now);
    void StartPlayback(const std::string& name, int32_t pos, int64_t now);
    TDevFrameHead Head(uint8_t type, uint32_t frameNo, uint32_t len, uint8_t marker, uint8_t size, uint32_t time);
    bool Stalled();

    // What a stream's loop is made for; a newer shape makes an order of another shape stale.
    struct LoopShape {
        uint64_t version;
        VideoCodec codec;
        uint8_t marker, code;
        int w, h, gop;
        PictureKind picture;
        // Version is part of the tie, so a newer sizeVersion makes an otherwise identical shape
        // unequal.
        auto Tie() const { return std::tie(version, codec, marker, code, w, h, gop, picture); }
        bool operator==(const LoopShape& o) const { return Tie() == o.Tie(); }
    };
    // Pairs the shape a loop was ordered for with the future that yields it.
    struct LoopOrder {
        LoopShape shape;
        std::future<std::shared_ptr<const MediaLoop>> loop;
    };
    std::shared_ptr<const MediaLoop> MadeLoop(const LoopShape& want, int delayMs);

    SimCore& core_;
    std::shared_ptr<Camera> cam_;
    Waker waker_;
    std::mutex cmdMutex_;
    std::deque<Command> cmds_;

    bool video_ = false, audio_ = false, talk_ = false;
    int stream_ = 0;                 // 0 main stream, 1 sub stream
    // Advanced for every live video tick that has a loop, sent or not; audio frames reuse the
    // current value.
    uint32_t frameNo_ = 0;
    // Index into loop_->frames, always taken modulo the frame count.
    size_t pos_ = 0;
    std::shared_ptr<const MediaLoop> loop_;
    // Taken from the loop in use and written into every live video and audio header.
    uint8_t marker_ = 0x80, sizeCode_ = 0;
    VideoCodec codec_ = VideoCodec::H264;
    // The camera's sizeVersion that loop_ was made for; a mismatch is what triggers a loop switch.
    uint64_t sizeVersion_ = 0;
    std::optional<LoopOrder> order_;       // the loop being made, off this thread
    std::optional<LoopShape> failed_;      // a shape no loop can be made for
    int fps_ = 25;
    // Monotonic ms at which the next video or audio frame is due.
    int64_t nextVideo_ = 0, nextAudio_ = 0;
    uint64_t audioPhase_ = 0;

    // Playback state: the packet list is walked by pbIndex_ and each packet is sent against
    // pbLoop_'s frames.
    bool playing_ = false;
    std::vector<SdPacket> pbPackets_;
    size_t pbIndex_ = 0;
    int64_t pbStartMs_ = 0;     // monotonic ms of the first packet
    int64_t pbFirstTime_ = 0;   // that packet's time in the file
    int64_t pbFileStart_ = 0;
    std::shared_ptr<const MediaLoop> pbLoop_;
    uint8_t pbMarker_ = 0x80, pbSize_ = 0, pbAudioType_ = DEV_FRAME_ADPCM;

    // Zero when no match record is due; otherwise the monotonic ms at which a Match command is
    // posted.
    int64_t matchAt_ = 0;
};

bool Session::Stalled() {
    std::lock_guard<std::mutex> lock(cam_->mutex);
    return cam_->stalled;
}

TDevFrameHead Session::Head(uint8_t type, uint32_t frameNo, uint32_t len, uint8_t marker, uint8_t size, uint32_t time) {
    TDevFrameHead h;
    std::memset(&h, 0, sizeof h);
    // The test option puts a fixed pattern in reserved0; every other unset field stays zero.
    if (core_.options.testHeaderFill) h.reserved0 = 0xA5A5A5A5u;
    h.frameType = type;
    h.time = time;
    h.frameNo = frameNo;
    h.payloadLen = len;
    h.codecMarker = marker;
    h.sizeCode = size;
    return h;
}

void Session::SendMessage(Channel& ch, const OutMessage& m) {
    // A message body is the 4-byte type followed by the payload.
    std::vector<uint8_t> body(4 + m.payload.size());
    PutI32(body, 0, m.type);
    if (!m.payload.empty()) std::memcpy(body.data() + 4, m.payload.data(), m.payload.size());
    ch.Queue(MakeFrame(kMsg, body));
}

void Session::SendAv(Channel& ch, uint8_t channel, const TDevFrameHead& head, const uint8_t* payload, size_t len) {
    // The first kAvPrefix bytes are zero except the channel byte; e.g. a 1000-byte payload makes a
    // body of kAvPrefix + sizeof head + 1000 bytes.
    std::vector<uint8_t> body(kAvPrefix + sizeof head + len, 0);
    body[0] = channel;
    std::memcpy(body.data() + kAvPrefix, &head, sizeof head);
    if (len) std::memcpy(body.data() + kAvPrefix + sizeof head, payload, len);
    ch.Queue(MakeFrame(kAv, body));
}

// A loop takes a while to encode (seconds for a large picture on a slow machine). It is made on a
// thread of its own, so this one goes on reading, answering PINGs and sending what it has: a
// camera whose encoder is slow to start is slow, not silent. Until the loop is made the stream
// goes on with the old one, or sends nothing and uses up no frame number. A loop already made is
// taken at once, so a size change lands on the key frame it waited for.
std::shared_ptr<const MediaLoop> Session::MadeLoop(const LoopShape& want, int delayMs) {
    // A shape that already failed is not ordered again until the wanted shape changes.
    if (failed_ && *failed_ == want) return nullptr;
    // Only with no encode delay and nothing on order is an already made loop taken at once through
    // ReadyLoop.
    if (delayMs <= 0 && !order_)
        if (auto ready = ReadyLoop(want.codec, want.w, want.h, want.gop, want.picture)) return ready;
    // An order for another shape is dropped only once it has finished; while it is still running
    // no new order starts, so the new shape waits for it.
    if (order_ && !(order_->shape == want) &&
        order_->loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        order_.reset();   // made for a shape no longer wanted
    if (!order_) {
        SimCore* core = &core_;
        // The thread holds the core pointer and its own copy of the shape; a stop during the
        // delay, or any wait result other than Timeout, yields a null loop.
        order_ = LoopOrder{want, std::async(std::launch::async, [core, want, delayMs] {
                               if (delayMs > 0 &&
                                   WaitFd(core->stopWaker.Fd(), POLLIN,
                                          SteadyClock::now() + std::chrono::milliseconds(delayMs),
                                          nullptr) != Wait::Timeout)
                                   return std::shared_ptr<const MediaLoop>();
                               return GetLoop(want.codec, want.w, want.h, want.gop, want.picture);
                           })};
    }
    // wait_for with zero never blocks; nothing is returned until the order for exactly this shape
    // is done.
    if (!(order_->shape == want) || order_->loop.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return nullptr;
    std::shared_ptr<const MediaLoop> loop = order_->loop.get();
    order_.reset();
    // Marking the shape failed stops a fresh order from being placed on every tick.
    if (!loop || loop->frames.empty()) {
        failed_ = want;
        return nullptr;
    }
    return loop;
}

void Session::VideoTick(Channel& ch) {
    bool send = true, switchLoop = false, atP = false;
    // Only the codec, marker and code are meaningful unless a switch fills in the rest.
    LoopShape want{0, codec_, marker_, sizeCode_, 0, 0, 25, PictureKind::Scene};
    int encodeDelay = 0;
    {
        std::lock_guard<std::mutex> lock(cam_->mutex);
        if (cam_->paused || cam_->stalled) return;
        encodeDelay = cam_->cfg.encodeDelayMs;
        // Up to 100 a second: the fastest any family of the program is asked for.
        fps_ = std::clamp(cam_->cfg.fps, 1, 100);
        bool changed = cam_->sizeVersion != sizeVersion_;
        // With no loop, a switch is always wanted; after a size change, the old loop runs on until
        // its current frame is a key frame, unless pendingAtP asks for the change at once.
        if (!loop_ || (changed && (cam_->pendingAtP || loop_->frames[pos_ % loop_->frames.size()].key))) {
            switchLoop = true;
            // True only when an existing loop is replaced at once because of pendingAtP.
            atP = loop_ && changed && cam_->pendingAtP;
            want.version = cam_->sizeVersion;
            want.codec = cam_->codec();
            want.marker = cam_->cfg.marker;
            cam_->StreamShape(stream_, want.code, want.w, want.h);
            want.gop = cam_->cfg.gop;
            want.picture = PictureKindOf(cam_->cfg.picture.c_str());
        }
        if (cam_->gapPending > 0 && loop_) {   // a hole needs a stream to be in
            --cam_->gapPending;
            send = false;
        }
    }
    if (switchLoop) {
        // Never under the camera's lock, and never on this thread.
        if (auto loop = MadeLoop(want, encodeDelay)) {
            loop_ = loop;
            sizeVersion_ = want.version;
            codec_ = want.codec;
            marker_ = want.marker;
            sizeCode_ = want.code;
            // A switch at a P frame starts the new loop after frame 0, if it has more than one
            // frame.
            pos_ = atP && loop_->frames.size() > 1 ? 1 : 0;
        }
    }
    std::shared_ptr<const MediaLoop> loop = loop_;
    // While the first loop is still on order, nothing is sent and no frame number is used.
    if (!loop || loop->frames.empty()) return;
    const EncodedFrame& fr = loop->frames[pos_ % loop->frames.size()];
    ++pos_;
    ++frameNo_;
    if (!send) return;   // the number is used up: a hole the client must notice
    // The frame limit scales with the rate, e.g. 25 fps allows up to 82 queued frames.
    if (ch.QueuedBytes() + fr.data.size() > kMaxQueuedBytes || ch.QueuedFrames() > static_cast<size_t>(2 * fps_ + 32))
        return;          // slow consumer: drop video, numbers still advance
    uint8_t type = codec_ == VideoCodec::Mjpeg ? DEV_FRAME_MJPEG : (fr.key ? DEV_FRAME_H264_I : DEV_FRAME_H264_P);
    TDevFrameHead head = Head(type, frameNo_, static_cast<uint32_t>(fr.data.size()), marker_, sizeCode_,
                           static_cast<uint32_t>(WallMs() / 1000));
    SendAv(ch, kChanVideo, head, fr.data.data(), fr.data.size());
    cam_->framesSent++;
}

void Session::AudioTick(Channel& ch) {
    int bytes;
    {
        std::lock_guard<std::mutex> lock(cam_->mutex);
        if (cam_->paused || cam_->stalled || !cam_->cfg.audio) return;
        // The block size comes from the camera, clamped to 1..65536 bytes.
        bytes = std::clamp(cam_->audioBlock, 1, 65536);
    }
    // Audio has no number of its own, so a dropped block leaves no hole.
    if (ch.QueuedBytes() > kMaxQueuedBytes) return;
    std::vector<uint8_t> block = AudioBlock(bytes, audioPhase_);
    TDevFrameHead h = Head(DEV_FRAME_ADPCM, frameNo_, static_cast<uint32_t>(block.size()), marker_, sizeCode_,
                           static_cast<uint32_t>(WallMs() / 1000));
    SendAv(ch, kChanAudio, h, block.data(), block.size());
}

void Session::StartPlayback(const std::string& name, int32_t pos, int64_t now) {
    // Cleared first, so any early return leaves playback stopped.
    playing_ = false;
    std::lock_guard<std::mutex> lock(cam_->mutex);
    SdFile* f = cam_->FindSd(name);
    if (!f) return;
    pbLoop_ = cam_->CurrentLoop();   // already made: the list answer sized the files with it
    if (!pbLoop_ || pbLoop_->frames.empty()) return;
    pbPackets_ = cam_->SdPackets(*f);
    pbFileStart_ = f->start;
    pbMarker_ = cam_->cfg.marker;
    pbSize_ = cam_->cfg.sizeCode;
    pbAudioType_ = cam_->cfg.sdAudioType;
    // From the first I frame at or after the byte position.
    int64_t offset = 0;
    size_t start = pbPackets_.size();
    for (size_t i = 0; i < pbPackets_.size(); ++i) {
        const SdPacket& p = pbPackets_[i];
        size_t len = p.video ? pbLoop_->frames[p.loopIndex % pbLoop_->frames.size()].data.size() : 256;
        if (p.video && offset >= pos && pbLoop_->frames[p.loopIndex % pbLoop_->frames.size()].key) {
            start = i;
            break;
        }
        offset += static_cast<int64_t>(32 + len);
    }
    // No key frame at or after the position means nothing plays.
    if (start >= pbPackets_.size()) return;
    pbIndex_ = start;
    // These two anchor file time to monotonic time for PlaybackTick's pacing.
    pbStartMs_ = now;
    pbFirstTime_ = pbPackets_[start].timeMs;
    playing_ = true;
}

void Session::PlaybackTick(Channel& ch, int64_t now) {
    // Sends every packet whose file time is due. E.g. with pbFirstTime_ 5000 started at now
    // 100000, a packet at 5400 goes out once now reaches 100400.
    while (playing_ && pbIndex_ < pbPackets_.size() && ch.QueuedBytes() < kPlaybackHighWater) {
        const SdPacket& p = pbPackets_[pbIndex_];
        if (p.timeMs - pbFirstTime_ > now - pbStartMs_) return;
        // Header time is the file's start plus the packet's offset in whole seconds.
        uint32_t t = static_cast<uint32_t>(pbFileStart_ + p.timeMs / 1000);
        if (p.video) {
            const EncodedFrame& fr = pbLoop_->frames[p.loopIndex % pbLoop_->frames.size()];
            uint8_t type = pbLoop_->codec == VideoCodec::Mjpeg ? DEV_FRAME_MJPEG
                                                               : (fr.key ? DEV_FRAME_H264_I : DEV_FRAME_H264_P);
            SendAv(ch, kChanPlayback, Head(type, p.frameNo, static_cast<uint32_t>(fr.data.size()), pbMarker_, pbSize_, t),
                   fr.data.data(), fr.data.size());
        } else {
            // The audio phase is the packet's millisecond time times 8.
            uint64_t phase = static_cast<uint64_t>(p.timeMs) * 8;
            std::vector<uint8_t> block = AudioBlock(256, phase);
            // Playback audio blocks always carry frame number 0 and a 256-byte length.
            SendAv(ch, kChanPlayback, Head(pbAudioType_, 0, 256, pbMarker_, pbSize_, t), block.data(), block.size());
        }
        ++pbIndex_;
    }
    // Running off the end of the packet list ends playback; a queue-limited exit leaves it
    // playing.
    if (playing_ && pbIndex_ >= pbPackets_.size()) playing_ = false;   // end of file
}

Session::Step Session::HandleFrame(Channel& ch, Frame& f, int64_t now) {
    switch (f.type) {
    case kMsg: {
        // The first four body bytes are the message type; the rest goes to HandleMessage.
        int32_t type = GetI32(f.body.data());
        std::vector<OutMessage> out;
        Camera::Effects fx;
        if (type == 23 || type == 41) {
            // The SD card is sized by the live loop; make it outside the camera's lock.
            int w, h, gop;
            VideoCodec codec;
            PictureKind picture;
            {
                std::lock_guard<std::mutex> lock(cam_->mutex);
                cam_->LoopSize(w, h);
                gop = cam_->cfg.gop;
                codec = cam_->codec();
                picture = PictureKindOf(cam_->cfg.picture.c_str());
            }
            // The loop returned here is not kept by the session.
            GetLoop(codec, w, h, gop, picture);
        }
        {
            std::lock_guard<std::mutex> lock(cam_->mutex);
            cam_->HandleMessage(type, f.body.data() + 4, f.body.size() - 4, out, fx);
        }
        // Replies are queued in the order HandleMessage produced them.
        for (const OutMessage& m : out) SendMessage(ch, m);
        if (fx.sdStop) playing_ = false;
        // Effects are applied after the camera lock is released, since StartPlayback takes that
        // lock itself.
        if (fx.sdStart) StartPlayback(fx.sdName, fx.sdPos, now);
        // The match record is sent 2 s after the start request.
        if (fx.matchStart) matchAt_ = now + 2000;
        if (fx.matchStop) matchAt_ = 0;
        return Step::Go;
    }
    case kCtrl:
        switch (f.body[0]) {
        case kCtrlVideoOn: {
            // The sub stream is chosen only when the body has at least 8 bytes and the int at
            // offset 4 is 1; otherwise it is the main stream.
            const int stream = f.body.size() >= 8 && GetI32(f.body.data() + 4) == 1 ? 1 : 0;
            if (!video_ || stream != stream_) {
                video_ = true;
                stream_ = stream;
                loop_.reset();   // every stream starts on an I frame
                // The first frame of the new stream is due at once.
                nextVideo_ = now;
            }
            break;
        }
        case kCtrlVideoOff: video_ = false; break;
        case kCtrlAudioOn:
            // The audio deadline is reset only on a switch from off to on, so a repeated ON does
            // not shift the pace.
            if (!audio_) nextAudio_ = now;
            audio_ = true;
            break;
        case kCtrlAudioOff: audio_ = false; break;
        case kCtrlTalkOn: talk_ = true; break;
        case kCtrlTalkOff: talk_ = false; break;
        }
        return Step::Go;
    case kTalk:
        // Talk frames are dropped unless talk is on.
        if (talk_) {
            std::lock_guard<std::mutex> lock(cam_->mutex);
            cam_->HandleTalk(f.body.data(), f.body.size());
        }
        return Step::Go;
    case kPing:
        // A client that floods PINGs and never reads gets no more answers than the queue holds.
        if (!Stalled() && ch.QueuedBytes() < kMaxQueuedBytes) ch.QueueFrame(kPong, f.body.data(), f.body.size());
        return Step::Go;
    case kPong:
        return Step::Go;
    default:   // BYE, or a second HELLO
        return Step::End;
    }
}

Session::Step Session::RunCommands(Channel& ch) {
    // The whole queue is swapped out under the lock, so Post is never blocked while commands run.
    std::deque<Command> cmds;
    {
        std::lock_guard<std::mutex> lock(cmdMutex_);
        cmds.swap(cmds_);
    }
    // Draining after the swap is safe: a Post made after it wakes the waker again.
    waker_.Drain();
    for (Command& c : cmds) {
        switch (c.cmd) {
        case Cmd::Drop:
            shutdown(ch.Fd(), SHUT_RDWR);
            ch.Close(false);
            // An ending command drops every command queued after it.
            return Step::End;
        case Cmd::Reset:
            ch.Close(true);
            return Step::End;
        case Cmd::Bye:
        case Cmd::Replaced: {
            // Replaced always sends kByeReplaced; Bye sends its argument cut to one byte.
            uint8_t reason = c.cmd == Cmd::Replaced ? static_cast<uint8_t>(kByeReplaced) : static_cast<uint8_t>(c.arg);
            ch.QueueFrame(kBye, &reason, 1);
            TimePoint deadline = SteadyClock::now() + std::chrono::milliseconds(1000);
            // Gives the BYE up to 1 s to be written before the session ends.
            while (ch.WantsWrite() && ch.Flush() == Channel::Io::Want)
                if (WaitFd(ch.Fd(), POLLOUT, deadline, &core_.stopWaker) != Wait::Ready) break;
            return Step::End;
        }
        case Cmd::Message:
            SendMessage(ch, c.msg);
            break;
        case Cmd::Match: {
            std::vector<uint8_t> rec;
            {
                std::lock_guard<std::mutex> lock(cam_->mutex);
                rec = cam_->MatchRecord();
            }
            SendMessage(ch, {40, rec});
            // Clearing the due time makes each match request send the record once.
            matchAt_ = 0;
            break;
        }
        case Cmd::Fuzz: {
            // Malformed input for the client: library-only types, truncated records, and at
            // last an AV frame whose header lies about its length.
            std::vector<uint8_t> v(4, 0);
            PutI32(v, 0, 2);
            SendMessage(ch, {0, v});
            SendMessage(ch, {1, v});
            SendMessage(ch, {40, std::vector<uint8_t>(95, 0)});
            std::vector<uint8_t> list(20 + 132, 0);
            PutI32(list, 0, 100000);
            SendMessage(ch, {23, list});
            std::vector<uint8_t> sensors(4 + 144, 0);
            PutI32(sensors, 0, 1000);
            SendMessage(ch, {55, sensors});
            std::vector<uint8_t> av(kAvPrefix + 32 + 10, 0);
            av[0] = kChanVideo;
            PutI32(av, kAvPrefix + 16, 1 << 30);
            ch.Queue(MakeFrame(kAv, av));
            break;
        }
        }
    }
    return Step::Go;
}

void Session::Run(Channel& ch) {
    // The keepalive period is never less than 50 ms.
    const int64_t keepalive = std::max(50, core_.options.keepaliveMs);
    int64_t now = MonotonicMs();
    int64_t lastRecv = now, lastSend = now;
    for (;;) {
        if (core_.stopping) return;
        now = MonotonicMs();
        Channel::Io io = ch.Read();
        if (io == Channel::Io::Ok) lastRecv = now;
        Frame f;
        // Frames already read are handled before Error or Closed is acted on, so frames that
        // arrived with the close still count.
        while (ch.NextFrame(f))
            if (HandleFrame(ch, f, now) == Step::End) return;
        if (io == Channel::Io::Error || io == Channel::Io::Closed) return;
        if (RunCommands(ch) == Step::End) return;

        // Sampled once per pass, so every decision in the pass sees the same value.
        bool stalled = Stalled();
        if (video_ && now >= nextVideo_) {
            VideoTick(ch);
            // Deadlines advance by a fixed step, not from now: 25 fps gives 40 ms, and 30 fps
            // gives 33 ms by integer division. A deadline more than 1 s behind snaps to now
            // instead of bursting.
            nextVideo_ += 1000 / fps_;
            if (nextVideo_ < now - 1000) nextVideo_ = now;
        }
        if (audio_ && now >= nextAudio_) {
            AudioTick(ch);
            // Audio blocks are due every 64 ms.
            nextAudio_ += 64;
            if (nextAudio_ < now - 1000) nextAudio_ = now;
        }
        if (!stalled) PlaybackTick(ch, now);
        // The Match is posted to this session's own queue and runs in the next pass's RunCommands,
        // which clears matchAt_.
        if (matchAt_ && now >= matchAt_) Post(Cmd::Match, 0, {});
        // While stalled, nothing is written and no PING is queued, so lastSend stays where it was.
        if (!stalled) {
            if (now - lastSend >= keepalive) {
                uint8_t stamp[8] = {};
                ch.QueueFrame(kPing, stamp, sizeof stamp);
            }
            size_t before = ch.QueuedBytes();
            if (ch.WantsWrite() && ch.Flush() == Channel::Io::Error) return;
            // lastSend moves when the flush wrote something or a keepalive period has passed.
            if (ch.QueuedBytes() != before || now - lastSend >= keepalive) lastSend = now;
        }
        // Three keepalive periods without a successful read end the session.
        if (now - lastRecv > 3 * keepalive) return;   // the client is gone
        // Buffered input or output is processed again without polling.
        if (ch.HasPending()) continue;

        int64_t next = now + keepalive;
        if (video_) next = std::min(next, nextVideo_);
        if (audio_) next = std::min(next, nextAudio_);
        // Playback is checked every 5 ms; the wait is clamped to 1..1000 ms.
        if (playing_) next = std::min(next, now + 5);
        if (matchAt_) next = std::min(next, matchAt_);
        int wait = static_cast<int>(std::clamp<int64_t>(next - now, 1, 1000));
        pollfd p[3] = {{ch.Fd(), ch.PollEvents(true), 0}, {waker_.Fd(), POLLIN, 0}, {core_.stopWaker.Fd(), POLLIN, 0}};
        // While stalled, only readability is polled.
        if (stalled) p[0].events = POLLIN;
        int r = poll(p, 3, wait);
        // An interrupted poll just runs the loop again; any other error ends the session.
        if (r < 0 && errno != EINTR) return;
    }
}

void ServeCamera(SimCore& core, int fd) {
    SSL* ssl = SSL_new(core.serverCtx);
    if (!ssl) {
        close(fd);
        return;
    }
    BIO* bio = NewSocketBio(fd);
    if (!bio) {
        SSL_free(ssl);
        close(fd);
        return;
    }
    BIO_set_callback_ex(bio, CaptureCallback);
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(&core));
    SSL_set_bio(ssl, bio, bio);
    LoginData login;
    login.core = &core;
    // The login data lives on this stack frame and is cleared from the SSL before the handshake
    // code leaves it.
    SSL_set_app_data(ssl, &login);
    Channel ch(fd, ssl, {kHello, kMsg, kCtrl, kTalk, kPing, kPong, kBye});

    TimePoint deadline = SteadyClock::now() + std::chrono::milliseconds(kHandshakeMs);
    for (;;) {
        Channel::Io io = ch.Handshake(false);
        if (io == Channel::Io::Ok) break;
        if (io != Channel::Io::Want) return;
        // When the channel asks for no particular event, the wait is for readability.
        if (WaitFd(fd, ch.PollEvents(false) ? ch.PollEvents(false) : POLLIN, deadline, &core.stopWaker) != Wait::Ready)
            return;
    }
    SSL_set_app_data(ssl, nullptr);
    std::shared_ptr<Camera> cam = login.camera;
    // A completed handshake without a camera set by FindSession ends the connection.
    if (!cam) return;

    // HELLO first.
    Frame hello;
    // Pending writes are flushed first, and the wait shares the handshake deadline.
    for (;;) {
        if (ch.WantsWrite()) ch.Flush();
        Channel::Io io = ch.Read();
        if (io == Channel::Io::Error || io == Channel::Io::Closed) return;
        if (ch.NextFrame(hello)) break;
        if (ch.HasPending()) continue;
        if (WaitFd(fd, ch.PollEvents(true), deadline, &core.stopWaker) != Wait::Ready) return;
    }
    // Any first frame other than HELLO ends the connection.
    if (hello.type != kHello) return;

    int delay;
    {
        std::lock_guard<std::mutex> lock(cam->mutex);
        delay = cam->cfg.loginDelayMs;
    }
    // The login delay ends early, and the connection closes, if the simulator is stopping.
    if (delay > 0) {
        TimePoint until = SteadyClock::now() + std::chrono::milliseconds(delay);
        if (WaitFd(core.stopWaker.Fd(), POLLIN, until, nullptr) != Wait::Timeout) return;
    }

    // The session is made before the checks so it can be registered in cam->sessions under the
    // same lock.
    auto session = std::make_shared<Session>(core, cam);
    uint8_t welcome[2] = {kWelcomeOk, 0};
    {
        std::lock_guard<std::mutex> lock(cam->mutex);
        if (!cam->cfg.online) {
            welcome[0] = kWelcomeOffline;
        } else if (cam->cfg.maxSessions > 0 && cam->liveSessions >= cam->cfg.maxSessions) {
            welcome[0] = kWelcomeBusy;
        } else {
            welcome[1] = cam->cfg.relay ? 1 : 0;
            cam->liveSessions++;
            cam->sessions.push_back(session);
        }
    }
    ch.QueueFrame(kWelcome, welcome, 2);
    // A refusal gets up to 1 s to reach the client before the socket closes.
    if (welcome[0] != kWelcomeOk) {
        TimePoint until = SteadyClock::now() + std::chrono::milliseconds(1000);
        while (ch.WantsWrite() && ch.Flush() == Channel::Io::Want)
            if (WaitFd(fd, POLLOUT, until, &core.stopWaker) != Wait::Ready) break;
        return;
    }
    session->Run(ch);
    std::lock_guard<std::mutex> lock(cam->mutex);
    // Only sessions that were counted reach this decrement.
    cam->liveSessions--;
}

void Serve(SimCore& core, int fd, uint8_t first) {
    // A kMagic0 byte goes to the directory; any other first byte goes to the TLS camera login.
    if (first == kMagic0)
        ServeDirectory(core, fd);
    else
        ServeCamera(core, fd);
}

}  // namespace

// Registers the module under "p2p" with its first-byte test, connection handler and lazy TLS
// setup.
ProtocolModule P2PModule() { return ProtocolModule{"p2p", AcceptsP2P, Serve, Prepare}; }

}  // namespace camsim
