#include "devices/video_thread_608_udp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "core/settings.h"
#include "core/tools_net.h"
#include "devices/video_thread_608.h"
#include "ima_adpcm.h"
#include "jpeg.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/ini_file.h"
#include "platform/log.h"

namespace {

constexpr size_t kMopHead = 22;
constexpr size_t kAudioLen = 186;
constexpr size_t kMaxAudio = 50;
constexpr size_t kMaxPackets = 200;
constexpr size_t kMaxListed = 8192;      // fragments listed at most, whatever their frames
constexpr size_t kSpareBytes = 4096;     // a spare fragment buffer is at most this large
constexpr size_t kMaxSpare = 1024;       // spare fragment buffers kept: a large picture's worth
constexpr int64_t kMaxLead10 = 200;   // 2 s in 10 ms units
constexpr size_t kAnswerBuffer = 1064;   // the protocol's receive buffer while a request waits
constexpr size_t kLargest = 65536;       // any UDP datagram fits

// The relay's UDP port (a setting, so tests can point it at a loopback stand-in).
int MopRelayPort() { return GOptionIni ? GOptionIni->ReadInteger("Net", "RelayUdpPort", 30000) : 30000; }

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
int16_t Le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

TMopTimings& TimingsMop() {
    static TMopTimings t;
    return t;
}

std::string MopRelayRequest(const std::string& ID) {
    std::string d = "MO_Pr";
    std::string id(30, '\0');
    std::memcpy(&id[0], ID.data(), std::min<size_t>(30, ID.size()));
    d += id;
    Put32(d, 1);
    Put32(d, 1);
    return d;
}

void AppendMopRelayed(std::string& Out, const kv::SockAddr& Device, const std::string& Datagram) {
    TTaggedAddr rec{};
    const TIPv4Bytes ip{static_cast<uint8_t>(Device.ip >> 24), static_cast<uint8_t>(Device.ip >> 16),
                        static_cast<uint8_t>(Device.ip >> 8), static_cast<uint8_t>(Device.ip)};
    TTools_Net::PackTaggedAddr("REQ", ip, rec, Device.port);
    Out.append(reinterpret_cast<const char*>(&rec), sizeof rec);
    Out += Datagram;
}

// ---------------------------------------------------------------------------------------------
// Fragments and frames

void TMopFrames::Recycle(std::vector<uint8_t>& Data) {
    // Only buffers of a usual fragment's size are kept: a flood of large ones is freed.
    if (FSpare.size() < kMaxSpare && Data.capacity() <= kSpareBytes) FSpare.push_back(std::move(Data));
}

void TMopFrames::Clear() {
    for (Packet& p : FVideo) Recycle(p.Data);
    FVideo.clear();
    FVideoBytes = 0;
    FAudio.clear();
    FDoneCount = 0;
    FBaseSet = false;
}

bool TMopFrames::Recent(uint32_t Id) const {
    const size_t n = std::min(FDoneCount, kRecent);
    for (size_t i = 0; i < n; ++i)
        if (FDone[i] == Id) return true;
    return false;
}

void TMopFrames::Finished(uint32_t Id) { FDone[FDoneCount++ % kRecent] = Id; }

void TMopFrames::DropFrame(uint32_t Id) {
    for (Packet& p : FVideo) {
        if (p.Frame != Id) continue;
        FVideoBytes -= p.Data.size();
        Recycle(p.Data);
    }
    FVideo.erase(std::remove_if(FVideo.begin(), FVideo.end(), [&](const Packet& p) { return p.Frame == Id; }),
                 FVideo.end());
    Finished(Id);
}

bool TMopFrames::StoreVideo(const uint8_t* Data, size_t Len) {
    if (Len <= 21 || Len < kMopHead) return false;
    Packet p;
    p.Stamp = Le32(Data + 9);
    p.Frame = Le32(Data + 14);
    p.Count = Le16(Data + 18);
    p.Index = Le16(Data + 20);
    // A late copy of a finished frame is acknowledged and forgotten.
    if (Recent(p.Frame)) return true;
    for (const auto& q : FVideo)
        if (q.Frame == p.Frame && q.Index == p.Index) return true;
    if (!FSpare.empty()) {
        p.Data = std::move(FSpare.back());
        FSpare.pop_back();
    }
    p.Data.assign(Data + kMopHead, Data + Len);
    FVideoBytes += p.Data.size();
    if (FVideo.capacity() == 0) FVideo.reserve(kMaxPackets);
    FVideo.push_back(std::move(p));
    return true;
}

bool TMopFrames::StoreAudio(const uint8_t* Data, size_t Len) {
    if (Len < kAudioLen) return false;
    Audio a;
    a.Stamp = Le32(Data + 13);
    std::memcpy(a.Data, Data + 26, 160);
    if (FAudio.capacity() == 0) FAudio.reserve(kMaxAudio + 1);
    FAudio.push_back(a);
    if (FAudio.size() > kMaxAudio) FAudio.erase(FAudio.begin(), FAudio.end() - static_cast<long>(kMaxAudio));
    return true;
}

void TMopFrames::Assemble(uint64_t Tick10, const std::function<bool(const Frame&)>& OnFrame,
                          const std::function<void(const uint8_t*)>& OnAudio,
                          const std::function<void(bool)>& Quality) {
    while (!FVideo.empty()) {
        const Packet& head = FVideo.front();
        const uint32_t id = head.Frame;
        const int count = head.Count;
        if (head.Index != 0 || count < 1) {
            DropFrame(id);
            Quality(false);
            continue;
        }
        // Fewer fragments listed than the head frame needs: it cannot be whole, and with this
        // few listed no limit can be reached either. Spares a scan of the list for every
        // fragment of a picture arriving in order.
        if (FVideo.size() < static_cast<size_t>(count) && FVideo.size() <= kMaxPackets && FVideoBytes <= kMaxBytes)
            break;
        // The frame is whole when its fragments are exactly the indices 0 .. count - 1 (each is
        // listed once at most).
        FParts.assign(static_cast<size_t>(count), nullptr);
        size_t own = 0;
        bool inRange = true;
        for (const auto& p : FVideo) {
            if (p.Frame != id) continue;
            ++own;
            if (p.Index < 0 || p.Index >= count) inRange = false;
            else FParts[static_cast<size_t>(p.Index)] = &p;
        }
        const bool complete = inRange && own == static_cast<size_t>(count);
        // The limits count the packets of the frames behind this one: a large picture's own
        // fragments never count against it, while the bytes and packets listed stay bounded.
        const bool crowded = FVideo.size() - own > kMaxPackets;
        if (!complete) {
            if (crowded || FVideoBytes > kMaxBytes || FVideo.size() > kMaxListed) {
                DropFrame(id);
                Quality(false);
                continue;
            }
            break;
        }
        if (FBaseSet) {
            // Signed differences: a clock jump or the 32-bit wrap never holds a frame for good.
            const int64_t lead = static_cast<int64_t>(static_cast<int32_t>(head.Stamp - FBaseStamp)) -
                                 static_cast<int64_t>(Tick10 - FBaseTick);
            if (lead > 0) {
                if (lead <= kMaxLead10 && !crowded) break;
                FBaseStamp = head.Stamp;
                FBaseTick = Tick10;
            }
        }
        Frame& f = FFrame;
        f.Id = id;
        f.Stamp = head.Stamp;
        f.Jpeg.clear();
        for (const Packet* p : FParts) f.Jpeg.insert(f.Jpeg.end(), p->Data.begin(), p->Data.end());
        DropFrame(id);
        if (OnFrame(f) && !FBaseSet) {
            FBaseSet = true;
            FBaseStamp = f.Stamp;
            FBaseTick = Tick10;
        }
    }
    size_t played = 0;
    while (played < FAudio.size()) {
        const Audio& a = FAudio[played];
        if (FBaseSet) {
            const int64_t lead = static_cast<int64_t>(static_cast<int32_t>(a.Stamp - FBaseStamp)) -
                                 static_cast<int64_t>(Tick10 - FBaseTick);
            if (lead > 0 && lead <= kMaxLead10) break;
        }
        OnAudio(a.Data);
        ++played;
    }
    FAudio.erase(FAudio.begin(), FAudio.begin() + static_cast<long>(played));
}

// ---------------------------------------------------------------------------------------------

TVideoThread_608_UDP::TVideoThread_608_UDP(const std::string& Host, int Port, bool DirectAddress,
                                           const std::string& ID, const std::string& User,
                                           const std::string& Password, bool CreateSuspended)
    : TVideoThread_UdpPicture(Host, Port > 0 ? Port : 8175, DirectAddress, ID, User, Password, CreateSuspended,
                              TimingsMop()) {
    FAudioFormat = TVideoThread_608::AudioFormat();
    FTalkSender = std::make_unique<TAudioSendThread>(true);
    FTalkSender->SetOnSend([this](const uint8_t* Data, int Len) {
        SendRequest(std::string(reinterpret_cast<const char*>(Data), static_cast<size_t>(Len)));
    });
}

TVideoThread_608_UDP::~TVideoThread_608_UDP() {
    Terminate();
    Join();
    FTalkSender.reset();
}

void TVideoThread_608_UDP::StopVideo() {
    FVideoWanted = false;
    Send(0xFD);
}

std::string TVideoThread_608_UDP::LoginDatagram(const std::string& User, const std::string& Password) {
    std::string d = "MO_P";
    d += '\0';
    std::string u(13, '\0'), p(13, '\0');
    std::memcpy(&u[0], User.data(), std::min<size_t>(13, User.size()));
    std::memcpy(&p[0], Password.data(), std::min<size_t>(13, Password.size()));
    return d + u + p;
}

bool TVideoThread_608_UDP::Send(uint8_t Cmd, const std::string& Body) {
    std::string d = "MO_P";
    d += static_cast<char>(Cmd);
    d += Body;
    return SendRequest(d);
}

bool TVideoThread_608_UDP::SendRequest(const std::string& Datagram) {
    std::lock_guard<std::mutex> g(FSendLock);
    if (!FSocket.IsOpen() || !FHaveDevice) return false;
    if (FRelayed) {
        // Every acknowledgement goes this way: the room of the relayed datagram is kept.
        FRelayBuf.clear();
        AppendMopRelayed(FRelayBuf, FDevice, Datagram);
        return FSocket.SendTo(FRelay, FRelayBuf.data(), FRelayBuf.size());
    }
    return FSocket.SendTo(FDevice, Datagram.data(), Datagram.size());
}

void TVideoThread_608_UDP::QueueAck(const uint8_t* Fragment) {
    if (FAckCount == kv::kUdpBatch) FlushAcks();
    std::memcpy(FAcks[FAckCount], Fragment + 14, 4);
    std::memcpy(FAcks[FAckCount] + 4, Fragment + 20, 2);
    ++FAckCount;
}

void TVideoThread_608_UDP::FlushAcks() {
    if (FAckCount == 0) return;
    const size_t count = FAckCount;
    FAckCount = 0;
    std::lock_guard<std::mutex> g(FSendLock);
    if (!FSocket.IsOpen() || !FHaveDevice) return;
    // Each as Send(0x1C, ...) makes it: "MO_P", 0x1C, the frame, the index; behind the "REQ"
    // record while relayed.
    constexpr size_t kAckLen = 11;
    constexpr size_t kMost = sizeof(TTaggedAddr) + kAckLen;
    if (FAckBuf.capacity() < kv::kUdpBatch * kMost) FAckBuf.reserve(kv::kUdpBatch * kMost);
    FAckBuf.clear();
    std::string ack("MO_P\x1C", 5);
    ack.resize(kAckLen);
    size_t each = 0;
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(&ack[5], FAcks[i], 6);
        const size_t before = FAckBuf.size();
        if (FRelayed) AppendMopRelayed(FAckBuf, FDevice, ack);
        else FAckBuf += ack;
        each = FAckBuf.size() - before;
    }
    std::string_view views[kv::kUdpBatch];
    for (size_t i = 0; i < count; ++i) views[i] = std::string_view(FAckBuf).substr(i * each, each);
    kv::SendMany(FSocket, FRelayed ? FRelay : FDevice, views, count);
}

