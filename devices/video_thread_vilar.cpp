#include "devices/video_thread_vilar.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "core/encodings.h"
#include "core/settings.h"
#include "devices/call_url_thread.h"
#include "devices/dev_type_table.h"
#include "devices/mjpeg_stream.h"
#include "jpeg.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/strings.h"
#include "platform/date_time.h"

namespace {

// Values put into a request path: everything but unreserved characters percent-encoded, so a
// blank, "&" or a line break in a login cannot change the request.
std::string PercentEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string Base64OneLine(const std::string& s) {
    std::string b = EncodeBase64(s);
    std::string out;
    for (char c : b)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

TVilarTimings& VilarTimings() {
    static TVilarTimings t;
    return t;
}

TVideoThread_Vilar::TVideoThread_Vilar(const std::string& Host, int DevType, const std::string& User,
                                       const std::string& Password, bool CreateSuspended)
    : TVideoThread_Base(Host, "", User, Password, 0, CreateSuspended), FDevType(DevType) {
    ParseHostPort(Host, FAddress, FPort);
    if (FPort <= 0 || FPort > 65535) FPort = 80;
}

TVideoThread_Vilar::~TVideoThread_Vilar() {
    Terminate();
    ShutdownSocket();
    Join();
}

void TVideoThread_Vilar::GetHost(std::string& Text) { Text = FAddress; }
int TVideoThread_Vilar::GetPort() { return FPort; }

bool TVideoThread_Vilar::StartVideo() {
    FVideoWanted = true;
    return true;
}

void TVideoThread_Vilar::StopVideo() {
    FVideoWanted = false;
    ShutdownSocket();
}

bool TVideoThread_Vilar::StopAndTerminate() {
    FVideoWanted = false;
    Terminate();
    ShutdownSocket();
    return true;
}

void TVideoThread_Vilar::ShutdownSocket() {
    std::lock_guard<std::mutex> g(FSockLock);
    if (FSocket) FSocket->Shutdown();
}

std::vector<std::string> TVideoThread_Vilar::VendorWords() {
    std::vector<std::string> out;
    if (!GOptionIni) return out;
    const std::string text = GOptionIni->ReadString("Vilar", "VendorWords", "");
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        std::string w = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!w.empty() && w.front() == ' ') w.erase(0, 1);
        while (!w.empty() && w.back() == ' ') w.pop_back();
        if (!w.empty()) out.push_back(w);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string TVideoThread_Vilar::BuildRequest(const std::string& Path, const std::string& User,
                                             const std::string& Password) {
    // The path comes from the type table; a line break in it would add headers.
    if (Path.find_first_of("\r\n") != std::string::npos) return "";
    std::string path = Path;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    ReplaceAll(path, "$USERNAME$", PercentEncode(User));
    ReplaceAll(path, "$USERPWD$", PercentEncode(Password));
    // The cameras expect one "=" after the Base64 text, whatever its own padding.
    return "GET /" + path + " HTTP/1.1\r\nConnection: Keep-Alive\r\nHost:\r\nAuthorization: Basic " +
           Base64OneLine(User + ":" + Password) + "=\r\n\r\n";
}

int TVideoThread_Vilar::PTZ(int, int, int, int Command, int, int, uint8_t, int) {
    const std::string v = TDevTypeTable::ReadString(FDevType, "ptz_" + std::to_string(Command), "-1");
    if (v.empty() || v == "-1" || v.find_first_of("\r\n") != std::string::npos) return 0;
    std::string url = FAddress + ":" + std::to_string(FPort) + v;
    if (kv::LowerCase(url).rfind("http://", 0) != 0) url = "http://" + url;
    // The URL thread resolves and connects, never the caller (often the UI thread).
    TCallUrlThread::Create(url, FUser, FPassword, 5000, FAddress + ":" + std::to_string(FPort));
    return 1;
}

bool TVideoThread_Vilar::Pause() {
    const auto& t = VilarTimings();
    for (int i = 0; i < t.PauseSteps; ++i)
        if (!SleepMs(t.PauseStepMs)) return false;
    return true;
}

void TVideoThread_Vilar::Execute() {
    try {
        // The interval is fixed for the thread's life; a rate of 0 or less means no pacing.
        const double rate = FRequestedRate.load();
        const int interval = rate > 0 ? static_cast<int>(std::lround(1000.0 / rate)) : 0;
        while (!Terminated()) {
            if (!FVideoWanted.load() || FAddress.empty()) {
                DoStatusText("");
                SleepMs(VilarTimings().IdleStepMs);
                continue;
            }
            const TEnd end = RunConnection(interval);
            if (end == TEnd::Pause) Pause();
        }
    } catch (...) {
        kv::DebugLog("mjpeg thread: unexpected exception");
    }
    {
        std::lock_guard<std::mutex> g(FSockLock);
        FSocket.reset();
    }
    ThreadFinished();
    RaiseDisconnected();
}

TVideoThread_Vilar::TEnd TVideoThread_Vilar::RunConnection(int IntervalMs) {
    const auto& t = VilarTimings();
    DoStatusText("IDS_RECEIVING");
    FSessionState = 1;
    auto sock = std::make_shared<kv::TcpSocket>();
    {
        std::lock_guard<std::mutex> g(FSockLock);
        FSocket = sock;
    }
    struct Drop {
        TVideoThread_Vilar& T;
        ~Drop() {
            std::lock_guard<std::mutex> g(T.FSockLock);
            if (T.FSocket) T.FSocket->Close();
            T.FSocket.reset();
        }
    } drop{*this};
    if (Terminated() || !FVideoWanted.load()) return TEnd::Stop;
    FConnections.fetch_add(1);
    const std::string request =
        BuildRequest(TDevTypeTable::ReadString(FDevType, "video", ""), FUser, FPassword);
    if (request.empty() || !sock->Connect(FAddress, static_cast<uint16_t>(FPort), t.ConnectMs) ||
        !sock->SendAll(request, t.ReadMs)) {
        if (Terminated() || !FVideoWanted.load()) return TEnd::Stop;
        DoStatusText("IDS_ERR_CONNECT_DEV");
        return TEnd::Pause;
    }
    FConnected = false;
    FDelivered = false;
    TJpegCutter cutter;
    TChunkDecoder chunks;
    TAlarmFieldScanner alarms;
    std::string headBuf, rest;
    TMjpegHead head;
    bool haveHead = false;
    std::vector<uint8_t> buf(16384), plain;
    auto feed = [&](const uint8_t* d, size_t n) -> bool {
        const uint8_t* data = d;
        size_t len = n;
        if (head.Chunked) {
            plain.clear();
            if (!chunks.Feed(d, n, plain)) return false;
            data = plain.data();
            len = plain.size();
        }
        if (len > 14 && alarms.Feed(reinterpret_cast<const char*>(data), len))
            RaiseAlarm(true, TRIGGER_INPUT, TAlarmInfo{}, kv::Now());
        cutter.Feed(data, len, [&](const uint8_t* p, size_t l) { Picture(p, l, IntervalMs); });
        if (cutter.Largest() > FLargestPending.load()) FLargestPending = cutter.Largest();
        return true;
    };
    for (;;) {
        if (Terminated() || !FVideoWanted.load()) return TEnd::Stop;
        const long n = sock->Recv(buf.data(), buf.size(), t.ReadMs);
        if (Terminated() || !FVideoWanted.load()) return TEnd::Stop;
        if (n <= 0) break;
        if (!haveHead) {
            const int r = ParseMjpegHead(headBuf, reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n),
                                         head, rest);
            if (r < 0) break;
            if (r == 0) continue;
            haveHead = true;
            headBuf.clear();
            if (head.Status == 401) {
                DoStatusText("IDS_ERR_ACCESSAUTH");
                return TEnd::Pause;
            }
            if (FDevType == 906 && !MjpegVendorMatches(head.Text, VendorWords())) {
                DoStatusText("IDS_ERR_ILLEGALDEV");
                return TEnd::Pause;
            }
            if (alarms.Feed(head.Text.data(), head.Text.size()))
                RaiseAlarm(true, TRIGGER_INPUT, TAlarmInfo{}, kv::Now());
            alarms.Reset();
            DoStatusText("IDS_STARTRECV");
            FPaceTick = kv::TickCountMs() + 100;
            FStat.Reset();
            if (!rest.empty() && !feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size())) break;
            continue;
        }
        if (!feed(buf.data(), static_cast<size_t>(n))) break;
    }
    // End of data, a time-out or a broken stream.
    DoStatusText("IDS_NOREMOTEDATA");
    FSessionState = 6;
    // A camera that accepts and closes at once would otherwise be called in a tight loop.
    return FDelivered ? TEnd::Again : TEnd::Pause;
}

