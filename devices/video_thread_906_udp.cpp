#include "devices/video_thread_906_udp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/encodings.h"
#include "core/settings.h"
#include "core/tools_net.h"
#include "jpeg.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/log.h"

namespace {

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

T906Timings& Timings906() {
    static T906Timings t;
    return t;
}

std::string Make906(uint8_t Type, uint16_t Length, uint32_t Offset, uint32_t Extra, const std::string& Text) {
    std::string h(12, '\0');
    h[0] = static_cast<char>(0xA0);
    h[1] = static_cast<char>(Type);
    h[2] = static_cast<char>(Length >> 8);
    h[3] = static_cast<char>(Length & 0xFF);
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<char>((Offset >> (24 - 8 * i)) & 0xFF);
        h[8 + i] = static_cast<char>((Extra >> (24 - 8 * i)) & 0xFF);
    }
    return h + Text;
}

void T906Picture::Clear() {
    FChunks.clear();
    FBytesOf.clear();
    FBytes = 0;
    FStart = -1;
    FLast = -1;
    FEnded = false;
    FOverflow = false;
}

std::vector<uint32_t> T906Picture::Add(const uint8_t* Data, size_t Len) {
    std::vector<uint32_t> gaps;
    if (Len < 12 || Data[0] != 0xA0) return gaps;
    const uint8_t type = Data[1];
    if (type == 44) {
        FEnded = true;
        FLast = -1;
        return gaps;
    }
    if (type != 33 && type != 34 && type != 35) return gaps;
    const uint32_t len = Be16(Data + 2);
    const uint32_t off = Be32(Data + 4);
    // The length field must fit the datagram and a chunk; an empty chunk carries nothing and
    // would only add an entry.
    if (len == 0 || len > Len - 12 || len > kChunk) return gaps;
    if (type == 33) FStart = off;
    if (FLast >= 0 && off != FLast + kChunk && off < static_cast<uint64_t>(FLast) + 5 * kChunk && off > FLast) {
        for (uint32_t k = 1; k <= (off - static_cast<uint32_t>(FLast) - 1) / kChunk; ++k)
            gaps.push_back(static_cast<uint32_t>(FLast) + k * kChunk);
    }
    FLast = off;
    if (FChunks.capacity() == 0) FChunks.reserve(256);
    if (FBytesOf.capacity() == 0) FBytesOf.reserve(256 * kChunk);
    // Chunks mostly come in order: the place is found from the end.
    auto at = FChunks.end();
    if (!FChunks.empty() && FChunks.back().Offset >= off)
        at = std::lower_bound(FChunks.begin(), FChunks.end(), off,
                              [](const Chunk& c, uint32_t o) { return c.Offset < o; });
    if (at != FChunks.end() && at->Offset == off) return gaps;   // a copy: the first one stays
    if (FBytes + len > kLimit || FChunks.size() >= kMaxChunks) {
        FOverflow = true;
        return gaps;
    }
    FChunks.insert(at, Chunk{off, static_cast<uint32_t>(FBytesOf.size()), len});
    FBytesOf.insert(FBytesOf.end(), Data + 12, Data + 12 + len);
    FBytes += len;
    return gaps;
}

bool T906Picture::Assemble(std::vector<uint8_t>& Out) const {
    Out.clear();
    if (FChunks.empty() || FStart < 0 || FOverflow) return false;
    uint64_t expect = static_cast<uint64_t>(FStart);
    for (const Chunk& c : FChunks) {
        if (c.Offset != expect) return false;
        expect += kChunk;
    }
    Out.resize(FBytes);
    size_t to = 0;
    for (const Chunk& c : FChunks) {
        std::memcpy(Out.data() + to, FBytesOf.data() + c.At, c.Len);
        to += c.Len;
    }
    return !Out.empty();
}

// ---------------------------------------------------------------------------------------------

TVideoThread_906_UDP::TVideoThread_906_UDP(const std::string& Host, int Port, bool DirectAddress,
                                           const std::string& ID, const std::string& User,
                                           const std::string& Password, bool CreateSuspended)
    : TVideoThread_UdpPicture(Host, Port > 0 ? Port : 28500, DirectAddress, ID, User, Password, CreateSuspended,
                              Timings906()) {
    FIPInfo.Host = Host;
    FIPInfo.Port = FPort;
}

TVideoThread_906_UDP::~TVideoThread_906_UDP() {
    Terminate();
    Join();
}

void TVideoThread_906_UDP::StopVideo() {
    FVideoWanted = false;
    Send(Make906(45, 22, 0, 0, "GET /stop HTTP/1.1\r\n\r\n"));
}

