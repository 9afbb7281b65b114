#include "devices/video_thread_913.h"

#include <cstdio>
#include <cstring>

#include "codec/jpeg.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/log.h"

namespace {

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

size_t TVideoThread_913::PictureBytes(int Width, int Height) {
    if (Width <= 0 || Height == 0) return 0;
    const size_t h = static_cast<size_t>(Height < 0 ? -static_cast<int64_t>(Height) : Height);
    const size_t stride = (static_cast<size_t>(Width) * 3 + 3) & ~size_t(3);
    const size_t n = stride * h;
    return n <= DEV_MAX_RGB_BYTES ? n : 0;
}

bool TVideoThread_913::FrameOfSize(const uint8_t* Data, int Len, int Width, int Height) {
    if (!Data || Len < 4 || Data[0] != 0xFF || Data[1] != 0xD8 || PictureBytes(Width, Height) == 0) return false;
    // Only a picture of the announced size is a picture of this format.
    kv::BitmapInfoHeader f{};
    return ReadJpegFormat(Data, Len, f) && f.biWidth == Width && std::abs(f.biHeight) == std::abs(Height);
}

// ---------------------------------------------------------------------------------------------
// Driver

TVideoThread_Video::TVideoThread_Video(const std::shared_ptr<TVideoThread_913>& Owner)
    : TOutsideDriver(Owner, "913-driver") {
    FID = Owner->DeviceID();
    FAddress = Owner->Address();
    FPort = Owner->GetPort();
    FUser = Owner->UserName();
    FPassword = Owner->Password();
    FRate = Owner->GetRequestedRate();
}

TVideoThread_Video::~TVideoThread_Video() {
    Terminate();
    Join();
}

void TVideoThread_Video::Unblock() {
    // Ends the session call the driver is blocked in (a session not yet begun ends at once).
    std::lock_guard<std::mutex> g(FSessionLock);
    if (FDll) FDll->DisConnect();
}

void TVideoThread_Video::ClearCallbacks() {
    // The binding is made and freed on this thread only.
    if (!FDll) return;
    FDll->SetOnStatus(nullptr, nullptr);
    FDll->SetOnConnected(nullptr, nullptr);
    FDll->SetOnUnVSample(nullptr, nullptr);
    FDll->SetOnASample(nullptr, nullptr);
    FDll->SetOnAlarm(nullptr, nullptr);
}

int TVideoThread_Video::LibPutDevName(const std::string& Name) { return FDll ? FDll->PutDevName(Name) : -1; }
int TVideoThread_Video::LibStartRec(int Slot, const std::string& FileName, bool TurnImage) {
    return FDll ? FDll->StartRec(Slot, FileName, TurnImage) : -1;
}
int TVideoThread_Video::LibStopRec(int Slot) { return FDll ? FDll->StopRec(Slot) : -1; }

void TVideoThread_Video::Execute() {
    auto dll = std::make_unique<TDevDLL_913>();
    // Without the library (or its session call) there is no session: the driver ends at once.
    if (!dll->Loaded() || !dll->CanConnect()) return;
    dll->Init();
    TDevDLL_913* d = dll.get();
    {
        std::lock_guard<std::mutex> g(FSessionLock);
        FDll = std::move(dll);
    }
    if (Owner() && !Terminated()) {
        d->SetOnStatus(&CbStatus, this);
        d->SetOnConnected(&CbFormat, this);
        d->SetOnUnVSample(&CbRawVideo, this);
        d->SetOnASample(&CbAudio, this);
        d->SetOnAlarm(&CbAlarm, this);
    }
    d->PutIP(FID, FAddress, FPort);
    d->PutAuth(FUser, FPassword);
    d->PutVRate(FRate);
    SessionReady();
    while (!Terminated()) {
        d->Connect();   // the whole session; DisConnect from Stop ends it
        if (Terminated()) break;
        // The session ended by itself: a new one after a pause, for as long as the rate is wanted.
        if (!Pause(OutsideLibTimings().ReconnectMs)) break;
    }
    SessionGone();
    ClearCallbacks();
    std::unique_ptr<TDevDLL_913> gone;
    {
        std::lock_guard<std::mutex> g(FSessionLock);
        FDll->Unit();
        gone = std::move(FDll);
    }
    gone.reset();   // the library goes with its last binding
}

// ---------------------------------------------------------------------------------------------
// Talk answer

int T913TalkReply::Feed(const uint8_t* Data, size_t Len) {
    for (size_t i = 0; i < Len && FResult == 0; ++i) {
        const char c = static_cast<char>(Data[i]);
        if (c == '\n') {
            if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
            FResult = FLine == "OK" ? 1 : -1;
        } else if (FLine.size() >= kMaxLine) {
            FResult = -1;
        } else {
            FLine += c;
        }
    }
    return FResult;
}

// ---------------------------------------------------------------------------------------------
// Stream thread

TVideoThread_913::TVideoThread_913(const std::string& Host, const std::string& User, const std::string& Password,
                                   bool CreateSuspended)
    : TVideoThread_OutsideLib(913, Host, User, Password, CreateSuspended) {}

TVideoThread_913::~TVideoThread_913() {
    Terminate();
    Join();
}

std::shared_ptr<TOutsideDriver> TVideoThread_913::MakeDriver() {
    return std::make_shared<TVideoThread_Video>(std::static_pointer_cast<TVideoThread_913>(shared_from_this()));
}

void TVideoThread_913::FormatChanged(const BITMAPINFOHEADER& Format) {
    std::lock_guard<std::mutex> g(FPicLock);
    FPicWidth = Format.biWidth;
    FPicHeight = Format.biHeight;
}

void TVideoThread_913::OnLibRawVideo(const uint8_t* Data, int Len) {
    TVideoThread_OutsideLib::OnLibRawVideo(Data, Len);
    if (Terminated() || !Receiving() || !Data || Len < 4 || Data[0] != 0xFF || Data[1] != 0xD8) return;
    int w, h;
    {
        std::lock_guard<std::mutex> g(FPicLock);
        w = FPicWidth;
        h = FPicHeight;
    }
    if (!FrameOfSize(Data, Len, w, h)) {
        ++FDropped;
        return;
    }
    // The picture goes on as the JPEG it is: the device decodes it to planes for its cells and
    // keeps it for its 24-bit picture, as it does with the other JPEG cameras.
    RaiseVideoSample(NextFrameIndex(), Data, kv::Now(), true, Len);
}

std::string TVideoThread_913::PTZPath(int Command, int Param) {
    switch (Command) {
        case 0: return "PTZ up";
        case 1: return "PTZ left";
        case 2: return "PTZ right";
        case 3: return "PTZ down";
        case 14: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(Param) & 0xFF);
            return std::string("PTZ Position") + hex;
        }
        case 21: return "PTZ leftright";
        case 22: return "PTZ updown";
        case -1: return "PTZ stop";
        default: return "";
    }
}

