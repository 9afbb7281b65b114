/*
 * Runs the UDP session thread of one camera. It binds a socket to a free port, with an optional
 * port mapping. It then finds the device's endpoint, either from a direct address or by lookup,
 * and may punch a path through the relay. It logs in with "INF", requests data with "DAT" and then
 * receives datagrams in batches. Video goes to TVideoDataThread, audio to TAudioDataThread, and
 * alarm and end markers are handled in place. FIPInfo is guarded by FInfoLock, the socket and
 * cached endpoints by FSendLock, and the formats and device block by FLock. Every change to
 * FIPInfo must be followed by UpdateEndpoints, because SendRaw and Accepted read only the cached
 * endpoints.
 */
#include "devices/video_thread.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <sys/socket.h>

#include "core/lang.h"
#include "core/settings.h"
#include "core/tools_net.h"
#include "devices/datagram_batch.h"
#include "devices/port_map_keeper.h"
#include "platform/clock.h"
#include "platform/ini_file.h"

using namespace kv::udpwire;

namespace {
constexpr int kReplyBuffer = 1064;           // a longer datagram during a request wait is the oversize case
// Large enough for any UDP datagram, so a receive never truncates one.
constexpr size_t kReceiveBuffer = 65536;
const char* const kMapDescription = "Pelorand Live";

// Falls back to the default when no option file is loaded.
int SettingInt(const char* section, const char* key, int def) {
    return GOptionIni ? GOptionIni->ReadInteger(section, key, def) : def;
}
int RelayUdpPort() { return SettingInt("Net", "RelayUdpPort", 30000); }

// Packs the four characters with the first one in the lowest byte, the order biCompression uses
// for a FourCC code.
constexpr uint32_t MakeFourCC4(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// compare clamps the length to the string's size, so a string shorter than the prefix never
// matches.
bool StartsWith(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// A refusal's key as the device sent it: printable ASCII only, bounded; else no usable key.
std::string CleanKey(const std::string& text) {
    // An empty result makes Login fall back to IDS_ERRREQUEST.
    if (text.empty() || text.size() > 64) return {};
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return {};
    return text;
}
}  // namespace

// One instance per process, made on first use and shared by every session.
TUdpSessionTimings& UdpSessionTimings() {
    static TUdpSessionTimings t;
    return t;
}

TVideoThread::TVideoThread(const std::string& Host, bool CreateSuspended, int AddressKind, int Port,
                           bool DirectAddress, unsigned Channel, const std::string& Password, const std::string& User,
                           const std::string& ID)
    : TVideoThread_Base(Host, ID, User, Password, AddressKind, CreateSuspended), FChannel(Channel),
      FDefaultPort(SettingInt("Net", "DefaultPort", 60010)), FDirectAddress(DirectAddress) {
    // An explicit Port wins. Otherwise the channel offsets the default port, so default 60010 on
    // channel 2 gives 60012.
    FRemotePort = static_cast<uint16_t>(Port > 0 ? Port : FDefaultPort + static_cast<int>(Channel));
    FIPInfo.Found = FIPInfo.Relayed = FIPInfo.UseLan = false;
    FIPInfo.Mode = 2;
    FIPInfo.Model.clear();
    // The data threads start here with this thread as their session interface. The current level
    // becomes the video thread's base level, and that thread never lowers the level below it.
    FVideoData = std::make_unique<TVideoDataThread>(this, FLevel.load());
    FAudioData = std::make_unique<TAudioDataThread>(this);
}

// The session thread is joined first, so nothing feeds the data threads while their destructors
// stop them. The socket and its mapping go last.
TVideoThread::~TVideoThread() {
    Terminate();
    Join();
    FVideoData.reset();
    FAudioData.reset();
    FreeSocket();
}

void TVideoThread::GetHost(std::string& Text) {
    std::lock_guard<std::mutex> g(FInfoLock);
    Text = FIPInfo.Host;
}

int TVideoThread::GetPort() {
    std::lock_guard<std::mutex> g(FInfoLock);
    return FIPInfo.UsePort;
}

void TVideoThread::SetDevIPInfo(const TDevIPInfo& Info) {
    {
        std::lock_guard<std::mutex> g(FInfoLock);
        FIPInfo = Info;
    }
    UpdateEndpoints();
}

TDevIPInfo TVideoThread::GetDevIPInfo() {
    std::lock_guard<std::mutex> g(FInfoLock);
    return FIPInfo;
}

// Copied under FLock, the same lock ParseInf writes the block under.
void TVideoThread::GetDeviceBlock(uint8_t (&Block)[64]) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    std::memcpy(Block, FDeviceBlock, 64);
}

// Only sets the flag. Execute's wait loop sees it and starts the next login.
bool TVideoThread::StartVideo() {
    FVideoWanted = true;
    return true;
}

// Pausing clears the video queue and its sequence state. QUT tells the device to stop sending.
// When no socket or endpoint exists yet, SendRaw returns false and nothing is sent.
void TVideoThread::StopVideo() {
    FVideoWanted = false;
    FVideoData->SetPaused(true);
    if (FSessionState.load() == 5) DoStatusText("");
    SendRaw("QUT", "");
}

// A second call returns early. The data threads are only signalled here; Execute joins them.
void TVideoThread::TerminateAll() {
    if (Terminated()) return;
    StopVideo();
    Terminate();
    FVideoData->Terminate();
    FVideoData->Wake();
    FAudioData->Stop();
}

bool TVideoThread::StopAndTerminate() {
    TerminateAll();
    return true;
}

// GVideoQueDepth is shared by every session. A relayed session gets 15. Otherwise level 1 gives
// 160, level 2 gives 70, level 3 gives 40 and any other level gives 10; for example, level 4 gives
// 10. The device is asked for the new level only while video is wanted.
void TVideoThread::SetLevel(int Level) {
    FLevel = Level;
    bool relayed;
    {
        std::lock_guard<std::mutex> g(FInfoLock);
        relayed = FIPInfo.Relayed;
    }
    GVideoQueDepth = relayed ? 15 : Level == 1 ? 160 : Level == 2 ? 70 : Level == 3 ? 40 : 10;
    if (FVideoWanted.load()) SendRaw("DAT", std::to_string(Level) + "CCH" + std::to_string(FChannel));
}

void TVideoThread::DataRates(double Fps, double KBps) {
    SetMeasuredFrameRate(Fps);
    SetMeasuredDataRate(KBps);
}

void TVideoThread::DeliverVideo(int Index, const uint8_t* Data, kv::TDateTime Time, bool Key, int Len) {
    RaiseVideoSample(Index, Data, Time, Key, Len);
}

void TVideoThread::DeliverAudio(int Index, const uint8_t* Data, int Len) { RaiseAudioSample(Index, Data, Len); }

// ---------------------------------------------------------------------------------------------
// Socket and endpoints

bool TVideoThread::CreateSocket() {
    // The lock keeps SendRaw from seeing a half-made socket. An open socket is reused as it is.
    std::lock_guard<std::mutex> g(FSendLock);
    if (FSocket && FSocket->IsOpen()) return true;
    auto s = std::make_unique<kv::UdpSocket>();
    uint16_t port = 0;
    // No shared binding: a port two sessions shared would split their traffic silently.
    if (!TTools_Net::BindFreeUdpPort(*s, 25000, &port) && !s->Bind(0, 0)) return false;
    // The port is read back from the socket, because the fallback bind lets the system pick it.
    port = s->Port();
    // Room for a burst of a large key frame's fragments (the kernel may cap it lower).
    TTools_Net::WidenReceiveBuffer(*s, 3 * 1024 * 1024);
    FLocalPort = port;
    FSocket = std::move(s);
    // FPortMapped records that a mapping was added, so FreeSocket removes it only then.
    if (auto keeper = GetPortMapKeeper()) {
        keeper->AddPortMapping("UDP", port, kMapDescription);
        FPortMapped = true;
    }
    return true;
}

// The socket is taken out under the lock. The mapping is removed and the socket closed outside it.
// A second call finds no socket and returns.
void TVideoThread::FreeSocket() {
    std::unique_ptr<kv::UdpSocket> s;
    bool mapped;
    {
        std::lock_guard<std::mutex> g(FSendLock);
        s = std::move(FSocket);
        mapped = FPortMapped;
        FPortMapped = false;
    }
    if (!s) return;
    if (mapped)
        if (auto keeper = GetPortMapKeeper()) keeper->RemovePortMapping("UDP", FLocalPort.load());
    s->Close();
}

// Names are resolved before the lock is taken, so a slow lookup never blocks senders. All three
// values are then replaced together. An unresolved device leaves port 0, which SendRaw and
// Accepted read as no device.
void TVideoThread::UpdateEndpoints() {
    TDevIPInfo info = GetDevIPInfo();
    kv::SockAddr dev, relay;
    const bool haveDev = !info.Host.empty() && kv::ResolveHost(info.Host, info.UsePort, dev);
    const bool haveRelay =
        !GProxyHost.get().empty() && kv::ResolveHost(GProxyHost.get(), static_cast<uint16_t>(RelayUdpPort()), relay);
    std::lock_guard<std::mutex> g(FSendLock);
    FDevice = haveDev ? dev : kv::SockAddr{};
    FRelay = haveRelay ? relay : kv::SockAddr{};
    // The relay is used only when it resolved. Otherwise traffic goes straight to the device even
    // if FIPInfo says relayed.
    FRelayed = info.Relayed && haveRelay;
}

// FForeign counts datagrams from any other sender.
bool TVideoThread::Accepted(const kv::SockAddr& From) {
    std::lock_guard<std::mutex> g(FSendLock);
    if (FDevice.port != 0 && From == FDevice) return true;
    if (FRelayed && From == FRelay) return true;
    ++FForeign;
    return false;
}

bool TVideoThread::SendRaw(const std::string& Tag, const std::string& Data) {
    std::lock_guard<std::mutex> g(FSendLock);
    // Before CreateSocket and ResolvePath have succeeded this sends nothing and returns false.
    if (!FSocket || !FSocket->IsOpen() || FDevice.port == 0) return false;
    std::string d;
    if (FRelayed) {
        // "REQ", the device's IPv4 address in dotted order and its port, then the request.
        TTaggedAddr rec{};
        TIPv4Bytes ip{static_cast<uint8_t>(FDevice.ip >> 24), static_cast<uint8_t>(FDevice.ip >> 16),
                      static_cast<uint8_t>(FDevice.ip >> 8), static_cast<uint8_t>(FDevice.ip)};
        TTools_Net::PackTaggedAddr("REQ", ip, rec, FDevice.port);
        d.assign(reinterpret_cast<const char*>(&rec), sizeof rec);
    }
    d += Tag;
    d += Data;
    return FSocket->SendTo(FRelayed ? FRelay : FDevice, d.data(), d.size());
}

void TVideoThread::SendNoWait(const std::string& Tag, const std::string& Data) { SendRaw(Tag, Data); }

// Pauses RequestPauseMs first; a false from SleepMs ends the request unsent. With Expect1 empty
// the request is sent without waiting. Otherwise there are up to 11 receive windows of
// WaitReceiveMs each, and the request is sent once more before the sixth. True only for a reply
// starting with Expect1 or a nonempty Expect2. A window that times out clears Reply, so a nonempty
// Reply after a false result is the last answer that did not match.
bool TVideoThread::SendRequest(const std::string& Tag, const std::string& Data, std::string& Reply,
                               const std::string& Expect1, const std::string& Expect2) {
    Reply.clear();
    const TUdpSessionTimings& tm = UdpSessionTimings();
    if (!SleepMs(tm.RequestPauseMs)) return false;
    if (!SendRaw(Tag, Data)) return false;
    if (Expect1.empty()) return true;
    // Read without FSendLock. Only this thread frees the socket.
    kv::UdpSocket* s = FSocket.get();   // only this thread frees it
    std::vector<char> buf(kReceiveBuffer);
    for (int i = 0; i < 11 && !Terminated(); ++i) {
        if (i == 5) SendRaw(Tag, Data);
        // One receive of the device: datagrams of other senders are passed over within the same
        // wait, so a stranger's burst can neither use up the receives nor hold the wait open.
        const uint64_t end = kv::TickCountMs() + static_cast<uint64_t>(std::max<int>(0, tm.WaitReceiveMs));
        long n = -2;
        for (;;) {
            const uint64_t now = kv::TickCountMs();
            kv::SockAddr from;
            // A deadline that has passed, or termination, stands for a time-out (-2), as RecvFrom
            // reports one.
            n = now >= end || Terminated() ? -2 : s->RecvFrom(buf.data(), buf.size(), from, static_cast<int>(end - now));
            if (n < 0 || Accepted(from)) break;
        }
        if (n < 0) {
            Reply.clear();
            continue;
        }
        if (n > kReplyBuffer) {
            // Larger than any reply: a stream datagram of a session the device still runs.
            SendRaw("QUT", "");
            continue;
        }
        Reply.assign(buf.data(), static_cast<size_t>(n));
        if (StartsWith(Reply, Expect1.c_str()) || (!Expect2.empty() && StartsWith(Reply, Expect2.c_str())))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Login

bool ParseInfReply(const std::string& r, TInfReply& o) {
    // The reply's length selects its layout: 125, 156 and 157 bytes carry a full video header, a
    // 64-byte device block and an audio format, at offsets shifted by the channel name and the
    // mode bytes. An 8-byte reply carries only codec and size. Any other length is refused.
    const auto* p = reinterpret_cast<const uint8_t*>(r.data());
    BITMAPINFOHEADER& v = o.Video;
    WAVEFORMATEX& a = o.Audio;
    const uint8_t* block = nullptr;
    o.HeaderMode = 0;
    o.VideoCodec = 1;
    o.AudioKind = 1;
    o.ChannelName.clear();
    if (r.size() < 3 || r.compare(0, 3, "INF") != 0) return false;
    switch (r.size()) {
        case 125:
            std::memcpy(&v, p + 3, 40);
            block = p + 43;
            std::memcpy(&a, p + 107, 18);
            break;
        case 156:
            o.ChannelName.assign(r.data() + 4, 30);
            std::memcpy(&v, p + 34, 40);
            block = p + 74;
            std::memcpy(&a, p + 138, 18);
            break;
        case 157:
            // In the 157-byte layout, a nonzero byte 3 selects header mode 2, otherwise mode 1.
            // Byte 4 equal to 2 selects codec 2.
            o.HeaderMode = p[3] != 0 ? 2 : 1;
            o.VideoCodec = p[4] == 2 ? 2 : 1;
            o.ChannelName.assign(r.data() + 5, 30);
            std::memcpy(&v, p + 35, 40);
            block = p + 75;
            std::memcpy(&a, p + 139, 18);
            break;
        // The short reply fills only some header fields. The rest keep what the caller put in
        // o.Video, which ParseInf seeds with the current format. For example, 640x480 gives
        // biSizeImage 921600. The audio format is a fixed one.
        case 8: {
            o.HeaderMode = 1;
            o.VideoCodec = p[3] != 0 ? 1 : 2;
            uint16_t w, h;
            std::memcpy(&w, p + 4, 2);
            std::memcpy(&h, p + 6, 2);
            v.biWidth = w;
            v.biHeight = h;
            v.biCompression = o.VideoCodec == 1 ? MakeFourCC4('X', 'V', 'I', 'D') : MakeFourCC4('M', 'J', 'P', 'G');
            v.biSizeImage = static_cast<uint32_t>(w) * h * 3;
            a = WAVEFORMATEX{};
            a.wFormatTag = 17;
            a.nChannels = 1;
            a.nSamplesPerSec = 11025;
            a.nAvgBytesPerSec = 5588;
            a.nBlockAlign = 256;
            a.wBitsPerSample = 4;
            a.cbSize = 2;
            o.AudioKind = 2;
            break;
        }
        default:
            return false;
    }
    // A picture size no camera sends is no answer: buffers are sized from it later.
    const int64_t h = v.biHeight < 0 ? -int64_t(v.biHeight) : v.biHeight;
    if (v.biWidth < 1 || v.biWidth > 8192 || h < 1 || h > 8192) return false;
    if (block) std::memcpy(o.DeviceBlock, block, 64);
    // The fixed 30-byte name field is cut at its first NUL.
    const size_t z = o.ChannelName.find('\0');
    if (z != std::string::npos) o.ChannelName.resize(z);
    return true;
}

// Parses into a copy and commits only on success, so a refused reply leaves the formats as they
// were.
bool TVideoThread::ParseInf(const std::string& r) {
    TInfReply o;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        o.Video = FVideoFormat;
    }
    if (!ParseInfReply(r, o)) return false;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        FVideoFormat = o.Video;
        FAudioFormat = o.Audio;
        // An 8-byte reply has no device block, so the one from an earlier login is kept.
        if (r.size() != 8) std::memcpy(FDeviceBlock, o.DeviceBlock, 64);
    }
    if (!o.ChannelName.empty()) {
        std::lock_guard<std::mutex> g(FInfoLock);
        FIPInfo.ChannelName = o.ChannelName;
    }
    FVideoCodec = o.VideoCodec;
    FAudioKind = o.AudioKind;
    FVideoData->SetHeaderMode(o.HeaderMode);
    // The queue depth follows the codec: 160 for codec 2, 60 otherwise. A later SetLevel or
    // relayed path overrides it.
    GVideoQueDepth = o.VideoCodec == 2 ? 160 : 60;
    return true;
}

bool TVideoThread::Login(int Attempts) {
    // Stale datagrams from an earlier session are dropped first, so they cannot be taken as this
    // login's reply.
    DiscardQueued(*FSocket, UdpSessionTimings().WaitReceiveMs);
    FVideoCodec = 1;
    FAudioKind = 1;
    FNoResponse = false;
    bool anyAnswer = false;
    // Credentials are "user;password", or just the password when no user is set.
    const std::string cred = FUser.empty() ? FPassword : FUser + ";" + FPassword;
    for (int i = 0; i < Attempts && !Terminated(); ++i) {
        std::string reply;
        SendRequest("INF", cred, reply, "INF", "ERR");
        if (!reply.empty()) anyAnswer = true;
        // A refusal ends the login at once, with no further attempts.
        if (StartsWith(reply, "ERR")) {
            const std::string key = CleanKey(reply.substr(3));
            FErrorText = key.empty() ? "IDS_ERRREQUEST" : key;
            return false;
        }
        if (reply.size() < 3 || !StartsWith(reply, "INF")) continue;
        if (ParseInf(reply)) return true;
    }
    FErrorText = "IDS_NORESPONSE";
    // FNoResponse is true only when no attempt got any reply at all.
    FNoResponse = !anyAnswer;
    return false;
}

bool TVideoThread::LoginWithRetry() {
    TDevIPInfo info = GetDevIPInfo();
    // A device found on the LAN gets one attempt, any other device three. A second round of three
    // follows only when nothing answered and the path is not relayed yet.
    const int n = (info.Found && info.UseLan) ? 1 : 3;
    if (Login(n)) return true;
    if (FNoResponse.load() && !info.Relayed && !Terminated()) return Login(3);
    return false;
}

bool TVideoThread::RequestData() {
    // For example, level 1 on channel 0 sends "1CCH0". The request is tried twice at most.
    const std::string data = std::to_string(FLevel.load()) + "CCH" + std::to_string(FChannel);
    for (int i = 0; i < 2 && !Terminated(); ++i) {
        std::string reply;
        if (SendRequest("DAT", data, reply, "DAT", "") && StartsWith(reply, "DAT")) return true;
    }
    return false;
}

void TVideoThread::ErrorText(const std::string& Key) { DoStatusText(Key); }

// An unknown endpoint is filled in first. With a direct address, the host comes from FHost and the
// port is always FRemotePort. Otherwise a lookup runs on the session socket, so CreateSocket must
// come first. A found device with port 0 shows IDS_NODEV and fails.
bool TVideoThread::ResolvePath() {
    TDevIPInfo info = GetDevIPInfo();
    if (!info.Found) {
        if (FDirectAddress) {
            std::string host;
            int port = 0;
            ParseHostPort(FHost, host, port);
            info.Host = host;
            info.UsePort = FRemotePort;
            info.Found = true;
            std::lock_guard<std::mutex> g(FInfoLock);
            FIPInfo = info;
        } else {
            TDevIPInfo found = info;
            if (!LookupByGES(FSocket.get(), FID, found, GVerType.load() == 100003 ? 1 : static_cast<int>(FChannel)))
                return false;
            std::lock_guard<std::mutex> g(FInfoLock);
            FIPInfo = found;
            info = found;
        }
    }
    // Runs on every path, so the cached endpoints match FIPInfo before anything is sent.
    UpdateEndpoints();
    if (info.Found && info.UsePort == 0) DoStatusText("IDS_NODEV");
    return info.Found && info.UsePort != 0 && !info.Host.empty();
}

// Any exception, from socket work through the login, makes the connect fail instead of leaving the
// caller.
bool TVideoThread::Connect() {
    try {
        if (!CreateSocket()) return false;
        if (!ResolvePath()) return false;
        TDevIPInfo info = GetDevIPInfo();
        if (info.Relayed) GVideoQueDepth = 15;
        // The path is punched only for a device off the LAN, with a relay configured, no direct
        // address and no relay in use yet.
        if (!info.UseLan && !GProxyHost.get().empty() && !FDirectAddress && !info.Relayed) {
            // Hole punch through the relay: the device answers "CVT" from its own endpoint.
            kv::SockAddr relay;
            if (kv::ResolveHost(GProxyHost.get(), static_cast<uint16_t>(RelayUdpPort()), relay)) {
                const std::string cvu = "CVU" + info.Host + "\x05" + std::to_string(info.UsePort);
                uint32_t devIp = 0, lanIp = 0;
                kv::ResolveHost(info.Host, devIp);
                if (!info.LanHost.empty()) kv::ResolveHost(info.LanHost, lanIp);
                std::vector<char> buf(kReceiveBuffer);
                bool punched = false;
                // Listens for 21 windows and sends the relay request before the first and the
                // eleventh. A "CVT" counts only when it comes from the device's resolved or LAN
                // address, and its source endpoint becomes the device's endpoint.
                for (int i = 0; i < 21 && !punched && !Terminated(); ++i) {
                    if (i == 0 || i == 10) FSocket->SendTo(relay, cvu.data(), cvu.size());
                    kv::SockAddr from;
                    const long n = FSocket->RecvFrom(buf.data(), buf.size(), from, UdpSessionTimings().WaitReceiveMs);
                    if (n < 3 || std::memcmp(buf.data(), "CVT", 3) != 0) continue;
                    if (from.ip != devIp && (lanIp == 0 || from.ip != lanIp)) continue;   // only the device
                    std::lock_guard<std::mutex> g(FInfoLock);
                    FIPInfo.Host = from.IpText();
                    FIPInfo.UsePort = from.port;
                    FIPInfo.Relayed = false;
                    // An answer from the client's own public address is replaced by the device's
                    // LAN address.
                    if (!FIPInfo.LanHost.empty() && FIPInfo.Host == FIPInfo.ClientHost) FIPInfo.Host = FIPInfo.LanHost;
                    punched = true;
                }
                UpdateEndpoints();
            }
        }
        // Connect always ends in a single login attempt.
        FSessionState = 2;
        return Login(1);
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Session loop

void TVideoThread::NoData() {
    // The status text is shown only when FReportNoData is set. Pausing empties the video queue,
    // and state 6 marks the stream as stopped for lack of data.
    if (FReportNoData.load()) DoStatusText("IDS_NOREMOTEDATA");
    FVideoData->SetPaused(true);
    FSessionState = 6;
    RaiseError(ERRTYPE_VIDEO);
}

void TVideoThread::Execute() {
    const TUdpSessionTimings& tm = UdpSessionTimings();
    // The level starts at 0 for every run of the thread.
    FLevel = 0;
    bool ended = false;   // a first-pass failure ended the session
    try {
        if (!CreateSocket()) {
            RaiseDisconnected();
            ended = true;
        }
        while (!ended && !Terminated()) {
            if (ResolvePath()) break;
            // After a failed lookup the thread waits 60 lookup steps, checking for termination at
            // each step, and then tries again.
            for (int i = 0; i < 60 && !Terminated(); ++i) SleepMs(tm.LookupStepMs);
        }
    } catch (...) {
    }
    // A stop during the lookup frees the socket and reports the disconnect here, so the session
    // loop never starts.
    if (Terminated() && !ended) {
        FreeSocket();
        RaiseDisconnected();
        ended = true;
    }
    if (!ended) {
        // A relayed path keeps the shortest jitter queue from the start.
        if (GetDevIPInfo().Relayed) GVideoQueDepth = 15;
        TDatagramBatch batch;
        bool first = true;
        while (!Terminated() && !ended) {
            bool leave = false;
            while (!leave && !Terminated()) {
                try {
                    // Not wanted: wait here (and only here), so a stopped stream never loops on logins.
                    while (!FVideoWanted.load() && !Terminated()) {
                        SleepMs(tm.PauseStepMs);
                        if (FSessionState.load() == 5) DoStatusText("");
                    }
                    if (Terminated()) break;
                    TDevIPInfo info = GetDevIPInfo();
                    // Terminated is passed as the cancel test, so punching stops as soon as the
                    // thread is stopped.
                    PunchUdpPath(FSocket.get(), info, [this] { return Terminated(); }, false);
                    if (Terminated()) break;
                    if (GVerType.load() == 100003) {
                        std::string r;
                        SendRequest("CMD", std::to_string(FLevel.load()) + "CCH" + std::to_string(FChannel), r,
                                    "CMD", "");
                    }
                    FSessionState = 2;
                    DoStatusText("IDS_RECEIVING");
                    // The first remedy for a failed login is the relay, when one is configured and
                    // the path is neither direct nor relayed yet. After an earlier success, the
                    // pass ends and the reconnect wait follows. On the very first pass the session
                    // ends for good, except for version type 105, which raises a connect error and
                    // goes on to request data.
                    if (!LoginWithRetry()) {
                        if (Terminated()) break;
                        info = GetDevIPInfo();
                        if (!info.Relayed && !FDirectAddress && !GProxyHost.get().empty()) {
                            {
                                std::lock_guard<std::mutex> g(FInfoLock);
                                FIPInfo.Relayed = true;
                            }
                            UpdateEndpoints();
                            continue;
                        }
                        if (!first) {
                            ErrorText(FErrorText);
                            leave = true;
                            break;
                        }
                        if (GVerType.load() == 105) {
                            RaiseError(ERRTYPE_CONNECT);
                        } else {
                            SendRaw("QUT", "");
                            ErrorText(FErrorText);
                            ended = true;
                            break;
                        }
                    }
                    // Handled like a failed login: a later pass ends and waits to reconnect. A
                    // first pass ends the session, again except for version type 105.
                    if (!RequestData()) {
                        if (Terminated()) break;
                        if (!first) {
                            leave = true;
                            break;
                        }
                        if (GVerType.load() == 105) {
                            RaiseError(ERRTYPE_CONNECT);
                        } else {
                            SendRaw("QUT", "");
                            DoStatusText("IDS_ERRREQUEST");
                            ended = true;
                            break;
                        }
                    }
                    BITMAPINFOHEADER v;
                    WAVEFORMATEX a;
                    {
                        std::lock_guard<std::recursive_mutex> g(FLock);
                        v = FVideoFormat;
                        a = FAudioFormat;
                    }
                    // When the handler refuses the format, video is marked unwanted. The receive
                    // loop is then skipped and the next pass waits in the not-wanted loop.
                    if (!RaiseConnected(v, a)) FVideoWanted = false;
                    DoStatusText("IDS_STARTRECV");
                    FVideoData->SetPaused(false);
                    uint64_t keepAlive = kv::TickCountMs();
                    first = false;
                    // Idle time counts from the last video datagram of the device, so that
                    // traffic of other senders never hides a device that went silent.
                    uint64_t lastVideo = kv::TickCountMs();
                    int idle = 0;
                    // Idle time is counted in units of ReceiveMs. For example, with a 500 ms unit,
                    // 3 s without video gives idle 6.
                    const uint64_t unit = static_cast<uint64_t>(std::max<int>(1, tm.ReceiveMs));
                    while (!Terminated() && FVideoWanted.load()) {
                        // Everything queued in one call: a picture comes as a burst of fragments.
                        // A time-out or an error stands as one "datagram" of that result.
                        const long got = batch.Receive(*FSocket, tm.ReceiveMs);
                        // A time-out or error runs the loop once, with n equal to that result and
                        // no data.
                        const size_t count = got > 0 ? static_cast<size_t>(got) : 1;
                        bool stop = false;
                        bool midFrame = false;   // the last video fragment taken leaves its frame open
                        for (size_t i = 0; i < count && !stop; ++i) {
                            if (i > 0 && (Terminated() || !FVideoWanted.load())) break;
                            const long n = got > 0 ? static_cast<long>(batch.Len(i)) : got;
                            const uint8_t* d = got > 0 ? batch.Data(i) : nullptr;
                            // Only datagrams from the device or the relay in use are read. An
                            // empty datagram still counts as the device's.
                            const bool mine = n >= 0 && Accepted(batch.From(i));
                            if (mine) {
                                FSessionState = 5;
                                bool end = false;
                                // The first byte gives the kind: 0 for video, 1 for audio, 2 for a
                                // tagged control message. Each kind's minimum length covers the
                                // header read from it.
                                if (n >= 18 && d[0] == 0) {
                                    midFrame = I16(d + 9) >= 1;
                                    const int r = FVideoData->AddPacket(d, static_cast<int>(n));
                                    // In header mode 2, each accepted sequence number is
                                    // acknowledged with NBK. A refused packet returns 0 and is not
                                    // acknowledged.
                                    if (FVideoData->HeaderMode() == 2 && r > 0) SendRaw("NBK", std::to_string(r));
                                    lastVideo = kv::TickCountMs();
                                    idle = 0;
                                } else if (n >= 14 && d[0] == 1) {
                                    FAudioData->AddPacket(d, static_cast<int>(n));
                                } else if (n >= 4 && d[0] == 2 && std::memcmp(d + 1, "ALM", 3) == 0) {
                                    // An 'S' after "ALM" raises a motion alarm as started.
                                    // Anything else, including no fifth byte, raises it as ended.
                                    RaiseAlarm(n >= 5 && d[4] == 'S', TRIGGER_MOTION, TAlarmInfo{}, 0);
                                } else if (n >= 4 && d[0] == 2 && std::memcmp(d + 1, "END", 3) == 0) {
                                    end = true;
                                }
                                if (end) {
                                    NoData();
                                    stop = true;
                                    break;
                                }
                                // Any datagram of the device clears the video error, even one that
                                // is not video.
                                RaiseErrorClear(ERRTYPE_VIDEO);
                            } else if (n == -1) {
                                // A socket error sleeps briefly, so a failing socket does not spin
                                // the loop.
                                SleepMs(10);
                            }
                            // Idle time is checked only when no video datagram was taken. Once it
                            // passes IdleLimit, the device counts as silent.
                            if (!mine || n == 0 || d[0] != 0) {
                                idle = static_cast<int>((kv::TickCountMs() - lastVideo) / unit);
                                if (idle > tm.IdleLimit) {
                                    NoData();
                                    stop = true;
                                }
                            }
                        }
                        if (stop) break;
                        // A camera spreads a large frame over bursts of fragments: the rest is let
                        // gather, so that it is taken in one more call, not a wake-up a burst.
                        if (midFrame) batch.GatherPause(tm.GatherUs);
                        // Sends LGN every KeepAliveMs while the stream runs.
                        if (kv::TickCountMs() - keepAlive > static_cast<uint64_t>(tm.KeepAliveMs)) {
                            SendRaw("LGN", "");
                            keepAlive = kv::TickCountMs();
                        }
                    }
                    // At five idle units or more the pass leaves for the reconnect wait. A stop
                    // for other reasons, such as an END marker or video no longer wanted, starts
                    // the next pass without that wait.
                    if (idle >= 5) leave = true;
                } catch (...) {
                    leave = true;   // the pass ends; the loop goes on
                }
            }
            if (ended || Terminated()) break;
            // Between sessions the thread waits nine reconnect steps, checking for termination at
            // each step.
            for (int i = 0; i < 9 && !Terminated(); ++i) SleepMs(tm.ReconnectStepMs);
        }
        // Only a session that got past its first phase reaches this point. The other paths have
        // already raised the disconnect.
        SendRaw("QUT", "");
        RaiseDisconnected();
    }
    // The data threads end with the session, joined here and not on the thread that stopped it.
    FVideoData->Terminate();
    FVideoData->Wake();
    FAudioData->Stop();
    // Each wait is bounded to 10 s, so a data thread that does not end cannot hold this thread
    // forever.
    FVideoData->WaitFor(10000);
    FAudioData->WaitFor(10000);
    FreeSocket();
    ThreadFinished();
}