int TVideoThread_906_UDP::PTZ(int, int, int, int Command, int, int, uint8_t, int) {
    if (!FStreaming.load()) return 0;
    // The protocol has no PTZ request: the code is kept, nothing is sent.
    static const struct {
        int cmd, code;
    } table[] = {{0, 0}, {1, 4}, {2, 6}, {3, 2}, {4, 12}, {5, 14}, {6, 16}, {7, 18}, {8, 28}, {9, 29},
                 {21, 26}, {22, 27}, {25, 25}, {-2, 1}};
    for (const auto& e : table)
        if (e.cmd == Command) FLastPtz = e.code;
    return 1;
}

std::string TVideoThread_906_UDP::LoginText(const std::string& User, const std::string& Password) {
    // The cameras expect one "=" more than the padding.
    return "GET /cmmd=52 HTTP/1.1\r\nAuthorization: Basic " + kv::EncodeBase64Line(User + ":" + Password) + "=\r\n\r\n";
}

std::string TVideoThread_906_UDP::PictureText(const std::string& User, const std::string& Password,
                                              const std::string& WanHost, int Port) {
    return "GET /image.jpg HTTP/1.1\r\nAuthorization: Basic " + kv::EncodeBase64Line(User + ":" + Password) +
           "\r\n\r\nyourip: " + WanHost + ":" + std::to_string(Port) + "\r\n";
}

bool TVideoThread_906_UDP::Send(const std::string& Datagram) {
    std::lock_guard<std::mutex> g(FSendLock);
    return FSocket.IsOpen() && FHaveDevice && FSocket.SendTo(FDevice, Datagram.data(), Datagram.size());
}

bool TVideoThread_906_UDP::Login() {
    const auto& t = Timings906();
    // A login after a failed one starts on a socket of its own.
    if (!FSocket.IsOpen()) OpenSocket();
    // Chunks of pictures asked for before (a large one fills the socket with megabytes) would
    // stand before the answer.
    DiscardQueued(FSocket, t.ReceiveMs);
    const std::string text = LoginText(FUser, FPassword);
    const std::string dg = Make906(42, static_cast<uint16_t>(text.size()), 0, 0, text);
    TLoginAnswer answer = BeginLogin(t.LoginGraceMs);
    uint8_t buf[1312];
    for (int round = 0; round < t.LoginRounds && !Terminated(); ++round) {
        const bool sameLan = IPInfo().UseLan;
        if (!FDirect && !sameLan && !GProxyHost.get().empty()) {
            kv::SockAddr relay;
            if (kv::ResolveHost(GProxyHost.get(), static_cast<uint16_t>(t.RelayPort), relay))
                SendTo(relay, Make906(2, static_cast<uint16_t>(FID.size()), 0, 0, FID));
        }
        const int waits = 5;
        for (int i = 0; i <= waits && !Terminated(); ++i) {
            if (i == 0 || i == waits / 2) Send(dg);
            // Each wait lasts its time: a datagram that is no answer (what a camera still sends of
            // an earlier picture) does not use it up.
            const uint64_t end = kv::TickCountMs() + static_cast<uint64_t>(std::max<int>(0, t.ReceiveMs));
            for (;;) {
                const uint64_t now = kv::TickCountMs();
                kv::SockAddr from;
                const int left = static_cast<int>(now < end ? end - now : 0);
                const long n = Receive(buf, sizeof buf, answer.WaitMs(left), &from);
                const bool login = n > 11 && buf[0] == 0xA0 && (buf[1] == 4 || buf[1] == 42 || buf[1] == 17);
                if ((login && answer.Offer(from, buf, n)) || answer.Due()) {
                    AdoptEndpoint(answer);
                    return true;
                }
                if (n <= 0 || kv::TickCountMs() >= end || Terminated()) break;
            }
        }
    }
    // The waits are over: an answer from another port is the only one this login got.
    if (answer.Held() && !Terminated()) {
        AdoptEndpoint(answer);
        return true;
    }
    return false;
}

bool TVideoThread_906_UDP::ReceivePicture(T906Picture& Picture, TDatagramBatch& Batch) {
    int empty = 0;
    // A camera that keeps sending without ever ending the picture is given up at this deadline.
    const uint64_t deadline = kv::TickCountMs() + static_cast<uint64_t>(Timings906().PictureMs);
    while (!Terminated() && FVideoWanted.load() && empty < 4 && kv::TickCountMs() < deadline) {
        // The chunks come as a burst: every one queued in one call.
        if (ReceiveMany(Batch, Timings906().ReceiveMs) <= 0) {
            ++empty;
            continue;
        }
        for (size_t i = 0; i < Batch.Count(); ++i) {
            for (uint32_t gap : Picture.Add(Batch.Data(i), Batch.Len(i))) Send(Make906(44, 0, 0, gap, ""));
            if (Picture.Chunks() > FLargestPicture.load()) FLargestPicture = Picture.Chunks();
            if (Picture.Ended()) return true;
            // A picture without end that keeps growing is given up.
            if (Picture.Overflow()) return false;
        }
        // A camera spreads its picture over a few bursts: woken for each of them, the session
        // would pay a wake-up every few chunks. The rest of the picture is let gather first (the
        // socket's buffer holds far more than arrives meanwhile).
        Batch.GatherPause(Timings906().GatherUs);
    }
    return false;
}