int TVideoThread_913::PTZ(int, int, int, int Command, int, int Param, uint8_t, int) {
    const std::string path = PTZPath(Command, Param);
    std::string host;
    GetHost(host);
    const int port = GetPort();
    if (path.empty() || host.empty() || port <= 0) return 0;
    // The account travels in clear by the camera's protocol; a line break would inject a header.
    if (HasLineBreak(host) || HasLineBreak(FUser) || HasLineBreak(FPassword)) return 0;
    const uint64_t gap = static_cast<uint64_t>(std::max<int>(0, OutsideLibTimings().PTZGapMs));
    uint64_t sendAt;
    {
        std::lock_guard<std::mutex> g(FPTZLock);
        const uint64_t now = kv::TickCountMs();
        if (Command == -1) {
            // A stop is never dropped: it goes no earlier than the gap after the previous request.
            sendAt = FHavePTZ && FLastPTZ + gap > now ? FLastPTZ + gap : now;
        } else {
            if (FHavePTZ && now < FLastPTZ + gap) return 0;
            sendAt = now;
        }
        FLastPTZ = sendAt;
        FHavePTZ = true;
    }
    std::string request = "GET /" + path + " HTTP/1.1\r\nAccept: text/*\r\nHost: " + host + ":" +
                          std::to_string(port) + "\r\nCatch-Control: no-cache\r\nAuthorization: " + FUser + ":" +
                          FPassword + "\r\n\r\n";
    // The camera's ordered request worker, off the caller's (UI) thread; never logged (it carries
    // the account).
    TCallPTZThread::RunAt(host, sendAt, port, request);
    return 1;
}