void TVideoThread_Vilar::Picture(const uint8_t* Data, size_t Len, int IntervalMs) {
    FPictures.fetch_add(1);
    kv::BitmapInfoHeader k{};
    if (Len > static_cast<size_t>(INT32_MAX) || !ReadJpegFormat(Data, static_cast<int>(Len), k)) return;
    const BITMAPINFOHEADER f = ToDevHeader(k);
    bool announce = !FConnected;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        if (FConnected && (FVideoFormat.biWidth != f.biWidth || FVideoFormat.biHeight != f.biHeight)) announce = true;
        if (announce) FVideoFormat = f;
    }
    if (announce) {
        RaiseConnected(f, WAVEFORMATEX{});
        FConnected = true;
    }
    RaiseVideoSample(static_cast<int>(FPictures.load()), Data, kv::Now(), true, static_cast<int>(Len));
    FDelivered = true;
    FSessionState = 5;
    Statistics(Len);
    if (IntervalMs > 0) {
        const uint64_t due = FPaceTick + static_cast<uint64_t>(IntervalMs);
        const uint64_t now = kv::TickCountMs();
        if (due > now) SleepMs(static_cast<int>(due - now));
        FPaceTick = kv::TickCountMs();
    }
}

void TVideoThread_Vilar::Statistics(size_t Bytes) {
    double fr = 0, kb = 0;
    if (!FStat.Count(Bytes, VilarTimings().StatisticsMs, fr, kb)) return;
    SetMeasuredFrameRate(fr);
    SetMeasuredDataRate(kb);
    const bool fps = GShowFps.load(), rate = GShowRate.load();
    const std::string sep = GVerType.load() == 105 ? " " : "\t";
    std::string text;
    if (fps) text += StatusTextOf("IDS_FRAMERATE") + ": " + FormatRate(fr) + sep + "  ";
    if (rate) text += StatusTextOf("IDS_SPEED") + ": " + FormatRate(kb) + "KBps" + sep;
    if (!fps && !rate) text = StatusTextOf("IDS_REMOTENORMAL") + sep;
    DoStatusPlain(text);
}