bool TVideoThread_608_UDP::Accept(const uint8_t* Buf, long Len, const kv::SockAddr& From) {
    const bool known = FromCamera(From) || (FRelayed && From == FRelay);
    return known && Len >= 5 && std::memcmp(Buf, "MO_P", 4) == 0;
}

long TVideoThread_608_UDP::ReceiveAnswer(uint8_t* Buf, int TimeoutMs, kv::SockAddr* From) {
    if (FAnswerBuf.size() < kLargest) FAnswerBuf.resize(kLargest);
    const uint64_t end = kv::TickCountMs() + static_cast<uint64_t>(std::max(0, TimeoutMs));
    for (;;) {
        const uint64_t now = kv::TickCountMs();
        const int left = now >= end ? 0 : static_cast<int>(end - now);
        const long n = Receive(FAnswerBuf.data(), FAnswerBuf.size(), left, From);
        if (n <= 0) return n;
        if (static_cast<size_t>(n) > kAnswerBuffer) {
            // Too long for the answer buffer (a video fragment racing the stream answer, say):
            // the camera is told bye, and the wait goes on.
            Send(0xFD);
            if (left == 0) return 0;
            continue;
        }
        std::memcpy(Buf, FAnswerBuf.data(), static_cast<size_t>(n));
        return n;
    }
}