bool TVideoThread_913::TalkOpen() {
    std::string host;
    GetHost(host);
    const int port = GetPort();
    std::lock_guard<std::mutex> g(FTalkLock);
    FTalk.Close();
    if (host.empty() || port <= 0) return false;
    const TOutsideLibTimings& tm = OutsideLibTimings();
    kv::TcpSocket s;
    if (!s.Connect(host, static_cast<uint16_t>(port), tm.ConnectMs) ||
        !s.SendAll(std::string("GET /2way.a\r\n"), tm.ConnectMs))
        return false;
    T913TalkReply reply;
    const uint64_t end = kv::TickCountMs() + static_cast<uint64_t>(std::max<int>(0, tm.TalkReplyMs));
    int result = 0;
    uint8_t buf[64];
    while (result == 0) {
        const uint64_t now = kv::TickCountMs();
        if (now >= end) return false;
        // One byte at a time: what follows the line belongs to the channel.
        const long n = s.Recv(buf, 1, static_cast<int>(end - now));
        if (n <= 0) return false;
        result = reply.Feed(buf, static_cast<size_t>(n));
    }
    if (result != 1) return false;
    FTalk = std::move(s);
    return true;
}

void TVideoThread_913::TalkClose() {
    std::lock_guard<std::mutex> g(FTalkLock);
    FTalk.Close();
}

bool TVideoThread_913::IsTalking() {
    std::lock_guard<std::mutex> g(FTalkLock);
    return FTalk.IsOpen();
}

void TVideoThread_913::GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) {
    // G.711 mu-law, 44 100 samples/s, one channel.
    BlockSize = 960;
    Format = WAVEFORMATEX{};
    Format.wFormatTag = 7;
    Format.nChannels = 1;
    Format.nSamplesPerSec = 44100;
    Format.nAvgBytesPerSec = 44100;
    Format.nBlockAlign = 1;
    Format.wBitsPerSample = 8;
}

void TVideoThread_913::SendTalkData(const uint8_t* Data, int Len) {
    if (!Data || Len <= 0) return;
    std::lock_guard<std::mutex> g(FTalkLock);
    if (!FTalk.IsOpen()) return;
    if (!FTalk.SendAll(Data, static_cast<size_t>(Len), OutsideLibTimings().ConnectMs)) FTalk.Close();
}

std::shared_ptr<TDevPicture> TVideoThread_913::Snapshot() {
    std::string host;
    GetHost(host);
    const int port = GetPort();
    if (host.empty() || port <= 0 || HasLineBreak(host)) return nullptr;
    // The camera's path has no "?" before its parameter.
    const std::string url = "http://" + host + (port != 80 ? ":" + std::to_string(port) : std::string()) +
                            "/snapshot.html&res=";
    kv::HttpClient http;
    http.SetBasicAuth(FUser, FPassword);
    http.Options().totalTimeoutMs = OutsideLibTimings().SnapshotMs;
    http.Options().connectTimeoutMs = std::min<long>(OutsideLibTimings().SnapshotMs, 20000);
    http.Options().maxBodyBytes = 8u * 1024 * 1024;
    return SnapshotPicture(http.Get(url));
}
