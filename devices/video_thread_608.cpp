/*
 * Drives a camera that speaks a TCP protocol of messages framed by a four-byte magic, an opcode
 * and a payload length, with "MO_O" on a control connection and "MO_V" on a media connection.
 * Execute repeats Attempt, which connects the control socket, runs Login to get a ticket, sends
 * optional settings, then starts a watcher thread that polls alarms on the control socket while
 * the session thread runs MediaLoop on a second connection opened with that ticket. Both socket
 * pointers are shared by the session, the watcher, talk and the destructor, always under
 * FSockLock. PTZ and camera actions go out as HTTP requests on short-lived helper threads.
 */
#include "devices/video_thread_608.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>

#include "core/encodings.h"
#include "core/settings.h"
#include "core/tools.h"
#include "ima_adpcm.h"
#include "jpeg.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/event.h"
#include "platform/http_client.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/socket.h"

namespace {

// Upper bound for a payload that is skipped or read as a media frame; a larger length ends the
// read instead of allocating.
constexpr uint32_t kMaxPayload = 1024 * 1024;

// Appends little-endian: 0x01020304 adds the bytes 04 03 02 01.
void PutU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reverse of PutU32: the bytes 04 03 02 01 give 0x01020304.
uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Reads from a socket: each wait bounded by WaitMs, and all of it by the deadline when one is set.
struct SockRead {
    kv::TcpSocket& S;
    int WaitMs;
    uint64_t Deadline = 0;   // 0: none
    // Loops until Len bytes have arrived, since one Recv may return fewer. With WaitMs 1000 and
    // 300 ms left before the deadline, the next wait is cut to 300 ms. A time-out, a closed peer
    // or an error (Recv at or below zero) fails the whole read.
    bool operator()(void* Data, size_t Len) {
        uint8_t* p = static_cast<uint8_t*>(Data);
        size_t got = 0;
        while (got < Len) {
            int wait = WaitMs;
            if (Deadline) {
                const uint64_t now = kv::TickCountMs();
                if (now >= Deadline) return false;
                wait = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(wait), Deadline - now));
            }
            const long n = S.Recv(p + got, Len - got, wait);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
};

// Maker codes this edition accepts ([Global] "DevFactory", comma separated; none by default, so
// with the check on only maker 0 passes).
bool MakerAllowed(int Maker) {
    // Example: "3,12" with Maker 12 fails on "3" and matches "12". The empty-word test stops a
    // blank entry, which atoi reads as 0, from matching maker 0.
    const std::string text = GOptionIni ? GOptionIni->ReadString("Global", "DevFactory", "") : "";
    size_t start = 0;
    while (start < text.size()) {
        const size_t comma = text.find(',', start);
        const std::string w = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (std::atoi(w.c_str()) == Maker && !w.empty()) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

// Wall-clock seconds since the epoch shifted by the local zone offset, i.e. local time counted as
// seconds.
int64_t LocalSeconds() {
    const time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    return static_cast<int64_t>(now) + lt.tm_gmtoff;
}

// Reads the firmware's minor version off the caller's thread, then sends the PTZ request.
class TPtzVersionThread : public kv::Thread {
public:
    TPtzVersionThread(std::weak_ptr<TVideoThread_Base> Owner, int Command, int Param, std::string Host, int Port)
        : kv::Thread("608-ptz"), FOwner(std::move(Owner)), FCommand(Command), FParam(Param), FHost(std::move(Host)),
          FPort(Port) {}

protected:
    // The version is taken from "var app_ver='a.b.c'" in the status page; for "1.4.2" the part
    // between the first two dots gives minor 4. A failed request, a missing marker or a part that
    // is not all digits leaves minor at -1. The owner is held weakly, so nothing is sent once the
    // session object is gone.
    void Execute() override {
        std::string text;
        const std::string url = "http://" + FHost + (FPort == 80 ? "" : ":" + std::to_string(FPort)) + "/get_status.cgi";
        int minor = -1;
        if (TTools::HttpGet(url, text, Timings608().VersionReadMs)) {
            const size_t a = text.find("var app_ver='");
            if (a != std::string::npos) {
                const size_t b = text.find("';", a + 13);
                const std::string v = text.substr(a + 13, b == std::string::npos ? std::string::npos : b - a - 13);
                const size_t d1 = v.find('.');
                if (d1 != std::string::npos) {
                    const size_t d2 = v.find('.', d1 + 1);
                    const std::string part = v.substr(d1 + 1, d2 == std::string::npos ? std::string::npos : d2 - d1 - 1);
                    char* end = nullptr;
                    const long n = std::strtol(part.c_str(), &end, 10);
                    if (!part.empty() && end && *end == 0) minor = static_cast<int>(n);
                }
            }
        }
        auto o = std::static_pointer_cast<TVideoThread_608>(FOwner.lock());
        if (o) o->PtzAfterVersion(FCommand, FParam, minor);
    }

private:
    std::weak_ptr<TVideoThread_Base> FOwner;
    int FCommand, FParam;
    std::string FHost;
    int FPort;
};

}  // namespace

// Created on first use and shared by every session, so a test can shorten the values before
// sessions start.
T608Timings& Timings608() {
    static T608Timings t;
    return t;
}

uint32_t RateCode608(double R) {
    static const uint32_t table[31] = {0,  150, 140, 130, 120, 110, 100, 90, 80, 70, 60, 0,  50, 50, 40, 40,
                                       30, 30,  20,  20,  10,  10,  10,  10, 10, 10, 10, 10, 10, 10, 0};
    if (!(R >= 0) || R > 1e9) return 0;
    const int t = static_cast<int>(std::trunc(R));
    if (t >= 1 && t <= 30 && t != 11) return table[t];
    struct F {
        double v;
        uint32_t code;
    };
    for (const F f : {F{0.5, 170}, F{0.4, 180}, F{1.0 / 3, 190}, F{2.0 / 7, 200}, F{0.25, 210}, F{2.0 / 9, 220},
                      F{0.2, 230}})
        if (std::fabs(R - f.v) < 1e-5) return f.code;
    return 0;
}

// The header struct is appended as raw bytes, so its in-memory layout is the wire layout; the
// payload follows unchanged.
std::string Make608(const char* Magic, uint16_t Opcode, const std::string& Payload) {
    T608Head h{};
    std::memcpy(h.magic, Magic, 4);
    h.opcode = Opcode;
    h.payloadLen = static_cast<uint32_t>(Payload.size());
    std::string out;
    out.reserve(sizeof h + Payload.size());
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    out.append(Payload);
    return out;
}

bool T608Reader::ReadHead(T608Head& Head) { return FRead(&Head, sizeof Head); }

// Reads up to MaxSkips + 1 headers. A header with another magic is passed over without reading any
// payload. A "MO_O" header with another opcode has its payload discarded in 1 KiB pieces. On a
// match the payload stays unread for the caller, who reads the result bytes next.
bool T608Reader::AwaitReply(uint16_t Opcode, int MaxSkips) {
    for (int i = 0; i <= MaxSkips; ++i) {
        T608Head h{};
        if (!ReadHead(h)) return false;
        if (std::memcmp(h.magic, "MO_O", 4) != 0) continue;
        const uint16_t op = h.opcode;
        if (op == Opcode) return true;
        const uint32_t len = h.payloadLen;
        if (len > kMaxPayload) return false;
        uint8_t skip[1024];
        for (uint32_t left = len; left > 0;) {
            const uint32_t n = std::min<uint32_t>(left, sizeof skip);
            if (!FRead(skip, n)) return false;
            left -= n;
        }
    }
    return false;
}

// Opcode 1 (video) has a 13-byte sub-header and opcode 2 (audio) a 17-byte one, each ending in the
// little-endian payload length. Any other "MO_V" opcode returns true with Kind 0, so the caller's
// loop goes on.
bool Read608Media(T608Reader& Reader, T608Media& Out) {
    T608Head h{};
    if (!Reader.ReadHead(h) || std::memcmp(h.magic, "MO_V", 4) != 0) return false;
    Out.Kind = 0;
    Out.Data.clear();
    const uint16_t op = h.opcode;
    if (op != 1 && op != 2) return true;   // only its header is read
    uint8_t sub[17];
    const size_t subLen = op == 1 ? 13 : 17;
    if (!Reader.Read(sub, subLen)) return false;
    const uint32_t len = GetU32(sub + subLen - 4);
    // A frame that is empty or too large ends the loop: its bytes would be read as headers.
    if (len == 0 || len >= kMaxPayload) return false;
    Out.Data.resize(len);
    if (!Reader.Read(Out.Data.data(), len)) return false;
    Out.Kind = op;
    return true;
}

// ---------------------------------------------------------------------------------------------

TVideoThread_608::TVideoThread_608(const std::string& Host, const std::string& User, const std::string& Password,
                                   bool CreateSuspended)
    : TVideoThread_Jpeg(Host, User, Password, CreateSuspended) {
    FAudioFormat = AudioFormat();
}

// Shutdown before Join wakes a blocking Recv on the session or media socket, so the thread can see
// Terminated and end; without it Join could wait out a whole read time-out.
TVideoThread_608::~TVideoThread_608() {
    Terminate();
    ShutdownSockets();
    Join();
}

// 16-bit mono PCM at 8000 Hz: 8000 samples × 2 bytes gives 16000 bytes per second and a block of
// 2.
WAVEFORMATEX TVideoThread_608::AudioFormat() {
    WAVEFORMATEX w{};
    w.wFormatTag = 1;
    w.nChannels = 1;
    w.nSamplesPerSec = 8000;
    w.nAvgBytesPerSec = 16000;
    w.nBlockAlign = 2;
    w.wBitsPerSample = 16;
    w.cbSize = 18;   // as the cameras announce it; writers copy exactly 18 bytes
    return w;
}

void TVideoThread_608::ShutdownSockets() {
    std::lock_guard<std::mutex> g(FSockLock);
    if (FControl) FControl->Shutdown();
    if (FMedia) FMedia->Shutdown();
}

// The lock keeps messages from the session, watcher and talk threads from interleaving on the
// socket; false when there is no open control socket.
bool TVideoThread_608::WriteControl(const std::string& Message) {
    std::lock_guard<std::mutex> g(FSockLock);
    return FControl && FControl->IsOpen() && FControl->SendAll(Message, Timings608().ReadMs);
}

bool TVideoThread_608::WriteMedia(const std::string& Message) {
    std::lock_guard<std::mutex> g(FSockLock);
    return FMedia && FMedia->IsOpen() && FMedia->SendAll(Message, Timings608().ReadMs);
}

void TVideoThread_608::AlarmCode(int Code) {
    if (Code != 0) RaiseAlarm(true, Code, TAlarmInfo{}, kv::Now());
}

// Shutting the media socket makes its pending read fail, so MediaLoop returns and Attempt tears
// the connection down.
void TVideoThread_608::ControlBroken() {
    // The media loop runs while the control connection is up.
    std::lock_guard<std::mutex> g(FSockLock);
    if (FMedia) FMedia->Shutdown();
}

// Each pass keeps its own start time: with GErrAlarmTime 30, every retry after 30000 ms of failing
// raises error 1 again. A Fatal result ends the pass, waits FatalSteps × FatalStepMs and starts a
// new pass with a fresh start time.
void TVideoThread_608::Execute() {
    try {
        while (!Terminated()) {
            const uint64_t passStart = kv::TickCountMs();
            bool fatal = false;
            while (!Terminated() && !fatal) {
                if (!FVideoWanted.load()) {
                    DoStatusText("");
                    SleepMs(Timings608().IdleStepMs);
                    continue;
                }
                const TResult r = Attempt();
                if (r == TResult::Stop) continue;
                if (r == TResult::Fatal) {
                    fatal = true;
                    break;
                }
                if (r == TResult::Retry) {
                    if (Terminated() || !FVideoWanted.load()) continue;
                    DoStatusText("IDS_ERR_CONNECT_DEV");
                    if (kv::TickCountMs() - passStart > static_cast<uint64_t>(GErrAlarmTime.load()) * 1000) RaiseError(1);
                    // A refused connect fails at once: pace the attempts.
                    SleepMs(Timings608().RetryMs);
                }
            }
            if (fatal) PauseSteps(Timings608().FatalSteps, Timings608().FatalStepMs);
        }
    } catch (...) {
        kv::DebugLog("608 thread: unexpected exception");
    }
    {
        // Reset under the lock so other threads (PTZ, talk, destructor) see no socket rather than
        // a closed one.
        std::lock_guard<std::mutex> g(FSockLock);
        if (FControl) FControl->Close();
        if (FMedia) FMedia->Close();
        FControl.reset();
        FMedia.reset();
    }
    ThreadFinished();
    RaiseDisconnected();
}

// Clearing the PTZ memory first keeps a stop from repeating a movement made on an earlier
// connection.
TVideoThread_608::TResult TVideoThread_608::Attempt() {
    {
        std::lock_guard<std::mutex> g(FPtzLock);
        FLastPtz = -1;
        FMoved = false;
    }
    DoStatusText("IDS_RECEIVING");
    FState = 0;
    auto control = std::make_shared<kv::TcpSocket>();
    {
        std::lock_guard<std::mutex> g(FSockLock);
        if (FControl) FControl->Close();
        if (FMedia) FMedia->Close();
        FMedia.reset();
        FControl = control;
    }
    // Closes and drops the control socket on every return path, including the early failures.
    struct Drop {
        TVideoThread_608& T;
        ~Drop() {
            std::lock_guard<std::mutex> g(T.FSockLock);
            if (T.FControl) T.FControl->Close();
            T.FControl.reset();
        }
    } drop{*this};
    if (!control->Connect(FAddress, static_cast<uint16_t>(FPort), Timings608().ConnectMs))
        return Terminated() || !FVideoWanted.load() ? TResult::Stop : TResult::Retry;
    FState = 1;
    uint32_t ticket = 0;
    int version = 0;
    const TResult r = Login(*control, ticket, version);
    if (r != TResult::Ok) return r;
    // Firmware with a version byte above 10 gets opcode 8 and a bounded wait for reply 9; the two
    // result bytes are read but not checked.
    if (version > 10) {
        WriteControl(Make608("MO_O", 8, std::string(1, '\x01')));
        SockRead rd{*control, Timings608().ReadMs, kv::TickCountMs() + static_cast<uint64_t>(Timings608().ReadMs)};
        T608Reader reader(std::ref(rd));
        uint8_t res[2];
        if (reader.AwaitReply(9)) reader.Read(res, 2);
    }
    const uint32_t code = RateCode608(FRequestedRate.load());
    if (code != 0) {
        std::string p;
        PutU32(p, code);
        WriteControl(Make608("MO_O", 7, p));
    }
    // The watcher reads alarms on the control socket while this thread blocks in MediaLoop on the
    // media socket.
    TVideoThread_608Test watcher(*this, control);
    watcher.Start();
    MediaLoop(ticket);
    // Stop the watcher: wake its read first.
    control->Shutdown();
    watcher.Terminate();
    watcher.WaitFor(kv::kInfinite);
    // Stop when the end was asked for; otherwise the caller pauses and tries again.
    return Terminated() || !FVideoWanted.load() ? TResult::Stop : TResult::Retry;
}

// The sequence is: opcode 0 answered by 1, then 25 info bytes (maker at byte 21, version at byte
// 22); opcode 2 with the 26-byte credentials answered by 3, then one extra byte; opcode 4 answered
// by 5, then the 4-byte little-endian ticket. Network failures give Retry, refusals give Fatal
// with a status text.
TVideoThread_608::TResult TVideoThread_608::Login(kv::TcpSocket& Control, uint32_t& Ticket, int& Version) {
    const auto& t = Timings608();
    auto exchange = [&](const std::string& msg, uint16_t reply, int16_t& result) -> bool {
        if (!WriteControl(msg)) return false;
        // Each exchange gets its own deadline of ReadMs, so a slow step does not eat into the next
        // one's time.
        SockRead rd{Control, t.ReadMs, kv::TickCountMs() + static_cast<uint64_t>(t.ReadMs)};
        T608Reader reader(std::ref(rd));
        uint8_t res[2];
        if (!reader.AwaitReply(reply) || !reader.Read(res, 2)) return false;
        // Result is a little-endian signed 16-bit value: bytes 05 00 give 5, the access refusal
        // below.
        result = static_cast<int16_t>(res[0] | (res[1] << 8));
        return true;
    };
    auto readMore = [&](void* d, size_t n) {
        SockRead rd{Control, t.ReadMs, kv::TickCountMs() + static_cast<uint64_t>(t.ReadMs)};
        return rd(d, n);
    };
    auto fatal = [&](const char* key) {
        DoStatusText(key);
        return TResult::Fatal;
    };
    int16_t res = 0;
    if (!exchange(Make608("MO_O", 0, ""), 1, res)) return Terminated() ? TResult::Stop : TResult::Retry;
    if (res == 2) return fatal("IDS_ERR_EXTUSER");
    if (res != 0) return TResult::Retry;
    uint8_t info[25];
    if (!readMore(info, sizeof info)) return TResult::Retry;
    const int maker = info[21];
    Version = info[22];
    if (GCheckDevFactory.load() && maker != 0 && !MakerAllowed(maker)) return fatal("IDS_ERR_ILLEGALDEV");
    // User and password: 13 bytes each, zero-filled, no terminator when 13 long.
    std::string login(26, '\0');
    std::memcpy(&login[0], FUser.data(), std::min<size_t>(13, FUser.size()));
    std::memcpy(&login[13], FPassword.data(), std::min<size_t>(13, FPassword.size()));
    if (!exchange(Make608("MO_O", 2, login), 3, res)) return TResult::Retry;
    if (res == 1 || res == 5) return fatal("IDS_ERR_ACCESSAUTH");
    if (res != 0) return fatal("IDS_ERR_UNKNOW");
    uint8_t one;
    if (!readMore(&one, 1)) return TResult::Retry;
    if (!exchange(Make608("MO_O", 4, std::string(1, '\x01')), 5, res)) return TResult::Retry;
    if (res == 2) return fatal("IDS_ERR_EXTUSER");
    if (res != 0) return fatal("IDS_ERR_UNKNOW");
    uint8_t tk[4];
    if (!readMore(tk, 4)) return TResult::Retry;
    Ticket = GetU32(tk);
    return TResult::Ok;
}

// Uses the ticket from Login on a second connection to the same address and port; returns when the
// stream ends, a read fails, or the end or a video stop is asked for.
void TVideoThread_608::MediaLoop(uint32_t Ticket) {
    auto media = std::make_shared<kv::TcpSocket>();
    {
        std::lock_guard<std::mutex> g(FSockLock);
        FMedia.reset();
    }
    const auto& t = Timings608();
    // Shown to the other threads (the alarm reader's shutdown, a stop) once connected: the
    // connect opens the socket's descriptor, which they must not read meanwhile. The connect is
    // bounded by its own time-out.
    if (!media->Connect(FAddress, static_cast<uint16_t>(FPort), t.ConnectMs)) return;
    {
        // Checking Terminated under the same lock as ShutdownSockets means a stop either is seen
        // here or finds the socket already published, so a connect that finished during a stop
        // never leaves an unwoken reader.
        std::lock_guard<std::mutex> g(FSockLock);
        if (Terminated()) return;
        FMedia = media;
    }
    std::string p;
    PutU32(p, Ticket);
    if (!WriteMedia(Make608("MO_V", 0, p))) return;
    // No overall deadline: each read is bounded only by ReadMs, so a stream that stays silent
    // longer than that ends the loop.
    SockRead rd{*media, t.ReadMs, 0};
    T608Reader reader(std::ref(rd));
    T608Media m;
    int frame = 0, audio = 0;
    bool haveFormat = false;
    FStat.Reset();
    std::vector<int16_t> pcm;
    while (!Terminated() && FVideoWanted.load() && Read608Media(reader, m)) {
        if (m.Kind == 1) {
            // The first frame also announces the format; a frame AnnounceJpeg rejects is dropped
            // and not counted.
            if (!AnnounceJpeg(m.Data.data(), m.Data.size(), !haveFormat, FAudioFormat)) continue;
            haveFormat = true;
            RaiseVideoSample(frame, m.Data.data(), kv::Now(), true, static_cast<int>(m.Data.size()));
            FState = 5;
            Statistics(m.Data.size(), Timings608().StatisticsMs);
            ++frame;
        } else if (m.Kind == 2) {
            // Audio before the first accepted video frame is dropped, because the format has not
            // been announced yet; its index still counts up.
            if (haveFormat) {
                // Two samples per ADPCM byte: 256 input bytes become 512 samples, delivered as
                // 1024 bytes.
                pcm.resize(m.Data.size() * 2);
                AdpcmDecode(m.Data.data(), static_cast<int>(m.Data.size()), pcm.data());
                RaiseAudioSample(audio, reinterpret_cast<const uint8_t*>(pcm.data()),
                                 static_cast<int>(pcm.size() * 2));
            }
            ++audio;
        }
    }
    std::lock_guard<std::mutex> g(FSockLock);
    if (FMedia) FMedia->Close();
    FMedia.reset();
}

// ---------------------------------------------------------------------------------------------
// PTZ, talk

std::string TVideoThread_608::PtzPath(int Command, int Param, int MinorVersion) {
    // Builds the CGI path for the whole-number command; PtzRequest wraps it as an HTTP request.
    auto dc = [](int c) { return "/decoder_control.cgi?command=" + std::to_string(c); };
    switch (Command) {
        // Param 3 gives ptz_patrol_rate=7.
        case -3: return "/set_misc.cgi?ptz_patrol_rate=" + std::to_string(10 - Param);
        // Param 2 gives command 35 here and 34 for command 15.
        case 14: return dc(31 + 2 * Param);
        case 15: return dc(30 + 2 * Param);
        default: break;
    }
    int code;
    switch (Command) {
        case 0: code = 0; break;
        case 1: code = 4; break;
        case 2: code = 6; break;
        case 3: code = 2; break;
        case 4: code = 12; break;
        case 5: code = 14; break;
        case 6: code = 16; break;
        case 7: code = 18; break;
        // Commands 8 and 9 use 20/21 only when the firmware's minor version is 4, otherwise 28/29.
        case 8: code = MinorVersion == 4 ? 20 : 28; break;
        case 9: code = MinorVersion == 4 ? 21 : 29; break;
        case 21: code = 26; break;
        case 22: code = 27; break;
        case 25: code = 25; break;
        case -2: code = 1; break;
        case -1: {
            // A stop repeats the stop of the last movement and never starts one.
            std::lock_guard<std::mutex> g(FPtzLock);
            if (!FMoved || FLastPtz < 0) return "";
            // Example: after command 1 (code 4), a stop sends command=5.
            return dc(FLastPtz + 1);
        }
        default: return "";   // commands outside the table send nothing (not the "up" code)
    }
    // Only commands that produced a code are remembered, for the stop that may follow.
    std::lock_guard<std::mutex> g(FPtzLock);
    FLastPtz = code;
    FMoved = true;
    return dc(code);
}

std::string TVideoThread_608::PtzRequest(const std::string& Path, const std::string& Host, int Port,
                                         const std::string& User, const std::string& Password) {
    // Any line break in user, password or host makes the request empty, so nothing is sent.
    if ((User + Password + Host).find_first_of("\r\n") != std::string::npos) return "";
    return "GET " + Path + " HTTP/1.1\r\nAccept: text/*\r\nHost: " + Host + ":" + std::to_string(Port) +
           "\r\nCatch-Control: no-cache\r\nAuthorization: Basic " + kv::EncodeBase64Line(User + ":" + Password) +
           "\r\n\r\n";
}

// Always returns 1, whether the request was sent, deferred to the version thread or dropped for an
// unknown command.
int TVideoThread_608::PTZ(int, int, int, int Command, int, int Param, uint8_t, int Delay) {
    if ((Command == 8 || Command == 9) && !FVersionRead.load()) {
        // The version is read once, off the caller's thread (often the UI thread).
        auto* t = new TPtzVersionThread(weak_from_this(), Command, Param, FAddress, FPort);
        // The thread frees itself when done; if it cannot start, it is deleted here and the
        // command is not sent.
        t->SetFreeOnTerminate(true);
        if (!t->Start()) delete t;
        (void)Delay;
        return 1;
    }
    const std::string path = PtzPath(Command, Param, FMinorVersion.load());
    const std::string req = path.empty() ? "" : PtzRequest(path, FAddress, FPort, FUser, FPassword);
    if (!req.empty()) TCallPTZThread::Run(FAddress, Delay, FPort, req);
    return 1;
}

void TVideoThread_608::PtzAfterVersion(int Command, int Param, int Minor) {
    // The flag is set on the first call even when the read failed (Minor -1), so later 8/9
    // commands go straight through with the stored minor version; a later successful read still
    // updates it.
    if (!FVersionRead.exchange(true) || Minor >= 0) {
        if (Minor >= 0) FMinorVersion = Minor;
    }
    const std::string path = PtzPath(Command, Param, FMinorVersion.load());
    const std::string req = path.empty() ? "" : PtzRequest(path, FAddress, FPort, FUser, FPassword);
    if (!req.empty()) TCallPTZThread::Run(FAddress, 0, FPort, req);
}

TAct_902_Thread::TAct_902_Thread(const std::string& Host, int Kind, const std::string& Param, int Port,
                                 const std::string& Auth)
    : kv::Thread("608-act"), FHost(Host), FParam(Param), FAuth(Auth), FKind(Kind), FPort(Port) {}

// Fire and forget: the caller does not wait for the connection or the send.
void TAct_902_Thread::Run(const std::string& Host, int Kind, const std::string& Param, int Port,
                          const std::string& Auth) {
    auto* t = new TAct_902_Thread(Host, Kind, Param, Port, Auth);
    t->SetFreeOnTerminate(true);
    if (!t->Start()) delete t;
}

std::string TAct_902_Thread::Request(int Kind, const std::string& Param, const std::string& Host, int Port,
                                     const std::string& Auth) {
    // Only kind 0 builds a request; for other kinds Execute connects and sends nothing.
    if (Kind != 0) return "";
    // A line break in any part would end the request line or a header early.
    if ((Param + Host + Auth).find_first_of("\r\n") != std::string::npos) return "";
    return "GET /camera_control.cgi?param=3&value=" + Param + " HTTP/1.1\r\nAccept: text/*\r\nHost: " + Host + ":" +
           std::to_string(Port) + "\r\nCatch-Control: no-cache\r\nAuthorization: Basic " + kv::EncodeBase64Line(Auth) +
           "\r\n\r\n";
}

void TAct_902_Thread::Execute() {
    // The name is resolved here, not by the caller: a slow resolver must not hold the window.
    uint32_t ip = 0;
    // A port outside 1..65535 or a name that does not resolve drops the action silently.
    if (FPort <= 0 || FPort > 65535 || !kv::ResolveHost(FHost, ip)) return;
    kv::SockAddr to{ip, static_cast<uint16_t>(FPort)};
    // The Host header carries the resolved address text, not the name given.
    const std::string req = Request(FKind, FParam, to.IpText(), FPort, FAuth);
    // Up to three connects, pausing ActRetryMs between them; an empty request counts as done once
    // connected, and a Sleep that returns false ends the retries.
    for (int attempt = 0; attempt < 3 && !Terminated(); ++attempt) {
        kv::TcpSocket s;
        if (s.Connect(to, Timings608().ConnectMs) && (req.empty() || s.SendAll(req, Timings608().ReadMs))) return;
        if (attempt < 2 && !Sleep(static_cast<uint32_t>(Timings608().ActRetryMs))) return;
    }
}

void TVideoThread_608::SendCameraAction(int Kind, const std::string& Param) {
    TAct_902_Thread::Run(FAddress, Kind, Param, FPort, FUser + ":" + FPassword);
}

std::shared_ptr<TDevPicture> TVideoThread_608::Snapshot() {
    // A CR/LF, '/' or '@' in the address would change the request or the URL's host part, so no
    // request is made.
    if (FAddress.empty() || FPort <= 0 || FAddress.find_first_of("\r\n/@") != std::string::npos) return nullptr;
    kv::HttpClient http;
    http.SetBasicAuth(FUser, FPassword);
    http.Options().totalTimeoutMs = Timings608().SnapshotMs;
    // The connect time-out is never longer than the total time-out; the body is capped at 8 MiB.
    http.Options().connectTimeoutMs = std::min(Timings608().SnapshotMs, Timings608().ConnectMs);
    http.Options().maxBodyBytes = 8u * 1024 * 1024;
    return SnapshotPicture(http.Get("http://" + FAddress + (FPort == 80 ? "" : ":" + std::to_string(FPort)) +
                                    "/Snapshot.cgi"));
}

bool TVideoThread_608::TalkOpen() { return WriteControl(Make608("MO_O", 11, std::string(1, '\x01'))); }

// Resets the ADPCM encoder state and the block counter so the next talk session starts from a
// clean state.
void TVideoThread_608::TalkClose() {
    {
        std::lock_guard<std::mutex> g(FTalkLock);
        FTalkPredictor = FTalkIndex = 0;
        FTalkCounter = 0;
    }
    WriteControl(Make608("MO_O", 13, ""));
}

void TVideoThread_608::GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) {
    BlockSize = 640;
    Format = AudioFormat();
}

void TVideoThread_608::SendTalkData(const uint8_t* Data, int Len) {
    // Only whole blocks of the announced size: the encoded slot holds exactly 160 bytes.
    if (!Data || Len != 640) return;
    std::string p;
    uint8_t adpcm[160];
    int16_t samples[320];
    std::memcpy(samples, Data, sizeof samples);
    {
        std::lock_guard<std::mutex> g(FTalkLock);
        // Encoder state is kept across blocks and changed under FTalkLock, so concurrent calls
        // cannot share a half-updated predictor.
        kv::AdpcmEncodeState(samples, 640, adpcm, FTalkPredictor, FTalkIndex);
        PutU32(p, static_cast<uint32_t>(kv::TickCountMs() & 0xFFFFFFFFu));
        PutU32(p, FTalkCounter++);
    }
    // The payload is tick, counter, this seconds value, a zero byte and the length 160: 17 bytes,
    // the size Read608Media reads for an audio sub-header, then the 160 encoded bytes.
    PutU32(p, static_cast<uint32_t>(LocalSeconds() - 29894400));
    p += '\0';
    PutU32(p, 160);
    p.append(reinterpret_cast<const char*>(adpcm), sizeof adpcm);
    WriteMedia(Make608("MO_V", 3, p));
}

// ---------------------------------------------------------------------------------------------

TVideoThread_608Test::TVideoThread_608Test(TVideoThread_608& Owner, std::shared_ptr<kv::TcpSocket> Control)
    : kv::Thread("608-alarms"), FOwner(Owner), FControl(std::move(Control)) {}

// Shutdown wakes the watcher's blocking read before Join, as in the session's destructor.
TVideoThread_608Test::~TVideoThread_608Test() {
    Terminate();
    if (FControl) FControl->Shutdown();
    Join();
}

// Asks opcode 255 each round and expects reply 25 with 9 bytes; body[0] is passed as the alarm
// code, and AlarmCode ignores 0.
void TVideoThread_608Test::Execute() {
    const auto& t = Timings608();
    // The same question every round: made once, so the polling allocates nothing.
    const std::string ask = Make608("MO_O", 255, "");
    while (!Terminated()) {
        // A failed write means the control connection is gone: the media loop is stopped and the
        // watcher waits before trying again.
        if (!FOwner.WriteControl(ask)) {
            FOwner.ControlBroken();
            Sleep(static_cast<uint32_t>(t.WatcherErrorMs));
            continue;
        }
        SockRead rd{*FControl, t.ReadMs, kv::TickCountMs() + static_cast<uint64_t>(t.ReadMs)};
        T608Reader reader(std::ref(rd));
        uint8_t body[9];
        if (reader.AwaitReply(25) && reader.Read(body, sizeof body)) {
            FOwner.AlarmCode(body[0]);
            continue;
        }
        if (Terminated()) break;
        // A broken connection (not a slow camera) ends the media loop too.
        if (FControl->WaitReadable(0) != 0 || !FControl->IsOpen()) FOwner.ControlBroken();
        Sleep(static_cast<uint32_t>(t.WatcherErrorMs));
    }
}