void TVideoThread_608_UDP::PathFound(const TDevIPInfo& Info) {
    kv::SockAddr relay;
    const bool haveRelay = !GProxyHost.get().empty() &&
                           kv::ResolveHost(GProxyHost.get(), static_cast<uint16_t>(MopRelayPort()), relay);
    std::lock_guard<std::mutex> g(FSendLock);
    FRelay = haveRelay ? relay : kv::SockAddr{};
    FRelayed = Info.Relayed && haveRelay;
    FRelayedNow = FRelayed;
}

TVideoThread_608_UDP::TLogin TVideoThread_608_UDP::Login() {
    const auto& t = TimingsMop();
    const std::string login = LoginDatagram(FUser, FPassword);
    const bool sameLan = IPInfo().UseLan;
    kv::SockAddr relay;
    {
        std::lock_guard<std::mutex> g(FSendLock);
        relay = FRelay;
    }
    TLoginAnswer answer = BeginLogin(t.LoginGraceMs);
    const bool askRelay = !sameLan && !FDirect && relay.port != 0;
    // The answer taken: the login once more to where it came from, then its verdict. The login
    // carries the user and password in clear: an answer from a port the login did not go to
    // proves no camera, so the login goes once more to the port it went to, where the camera
    // heard it.
    auto take = [&](bool viaRelay, bool refused) {
        // An answer the relay passed on leaves the path relayed: the relay is no camera.
        if (viaRelay) SendRequest(login);
        else SendTo(answer.Asked() ? answer.From() : FPath, login);
        if (refused) return TLogin::Refused;
        if (viaRelay) {
            AdoptPath();
        } else {
            AdoptEndpoint(answer);
            std::lock_guard<std::mutex> g(FSendLock);
            FRelayed = false;
            FRelayedNow = false;
        }
        return TLogin::Ok;
    };
    auto takeHeld = [&] { return take(false, answer.Data().size() > 5 && answer.Data()[5] == 1); };
    uint8_t buf[kAnswerBuffer];
    for (int round = 1; round <= t.LoginRounds && !Terminated(); ++round) {
        // The datagrams addressed to the camera itself open the routers on the way; the waited
        // ones are requests and take the relay while the path is relayed.
        SendTo(FDevice, login);
        if (round == 5 || round == 6) {
            answer.Widen(5);
            // Spaced out, so a router's new mappings are not dropped as a burst.
            for (int d = 5; d >= -5 && !Terminated(); --d) {
                kv::SockAddr a = FDevice;
                a.port = static_cast<uint16_t>(FDevice.port + d);
                SendTo(a, login);
                if (d > -5) SleepMs(t.SweepGapMs);
            }
        }
        if (askRelay) SendTo(relay, MopRelayRequest(FID));
        SendTo(FDevice, std::string("MO_P\x01", 5) + std::string(3, '\0'));
        for (int i = 0; i <= 10 && !Terminated(); ++i) {
            if (i == 0 || i == 5 || i == 10) SendRequest(login);
            // Each wait lasts its time: answers from other ports not taken (any number of senders
            // on the camera's address may send them) do not use the login's waits up before the
            // camera's own answer comes.
            const uint64_t end = kv::TickCountMs() + static_cast<uint64_t>(std::max<int>(0, t.WaitReceiveMs));
            for (;;) {
                const uint64_t now = kv::TickCountMs();
                const int left = static_cast<int>(now < end ? end - now : 0);
                kv::SockAddr from;
                const long n = ReceiveAnswer(buf, answer.WaitMs(left), &from);
                if (n > 6 && buf[4] == 0x01) {
                    bool viaRelay;
                    {
                        std::lock_guard<std::mutex> g(FSendLock);
                        viaRelay = FRelayed && from == FRelay;
                    }
                    if (viaRelay || answer.Offer(from, buf, n)) return take(viaRelay, buf[5] == 1);
                }
                if (answer.Due()) return takeHeld();
                if (n <= 0 || kv::TickCountMs() >= end || Terminated()) break;
            }
        }
    }
    // The waits are over: an answer from another port is the only one this login got.
    if (answer.Held() && !Terminated()) return takeHeld();
    return TLogin::NoAnswer;
}