void TVideoThread_906_UDP::Deliver(const std::vector<uint8_t>& Jpeg) {
    kv::BitmapInfoHeader k{};
    if (!ReadJpegFormat(Jpeg.data(), static_cast<int>(Jpeg.size()), k)) return;
    const BITMAPINFOHEADER f = ToDevHeader(k);
    bool announce = !FStreaming.load();
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        if (FVideoFormat.biWidth != f.biWidth || FVideoFormat.biHeight != f.biHeight) announce = true;
        if (announce) FVideoFormat = f;
    }
    if (announce) RaiseConnected(f, WAVEFORMATEX{});
    FStreaming = true;
    Proven();
    RaiseVideoSample(FFrame++, Jpeg.data(), kv::Now(), true, static_cast<int>(Jpeg.size()));
    Statistics(Jpeg.size());
}

void TVideoThread_906_UDP::AwaitNextRequest() {
    // The camera answers a request as fast as it can: asked again at once, it would send many
    // times the pictures the device shows. Asked no faster than the device's frame rate, read for
    // each picture so that a lowered rate (a hidden device) takes effect at once; a rate of 0 or
    // less asks without pause.
    const double rate = FRequestedRate.load();
    if (!(rate > 0)) return;
    const uint64_t due = FRequestTick + static_cast<uint64_t>(std::max<long>(1, std::lround(1000.0 / rate)));
    // In steps, so that a stop is not held up by a slow rate's long interval.
    for (uint64_t now = kv::TickCountMs(); now < due && !Terminated() && FVideoWanted.load(); now = kv::TickCountMs())
        SleepMs(static_cast<int>(std::min<uint64_t>(due - now, static_cast<uint64_t>(Timings906().IdleStepMs))));
}

void TVideoThread_906_UDP::Execute() {
    try {
        OpenSocket();
        if (!FindPath() && !Terminated()) DoStatusText("IDS_NODEV");
        TDatagramBatch batch;
        while (!Terminated() && FHaveDevice) {
            FStat.Reset();
            bool wait = false;
            while (!Terminated() && !wait) {
                if (!FVideoWanted.load()) {
                    DoStatusText("");
                    SleepMs(Timings906().IdleStepMs);
                    continue;
                }
                FStreaming = false;
                FLastPtz = -1;
                if (!Login()) {
                    // Whatever the camera still sends goes with the socket; the next pass opens a new one.
                    CloseSocket();
                    wait = true;
                    break;
                }
                DoStatusText("IDS_RECEIVING");
                DoStatusText("IDS_STARTRECV");
                T906Picture pic;
                int miss = 0;
                std::vector<uint8_t> jpeg;
                const TDevIPInfo info = IPInfo();
                const std::string text = PictureText(FUser, FPassword, info.WanHost, info.Port);
                const std::string request = Make906(42, static_cast<uint16_t>(text.size()), 0, 0, text);
                bool asked = false;
                while (!Terminated() && FVideoWanted.load()) {
                    // Chunks of a picture that never ended must not mix with the next one.
                    pic.Clear();
                    if (asked) AwaitNextRequest();
                    asked = true;
                    FRequestTick = kv::TickCountMs();
                    // The request carries the user and password.
                    SendSecret(request);
                    if (ReceivePicture(pic, batch)) {
                        if (pic.Assemble(jpeg)) {
                            Deliver(jpeg);
                            miss = 0;
                        }
                        RaiseErrorClear(ERRTYPE_VIDEO);
                        continue;
                    }
                    if (++miss > 15) {
                        if (FReportNoData.load()) DoStatusText("IDS_NOREMOTEDATA");
                        RaiseError(ERRTYPE_VIDEO);
                        break;
                    }
                    SleepMs(Timings906().MissSleepMs);
                }
                ConnectionEnded();
                if (miss > 4) wait = true;
            }
            if (wait && !Terminated()) Pause();
        }
    } catch (...) {
        kv::DebugLog("906 session: unexpected exception");
    }
    Send(Make906(45, 22, 0, 0, "GET /stop HTTP/1.1\r\n\r\n"));
    Finish();
}