void TVideoThread_608_UDP::SetQuality(bool Better) {
    int level = FLevel.load();
    if (FHistory.size() >= 11) {
        // The level held longest wins; the first one on a tie.
        std::map<int, uint64_t> total;
        std::vector<int> order;
        for (size_t i = 0; i + 1 < FHistory.size(); ++i) {
            if (!total.count(FHistory[i].first)) order.push_back(FHistory[i].first);
            total[FHistory[i].first] += FHistory[i + 1].second - FHistory[i].second;
        }
        uint64_t best = 0;
        int pick = level;
        for (int l : order)
            if (total[l] > best) best = total[l], pick = l;
        level = pick;
    } else {
        level = Better ? std::max(0, level - 1) : std::min(23, level + 1);
    }
    if (level == FLevel.load()) return;
    FLevel = level;
    std::string b;
    Put32(b, static_cast<uint32_t>(level));
    Send(0x0F, b);
    FHistory.emplace_back(level, kv::TickCountMs());
}

bool TVideoThread_608_UDP::OnFrame(const TMopFrames::Frame& F) {
    kv::BitmapInfoHeader k{};
    if (!ReadJpegFormat(F.Jpeg.data(), static_cast<int>(F.Jpeg.size()), k)) return false;
    const BITMAPINFOHEADER f = ToDevHeader(k);
    const bool first = !FStreaming.load();
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        changed = !first && (FVideoFormat.biWidth != f.biWidth || FVideoFormat.biHeight != f.biHeight);
        if (first || changed) FVideoFormat = f;
    }
    FStreaming = true;
    Proven();
    if (first || changed) RaiseConnected(f, FAudioFormat);
    if (changed) {
        FHistory.clear();
        FLevel = 1;
        SetQuality(true);
    }
    RaiseVideoSample(static_cast<int>(F.Id), F.Jpeg.data(), kv::Now(), true, static_cast<int>(F.Jpeg.size()));
    if (Statistics(F.Jpeg.size())) SetQuality(true);
    return true;
}

void TVideoThread_608_UDP::Execute() {
    const auto& t = TimingsMop();
    try {
        OpenSocket();
        FTalkSender->Start();
        if (!FindPath() && !Terminated()) DoStatusText("IDS_NODEV");
        // Answers while a request waits are read one by one; the stream in batches.
        std::vector<uint8_t> buf(kAnswerBuffer);
        TDatagramBatch batch;
        TMopFrames frames;
        bool firstPass = true;
        while (!Terminated() && FHaveDevice) {
            bool wait = false;
            if (!FVideoWanted.load()) {
                DoStatusText("");
                SleepMs(t.IdleStepMs);
                continue;
            }
            FStreaming = false;
            FLevel = 1;
            FHistory.clear();
            {
                std::lock_guard<std::mutex> g(FPtzLock);
                FLastPtz = -1;
                FTalkCounter = 0;
            }
            frames.Clear();
            const TLogin l = Login();
            if (l != TLogin::Ok) {
                if (l == TLogin::Refused) {
                    Send(0xFD);
                    DoStatusText("IDS_ERR_ACCESSAUTH");
                }
                Pause();
                continue;
            }
            DoStatusText("IDS_RECEIVING");
            // Answers to the repeated login datagrams must not pass for the stream answer.
            while (ReceiveAnswer(buf.data(), 0) > 0) {
            }
            Send(0x02);
            std::string answer;
            // The answer is 0x03; a 0x01 refuses the stream, but late answers to the repeated
            // login datagrams look the same, so a 0x01 counts only once the line is quiet.
            for (int i = 0; i <= 30 && !Terminated(); ++i) {
                if (i == 15) Send(0x02);
                const long n = ReceiveAnswer(buf.data(), t.WaitReceiveMs);
                if (n > 4 && buf[4] == 0x03) {
                    answer.assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
                    break;
                }
                if (n > 4 && buf[4] == 0x01) answer.assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
                else if (n == 0 && !answer.empty()) break;
            }
            SetQuality(true);
            Send(0x06);
            if (!(answer.size() == 7 && answer[4] == 0x03 && answer[5] == 0)) {
                const char* key = answer.size() > 4 && answer[4] == 0x01 ? "IDS_ERR_EXTUSER" : "IDS_ERRREQUEST";
                Send(0x04);
                Send(0xFD);
                // This edition flags a refused first pass and goes on into the stream.
                const bool goOn = firstPass && GVerType.load() == 105;
                if (goOn) RaiseError(ERRTYPE_CONNECT);
                else if (firstPass) DoStatusText(key);
                firstPass = false;
                if (!goOn) {
                    ConnectionEnded();
                    Pause();
                    continue;
                }
            }
            firstPass = false;
            DoStatusText("IDS_STARTRECV");
            uint64_t keepAlive = kv::TickCountMs();
            {
                std::string b;
                Put32(b, 0);
                Send(0x0F, b);
            }
            FLevel = 0;
            FStat.Reset();
            int idle = 0;
            // Anything else the stream thread sends or hands on goes after the acknowledgements
            // of the fragments before it, as it would one fragment at a time.
            auto assemble = [&] {
                frames.Assemble(
                    kv::TickCountMs() / 10,
                    [&](const TMopFrames::Frame& f) {
                        FlushAcks();
                        return OnFrame(f);
                    },
                    [&](const uint8_t* adpcm) {
                        int16_t pcm[320];
                        AdpcmDecode(adpcm, 160, pcm);
                        RaiseAudioSample(1, reinterpret_cast<const uint8_t*>(pcm), 640);
                    },
                    [&](bool better) {
                        FlushAcks();
                        SetQuality(better);
                    });
            };
            while (!Terminated() && FVideoWanted.load()) {
                // Everything queued at once: a picture's fragments arrive in a burst.
                const long got = ReceiveMany(batch, t.ReceiveMs);
                if (got > 0) {
                    for (size_t i = 0; i < batch.Count(); ++i) {
                        const uint8_t* d = batch.Data(i);
                        const size_t len = batch.Len(i);
                        const uint8_t cmd = d[4];
                        if (cmd == 0x0E && len > 21) {
                            frames.StoreVideo(d, len);
                            QueueAck(d);
                            assemble();
                            idle = 0;
                        } else if (cmd == 0x10 && len >= 186) {
                            frames.StoreAudio(d, len);
                            assemble();
                        } else if (cmd == 0x1A && len >= 7) {
                            FlushAcks();
                            const int a = d[5];
                            RaiseAlarm(a > 0, a > 0 ? a + 1 : 0, TAlarmInfo{}, kv::Now());
                            Send(0x1B);
                        }
                    }
                    FlushAcks();
                    RaiseErrorClear(ERRTYPE_VIDEO);
                    // A frame still missing fragments: the rest of its burst is let gather (its
                    // acknowledgements went out already), to be taken in one more receive.
                    if (frames.Packets() > 0) batch.GatherPause(t.GatherUs);
                } else if (got == 0) {
                    if (++idle > t.IdleLimit) {
                        if (FReportNoData.load()) DoStatusText("IDS_NOREMOTEDATA");
                        RaiseError(ERRTYPE_VIDEO);
                        break;
                    }
                } else {
                    break;
                }
                if (kv::TickCountMs() - keepAlive > static_cast<uint64_t>(t.KeepAliveMs)) {
                    Send(0xFF);
                    keepAlive = kv::TickCountMs();
                }
            }
            FlushAcks();
            ConnectionEnded();
            wait = idle >= 5;
            if (wait && !Terminated()) Pause();
        }
    } catch (...) {
        kv::DebugLog("MO_P session: unexpected exception");
    }
    Send(0xFD);
    Finish();
}

// ---------------------------------------------------------------------------------------------
// PTZ, talk

int TVideoThread_608_UDP::PTZ(int, int, int, int Command, int, int, uint8_t, int) {
    if (!FStreaming.load()) return 0;
    int code;
    {
        std::lock_guard<std::mutex> g(FPtzLock);
        static const struct {
            int cmd, code;
        } table[] = {{0, 0}, {1, 4}, {2, 6}, {3, 2}, {4, 12}, {5, 14}, {6, 16}, {7, 18}, {8, 28}, {9, 29},
                     {21, 26}, {22, 27}, {25, 25}, {-2, 1}};
        if (Command == -1) {
            // A stop repeats the stop of the last movement and never starts one.
            if (FLastPtz < 0) return 1;
            code = FLastPtz + 1;
        } else {
            code = -1;
            for (const auto& e : table)
                if (e.cmd == Command) code = e.code;
            if (code < 0) return 1;   // outside the table: nothing, not the "up" code
            FLastPtz = code;
        }
    }
    Send(0x12, std::string(1, static_cast<char>(code)));
    return 1;
}

bool TVideoThread_608_UDP::TalkOpen() {
    if (FStreaming.load()) {
        {
            std::lock_guard<std::mutex> g(FPtzLock);
            FTalkCounter = 0;
        }
        Send(0x0A, std::string(1, '\x01'));
    }
    return false;
}

void TVideoThread_608_UDP::TalkClose() {
    if (FStreaming.load()) Send(0x0C);
}

void TVideoThread_608_UDP::GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) {
    BlockSize = 640;
    Format = TVideoThread_608::AudioFormat();
}

void TVideoThread_608_UDP::SendTalkData(const uint8_t* Data, int Len) {
    // Only whole blocks of the announced size: anything else would leave stale or cut samples.
    if (!Data || Len != 640 || !FStreaming.load()) return;
    int16_t pcm[320];
    std::memcpy(pcm, Data, sizeof pcm);
    uint8_t adpcm[160];
    AdpcmEncode(pcm, 640, adpcm);
    const time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    std::string b;
    Put32(b, static_cast<uint32_t>(kv::TickCountMs() & 0xFFFFFFFFu));
    uint32_t counter;
    {
        std::lock_guard<std::mutex> g(FPtzLock);
        counter = FTalkCounter++;
    }
    Put32(b, counter);
    Put32(b, static_cast<uint32_t>(static_cast<int64_t>(now) + lt.tm_gmtoff));
    b += '\0';
    Put32(b, counter);
    Put32(b, counter);
    b.append(reinterpret_cast<const char*>(adpcm), sizeof adpcm);
    // The talk sender sends the newest packet every 10 ms; a newer one replaces one not yet sent,
    // so a burst never piles up behind the camera.
    const std::string d = std::string("MO_P\x11", 5) + b;
    FTalkSender->SetData(reinterpret_cast<const uint8_t*>(d.data()), static_cast<int>(d.size()));
}
