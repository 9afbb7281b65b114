/*
 * Finds a camera, then streams it through one inner thread: a relay path chosen from a list the
 * relay server returns, an own-protocol session (FOwn), or a protocol-family thread picked by
 * camera model. Execute runs a state machine on FConnectState: 1 and 2 search, 3 idles after a
 * frame rate of 0, and any other value watches the rate and may look for a better path. FIPxLock
 * guards FIPInfo, FCandidates, FCurrentPath and FOwn; sessions are swapped out under it and ended
 * outside it. Calls on this thread are forwarded to whichever inner thread streams.
 */
#include "devices/video_thread_ipx.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/settings.h"
#include "core/tools_net.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/strings.h"

namespace {
// The whole string must be a base-10 number: "80" gives 80, while "80x", an empty string or any
// text stol rejects gives 0.
int ToInt(const std::string& s) {
    try {
        size_t used = 0;
        const long v = std::stol(s, &used, 10);
        return used == s.size() ? static_cast<int>(v) : 0;
    } catch (...) {
        return 0;
    }
}
// With no option file loaded the port is 30000.
int RelayUdpPort() { return GOptionIni ? GOptionIni->ReadInteger("Net", "RelayUdpPort", 30000) : 30000; }
// Exact match against a list of model codes.
bool In(const std::string& m, std::initializer_list<const char*> list) {
    for (const char* s : list)
        if (m == s) return true;
    return false;
}
}  // namespace

// One shared set of timings, built on first use; tests and Execute read the same object.
TIPxTimings& IPxTimings() {
    static TIPxTimings t;
    return t;
}

TVideoThread_IPx::TVideoThread_IPx(const std::string& ClientGuid, int ConnMode, bool IsHost,
                                   const std::string& ConnectAddress, unsigned Channel, const std::string& Password,
                                   const std::string& Account, int DevType, int SubType,
                                   const std::string& DeviceAddress)
    : TVideoThread_Base(ConnectAddress, DeviceAddress, Account, Password, ConnMode, true), FClientGuid(ClientGuid),
      FChannel(Channel), FDevType(DevType), FSubType(SubType), FDirectAddress(IsHost) {
    // 80 stays when the connect address carries no port. Until a lookup fills FIPInfo, the connect
    // address serves as both host and WAN host.
    int port = 80;
    std::string host;
    ParseHostPort(ConnectAddress, host, port);
    FIPInfo.Host = host;
    FIPInfo.WanHost = host;
    FIPInfo.Port = port;
    FIPInfo.Relayed = false;
    FIPInfo.Mode = 2;
    FIPInfo.Model.clear();
}

// The loop is joined before the inner threads are released, so the release cannot run alongside
// Execute.
TVideoThread_IPx::~TVideoThread_IPx() {
    Terminate();
    Join();
    ReleaseInner();
}

// Callers hold FIPxLock. A session on the current relay path wins; otherwise FOwn, which may be
// null.
std::shared_ptr<TVideoThread> TVideoThread_IPx::Active() {
    if (FCurrentPath >= 0 && FCurrentPath < static_cast<int>(FCandidates.size()) && FCandidates[FCurrentPath].Session)
        return FCandidates[FCurrentPath].Session;
    return FOwn;
}

// The returned copy keeps the session alive after the lock is released, even if another thread
// swaps it out meanwhile.
std::shared_ptr<TVideoThread> TVideoThread_IPx::OwnSession() {
    std::lock_guard<std::mutex> g(FIPxLock);
    return Active();
}

TDevIPInfo TVideoThread_IPx::GetIPInfo() {
    std::lock_guard<std::mutex> g(FIPxLock);
    return FIPInfo;
}

// Falls back from the session to the protocol thread, then to the base thread's own format.
void TVideoThread_IPx::GetVideoFormat(BITMAPINFOHEADER& Header) {
    auto t = OwnSession();
    if (t) t->GetVideoFormat(Header);
    else if (auto p = ProtoThread()) p->GetVideoFormat(Header);
    else TVideoThread_Base::GetVideoFormat(Header);
}

int TVideoThread_IPx::GetVideoCodec() {
    auto t = OwnSession();
    // With neither a session nor a protocol thread the codec is 0.
    if (!t)
        if (auto p = ProtoThread()) return p->GetVideoCodec();
    return t ? t->GetVideoCodec() : 0;
}

int TVideoThread_IPx::GetAudioKind() {
    auto t = OwnSession();
    return t ? t->GetAudioKind() : 0;
}

void TVideoThread_IPx::GetDeviceBlock(uint8_t (&Block)[64]) {
    auto t = OwnSession();
    if (t) t->GetDeviceBlock(Block);
    else std::memset(Block, 0, 64);
}

void TVideoThread_IPx::GetHost(std::string& Text) {
    std::lock_guard<std::mutex> g(FIPxLock);
    Text = FIPInfo.Host;
}

int TVideoThread_IPx::GetPort() {
    std::lock_guard<std::mutex> g(FIPxLock);
    return FIPInfo.Port;
}

// FVideoWanted is read when later sessions start, so they begin streaming as well.
bool TVideoThread_IPx::StartVideo() {
    FVideoWanted = true;
    if (auto t = OwnSession()) t->StartVideo();
    if (auto p = ProtoThread()) p->StartVideo();
    return true;
}

void TVideoThread_IPx::StopVideo() {
    FVideoWanted = false;
    // Recordings end with the video: a file is never left open on a stopped stream.
    StopRecord(0);
    StopRecord(1);
    if (auto t = OwnSession()) t->StopVideo();
    if (auto p = ProtoThread()) p->StopVideo();
}

void TVideoThread_IPx::ClearEvents() {
    // Inner threads raise through this thread's gate: closing it silences all of them.
    TVideoThread_Base::ClearEvents();
}

// The base setting is stored first, so sessions wired later through WireInner read the new value.
void TVideoThread_IPx::SetDecode(bool Enable) {
    TVideoThread_Base::SetDecode(Enable);
    Forward([&](TVideoThread_Base& t) { t.SetDecode(Enable); });
}

void TVideoThread_IPx::GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) {
    // These defaults stand unless an inner thread overwrites them in Forward.
    BlockSize = 960;
    Format = WAVEFORMATEX{};
    Forward([&](TVideoThread_Base& t) { t.GetTalkFormat(BlockSize, Format); });
}

void TVideoThread_IPx::SetFrameRate(double Rate) {
    // exchange returns the rate before this call. With an inner thread active, a rate of 0 moves
    // to state 3 and releases the inner threads only when the earlier rate was not 0. With nothing
    // active, a positive rate turns state 3 back into 1, so Execute searches again.
    const double stored = FStoredRate.exchange(Rate);
    if (auto p = ProtoThread()) p->SetFrameRate(Rate);
    const bool active = OwnSession() || ProtoThread();
    if (active) {
        if (Rate < 1e-5) {
            MoveState(3);
            if (stored != 0) ReleaseInner();
        }
    } else if (Rate >= 1e-5) {
        std::lock_guard<std::mutex> g(FIPxLock);
        if (FConnectState.load() == 3) {
            FConnectState = 1;
            ++FStateMoves;
        }
    }
}

// Each state change bumps FStateMoves under the lock; Execute compares the count before and after
// a search to see whether another thread moved the state meanwhile.
void TVideoThread_IPx::MoveState(int State) {
    std::lock_guard<std::mutex> g(FIPxLock);
    FConnectState = State;
    ++FStateMoves;
}

// Order: the relay paths, then FOwn, then the protocol thread; each is taken out under the lock
// and ended outside it.
void TVideoThread_IPx::ReleaseInner() {
    ReleaseCandidates();
    std::shared_ptr<TVideoThread> own;
    {
        std::lock_guard<std::mutex> g(FIPxLock);
        own.swap(FOwn);
    }
    ReleaseSession(own);
    ReleaseProto();
}

// Only asks the loop to end; it does not wait.
bool TVideoThread_IPx::StopAndTerminate() {
    Terminate();
    return true;
}

// ---------------------------------------------------------------------------------------------

void TVideoThread_IPx::ReleaseSession(std::shared_ptr<TVideoThread> T) {
    // Events are cleared first, so a session being ended raises nothing into this thread.
    if (!T) return;
    T->ClearEvents();
    T->TerminateAll();
    // The base pointer holds the only reference this function keeps when ReleaseThread gets it.
    std::shared_ptr<TVideoThread_Base> b = T;
    T.reset();
    TVideoThread_Base::ReleaseThread(b);
}

// The list is swapped out so sessions end without FIPxLock held; FCurrentPath -1 makes Active fall
// back to FOwn.
void TVideoThread_IPx::ReleaseCandidates() {
    std::vector<TP2PInfo> list;
    {
        std::lock_guard<std::mutex> g(FIPxLock);
        list.swap(FCandidates);
        FCurrentPath = -1;
    }
    for (auto& c : list) ReleaseSession(c.Session);
}

void TVideoThread_IPx::WireInner(TVideoThread& T) {
    // Inner errors go to OnInnerError, inner disconnects are raised as this thread's, and decoding
    // follows this thread's setting.
    WireEvents(T, [this](int b) { OnInnerError(b); });
    T.SetOnDisconnected([this] { RaiseDisconnected(); });
    T.SetDecode(GetDecode());
}

// The current path is marked failed, so the next ChooseCandidate skips it. Clearing ClientHost
// makes the next search run Lookup again, and state 2 shows the remote-search status.
void TVideoThread_IPx::OnInnerError(int Bits) {
    std::shared_ptr<TVideoThread> current;
    {
        std::lock_guard<std::mutex> g(FIPxLock);
        if (FCurrentPath >= 0 && FCurrentPath < static_cast<int>(FCandidates.size())) {
            FCandidates[FCurrentPath].Failed = true;
            current = FCandidates[FCurrentPath].Session;
        }
        FIPInfo.ClientHost.clear();
    }
    if (current) current->StopVideo();
    // The camera in use starts afresh, and the family threads end: the search that follows
    // chooses again.
    if (auto a = OwnSession()) a->Reboot();
    else if (auto p = ProtoThread()) p->Reboot();
    ReleaseProto();
    MoveState(2);
    RaiseError(Bits);
}

// Relay traffic needs a configured proxy host that resolves; otherwise callers skip it.
bool TVideoThread_IPx::RelayAddr(kv::SockAddr& Addr) {
    return !GProxyHost.get().empty() &&
           kv::ResolveHost(GProxyHost.get(), static_cast<uint16_t>(RelayUdpPort()), Addr);
}

// Datagram layout: tag, device ID, separator 0x05, client GUID. Nothing is sent without an open
// socket or a relay address.
void TVideoThread_IPx::SendNotice(const std::string& Tag) {
    kv::SockAddr relay;
    if (!FLookupSocket.IsOpen() || !RelayAddr(relay)) return;
    const std::string d = Tag + FID + "\x05" + FClientGuid;
    FLookupSocket.SendTo(relay, d.data(), d.size());
}

bool TVideoThread_IPx::Lookup() {
    // The socket is bound on first use and then kept for later lookups and path queries.
    if (!FLookupSocket.IsOpen()) TTools_Net::BindFreeUdpPort(FLookupSocket, 25000);
    TDevIPInfo info = GetIPInfo();
    const int mode = GetLookupMode();
    bool ok;
    if (GVerType.load() == 1037 || mode == 1) {
        ok = LookupByGES(&FLookupSocket, FID, info, static_cast<int>(FChannel));
        if (!ok) SleepMs(IPxTimings().GesRetryMs);
    } else {
        // retry starts at 5 and the call may change it: on failure the wait is retry seconds plus
        // 500 ms, so 5 gives 5500 ms.
        int retry = 5;
        ok = LookupByDevInfo(FID, retry, info);
        if (!ok) SleepMs(retry * 1000 + 500);
    }
    if (ok) {
        std::lock_guard<std::mutex> g(FIPxLock);
        // The lookup result replaces FIPInfo but keeps the earlier port when it reports port 0.
        const int httpPort = FIPInfo.Port;
        FIPInfo = info;
        if (FIPInfo.Port == 0) FIPInfo.Port = httpPort;
    }
    return ok;
}

// Records are split by 0x05 and fields by 0x06, in this order: ID, WAN host, LAN host, LAN port,
// port, relay level, capacity, weight, load, mode. Records with fewer than 10 fields, or carrying
// this client's own GUID, are skipped.
std::vector<TP2PInfo> TVideoThread_IPx::ParsePaths(const std::string& Body) {
    std::vector<TP2PInfo> out;
    const std::string clientHost = GetIPInfo().ClientHost;
    for (const std::string& rec : kv::Split(Body, '\x05')) {
        const auto f = kv::Split(rec, '\x06');
        if (f.size() < 10 || f[0] == FClientGuid) continue;
        TP2PInfo c;
        c.ID = f[0];
        c.IPInfo.WanHost = c.IPInfo.Host = f[1];
        c.IPInfo.LanHost = f[2];
        c.IPInfo.LanPort = ToInt(f[3]);
        c.IPInfo.Port = ToInt(f[4]);
        c.IPInfo.UsePort = static_cast<uint16_t>(c.IPInfo.Port);
        c.RelayLevel = ToInt(f[5]);
        c.Capacity = ToInt(f[6]);
        // A capacity of 0 counts as 5.
        if (c.Capacity == 0) c.Capacity = 5;
        c.Weight = ToInt(f[7]);
        c.Load = ToInt(f[8]);
        c.IPInfo.Mode = ToInt(f[9]);
        c.IPInfo.Found = true;
        c.IPInfo.ClientHost = clientHost;
        // A path sharing this client's public address but giving a LAN host is reached over the
        // LAN host and LAN port instead.
        if (!c.IPInfo.LanHost.empty() && c.IPInfo.Host == clientHost) {
            c.IPInfo.Host = c.IPInfo.LanHost;
            c.IPInfo.UsePort = static_cast<uint16_t>(c.IPInfo.LanPort);
            c.IPInfo.UseLan = true;
        }
        out.push_back(std::move(c));
    }
    return out;
}

bool TVideoThread_IPx::QueryPaths(bool BetterPath) {
    kv::SockAddr relay;
    if (!RelayAddr(relay)) return false;
    if (!FLookupSocket.IsOpen()) TTools_Net::BindFreeUdpPort(FLookupSocket, 25000);
    // Fields joined by 0x05: tag, device ID, client GUID, "50", the better-path flag, "1".
    const std::string q =
        "GWE" + FID + "\x05" + FClientGuid + "\x05" + "50" + "\x05" + (BetterPath ? "1" : "0") + "\x05" + "1";
    std::string reply;
    bool got = false;
    const int receiveMs = std::max<int>(0, IPxTimings().PathReceiveMs);
    // Up to three sends, each followed by up to three receives.
    for (int pass = 0; pass < 3 && !got && !Terminated(); ++pass) {
        FLookupSocket.SendTo(relay, q.data(), q.size());
        // Three receives of the relay within three receive times: datagrams of other senders (a
        // camera still streaming to this port for an earlier session, say) are passed over within
        // the wait, so that a stranger's burst can neither use up the query nor hold it open.
        const uint64_t end = kv::TickCountMs() + 3 * static_cast<uint64_t>(receiveMs);
        // r counts only timeouts and relay datagrams, so datagrams from other senders cannot use
        // up a pass. With a receive time of 1000 ms, a pass ends after 3000 ms or three counted
        // receives.
        for (int r = 0; r < 3 && !got && !Terminated();) {
            const uint64_t now = kv::TickCountMs();
            if (now >= end) break;
            char buf[8192];
            kv::SockAddr from;
            const long n = FLookupSocket.RecvFrom(buf, sizeof buf, from,
                                                  static_cast<int>(std::min<uint64_t>(end - now, receiveMs)));
            if (n >= 0 && from != relay) continue;   // a forged path would take the password elsewhere
            ++r;
            if (n < 0) continue;
            const std::string d(buf, static_cast<size_t>(n));
            if (d.rfind("GWE", 0) == 0) {
                reply = d.substr(3);
                got = true;
            } else if (d.rfind("ERR", 0) == 0 || d.rfind("0IDS_SERVER_OFFLINE", 0) == 0) {
                return false;
            }
        }
    }
    if (!got) return false;
    std::vector<TP2PInfo> fresh = ParsePaths(reply);
    std::vector<TP2PInfo> old;
    {
        std::lock_guard<std::mutex> g(FIPxLock);
        // A path already known keeps its session and connect time, and keeps its failed mark
        // unless this is a better-path query. The session is moved off the old entry, so releasing
        // the old list does not end it.
        for (auto& c : fresh) {
            for (auto& o : FCandidates) {
                if (o.ID != c.ID) continue;
                c.Failed = BetterPath ? false : o.Failed;
                c.ConnectTime = o.ConnectTime;
                c.Session = o.Session;
                o.Session.reset();
            }
        }
        old.swap(FCandidates);
        FCandidates = std::move(fresh);
        FCurrentPath = -1;
    }
    // Paths missing from the fresh list have their sessions ended here, outside the lock.
    for (auto& o : old) ReleaseSession(o.Session);
    return true;
}

// Returns the index of the highest positive score, or -1; a tie keeps the earlier entry. Skipped
// entries are failed ones, this client, ExcludeID, and those with a weight of 0 or less. A
// better-path search at path level 0 admits only relay level 0.
int TVideoThread_IPx::ChooseCandidate(std::vector<TP2PInfo>& List, bool BetterPath, const std::string& ExcludeID,
                                      int CurrentRelayLevel, const std::string& ClientHost) {
    const std::string& clientHost = ClientHost;
    int best = -1, bestScore = 0;
    for (size_t i = 0; i < List.size(); ++i) {
        TP2PInfo& c = List[i];
        c.Score = 0;
        if (c.Failed || c.ID == FClientGuid || (!ExcludeID.empty() && c.ID == ExcludeID) || c.Weight <= 0) continue;
        if (BetterPath && FPathLevel.load() == 0 && c.RelayLevel != 0) continue;
        int score = 0;
        // A substring test, as the preferred-relay text has no fixed format.
        if (!FPreferredProxies.empty() && FPreferredProxies.find(c.IPInfo.WanHost) != std::string::npos &&
            c.RelayLevel == 0)
            score += 10000;
        // A LAN-reachable path is admitted until its load reaches three times its capacity and
        // gains 200; any other path must be below its capacity.
        if (c.IPInfo.WanHost == clientHost && !c.IPInfo.LanHost.empty()) {
            if (c.Load >= 3 * c.Capacity) continue;
            score += 200;
        } else if (c.Load >= c.Capacity) {
            continue;
        }
        // A longer measured connect time raises the score, as the path rules state.
        score += 100 + (5 - c.Load) * 50 + (CurrentRelayLevel - c.RelayLevel) * 25 +
                 static_cast<int32_t>(c.ConnectTime & 0xFFFFFFFF) * 15 + c.Weight * 5 + c.Capacity * 10;
        c.Score = score;
        if (score > 0 && score > bestScore) {
            bestScore = score;
            best = static_cast<int>(i);
        }
    }
    return best;
}

bool TVideoThread_IPx::TryPath(TP2PInfo& Candidate) {
    // Any session left on the candidate is ended first.
    ReleaseSession(Candidate.Session);
    Candidate.Session.reset();
    auto t = std::make_shared<TVideoThread>(FHost, true, FConnMode, 0, Candidate.IPInfo.UseLan, FChannel, FPassword,
                                            FUser, FID);
    t->SetDevIPInfo(Candidate.IPInfo);
    t->SetResendEnabled(true);
    WireInner(*t);
    const uint64_t start = kv::TickCountMs();
    // Connect blocks on the calling thread. Its duration becomes ConnectTime; a failure sets
    // ConnectTime to -1. The session is not resumed here: the caller starts video and resumes it
    // after recording the path.
    if (t->Connect()) {
        Candidate.ConnectTime = static_cast<int64_t>(kv::TickCountMs() - start);
        t->SetReportNoData(false);
        Candidate.Session = t;
        return true;
    }
    ReleaseSession(t);
    Candidate.ConnectTime = -1;
    return false;
}

void TVideoThread_IPx::StartSession(const TDevIPInfo& Info, int Port) {
    // The new session replaces FOwn and the old one is ended outside the lock; video starts before
    // Resume when wanted.
    auto t = std::make_shared<TVideoThread>(FHost, true, FConnMode, Port, false, FChannel, FPassword, FUser, FID);
    t->SetDevIPInfo(Info);
    t->SetResendEnabled(true);
    WireInner(*t);
    std::shared_ptr<TVideoThread> old;
    {
        std::lock_guard<std::mutex> g(FIPxLock);
        old.swap(FOwn);
        FOwn = t;
    }
    ReleaseSession(old);
    if (FVideoWanted.load()) t->StartVideo();
    t->Resume();
}

void TVideoThread_IPx::StartByModel() {
    TDevIPInfo info = GetIPInfo();
    const std::string& m = info.Model;
    const int mode = GetLookupMode();
    // The UDP family applies only when the lookup mode is not 0, the address is not direct, the
    // model is known and not in the first list, and a 901 or 902 camera is not on the LAN.
    const bool udpFamily = mode != 0 && !FDirectAddress && !m.empty() &&
                           !In(m, {"900", "903", "913", "919", "908", "909", "910"}) &&
                           (!In(m, {"901", "902"}) || !info.UseLan);
    // A "902" or "906" camera behind a router speaks its own UDP dialect; its TCP family serves
    // only a camera in the same LAN or one the probe reaches.
    if (!(udpFamily && In(m, {"902", "906"})) && StartProtocolThread(info)) return;
    if (udpFamily) {
        if (mode != 1 && In(m, {"901", "902", "906"})) {
            std::string path = m == "901"   ? "/cgi-bin/checked?pic?use=" + FUser + "?pwd=" + FPassword + "?aa"
                               : m == "902" ? "/test.txt"
                                            : "/pda.html";
            std::string text;
            // The URL carries the camera password: it is never logged.
            if (TTools_Net::HttpGet("http://" + info.Host + ":" + std::to_string(info.Port) + path, text,
                                    IPxTimings().ProbeMs)) {
                FPathLevel = 0;
                StartProtocolThread(info);
                return;
            }
        }
        // Found is cleared in both the local copy and the shared info before a UDP start.
        info.Found = false;
        {
            std::lock_guard<std::mutex> g(FIPxLock);
            FIPInfo.Found = false;
        }
        // "902" and "906" speak their own UDP dialects; any other model the own protocol.
        if (m == "906" || m == "902") StartUdpFamily(info);
        else StartSession(info, IPxTimings().MopPort);
        return;
    }
    // Reached when not in the UDP family and no protocol thread started: only the path level is
    // reset.
    FPathLevel = 0;
}

void TVideoThread_IPx::Execute() {
    const TIPxTimings& tm = IPxTimings();
    std::string excluded;
    int rounds = 0;
    while (!Terminated()) {
        try {
            DeliverRecordNotices();
            const int state = FConnectState.load();
            if (state == 1 || state == 2) {
                // Snapshot of the move count, compared once the search ends.
                const uint64_t moves = FStateMoves.load();
                if (state == 2) DoStatusText("IDS_SEARCHREMOTE");
                TDevIPInfo info = GetIPInfo();
                // Lookup runs only while no client host is known. On failure, continue skips the
                // round sleep, because Lookup has already waited.
                if (info.ClientHost.empty() && !FDirectAddress) {
                    if (!Lookup()) continue;
                }
                // The session in use is dropped before searching again, and a relay path's ID is
                // excluded from the next choice, so another path is preferred.
                if (!FDirectAddress) {
                    std::shared_ptr<TVideoThread> drop;
                    {
                        std::lock_guard<std::mutex> g(FIPxLock);
                        if (FCurrentPath >= 0 && FCurrentPath < static_cast<int>(FCandidates.size())) {
                            excluded = FCandidates[FCurrentPath].ID;
                            drop.swap(FCandidates[FCurrentPath].Session);
                            FCurrentPath = -1;
                        } else {
                            drop.swap(FOwn);
                        }
                    }
                    ReleaseSession(drop);
                    if (!FLookupSocket.IsOpen()) TTools_Net::BindFreeUdpPort(FLookupSocket, 25000);
                    TDevIPInfo again = GetIPInfo();
                    // A failed refresh waits RepeatLookupMs and retries without the round sleep.
                    if (!LookupByGES(&FLookupSocket, FID, again, static_cast<int>(FChannel))) {
                        SleepMs(tm.RepeatLookupMs);
                        continue;
                    }
                    std::lock_guard<std::mutex> g(FIPxLock);
                    const int httpPort = FIPInfo.Port;
                    FIPInfo = again;
                    if (FIPInfo.Port == 0) FIPInfo.Port = httpPort;
                }
                // Candidates are tried best first; each failure marks its entry failed, so the
                // next choice moves on. The loop ends on success, on no candidate, or on
                // termination.
                if (GetLookupMode() != 0 && !FDirectAddress && QueryPaths(false)) {
                    for (;;) {
                        if (Terminated()) break;
                        int pick;
                        TP2PInfo cand;
                        {
                            std::lock_guard<std::mutex> g(FIPxLock);
                            pick = ChooseCandidate(FCandidates, false, excluded, 0, FIPInfo.ClientHost);
                            if (pick < 0) break;
                            cand = FCandidates[pick];
                        }
                        // TryPath works on a copy outside the lock, because Connect blocks. Its
                        // results are written back only if the index still exists, since another
                        // thread may have released the list.
                        const bool ok = TryPath(cand);
                        std::lock_guard<std::mutex> g(FIPxLock);
                        if (pick >= static_cast<int>(FCandidates.size())) break;
                        FCandidates[pick].Session = cand.Session;
                        FCandidates[pick].ConnectTime = cand.ConnectTime;
                        if (ok) {
                            FCurrentPath = pick;
                            // The path level is the relay level plus 1, so 0 means no relay path;
                            // better-path searches read it.
                            FPathLevel = FCandidates[pick].RelayLevel + 1;
                            if (FVideoWanted.load()) cand.Session->StartVideo();
                            cand.Session->Resume();
                            break;
                        }
                        FCandidates[pick].Failed = true;
                    }
                }
                bool havePath;
                {
                    std::lock_guard<std::mutex> g(FIPxLock);
                    havePath = FCurrentPath >= 0;
                }
                if (!havePath) {
                    // With no relay path, the camera model decides how to connect, and the unused
                    // candidates are ended.
                    StartByModel();
                    ReleaseCandidates();
                }
                // An error or a rate of 0 that came meanwhile stands: the search is not the
                // running state then, and a thread started after a rate of 0 released the others
                // goes too.
                bool settled;
                {
                    std::lock_guard<std::mutex> g(FIPxLock);
                    settled = FStateMoves.load() == moves;
                    if (settled) FConnectState = 0;
                }
                if (!settled && FConnectState.load() == 3) ReleaseInner();
                rounds = 0;
            } else if (state == 3) {
                // While paused, the reported rates stay at 0.
                SleepMs(100);
                SetMeasuredFrameRate(0);
                SetMeasuredDataRate(0);
                continue;
            } else {
                // The rate of whichever thread streams; an own-protocol session's counts twice.
                std::shared_ptr<TVideoThread> a = OwnSession();
                double fps = 0;
                if (a) {
                    fps = a->GetMeasuredFrameRate();
                    SetMeasuredFrameRate(fps);
                    SetMeasuredDataRate(a->GetMeasuredDataRate());
                    // Doubling means an own-protocol session at 6 fps counts as 12, which is not
                    // below the threshold of 10 for a better-path search.
                    fps *= 2;
                } else if (auto p = ProtoThread()) {
                    fps = p->GetMeasuredFrameRate();
                    SetMeasuredFrameRate(fps);
                    SetMeasuredDataRate(p->GetMeasuredDataRate());
                }
                ++rounds;
                bool havePath;
                {
                    std::lock_guard<std::mutex> g(FIPxLock);
                    havePath = FCurrentPath >= 0;
                }
                // A better path is sought only without a relay path, while the rate stays below
                // 10, and every BetterPathRounds rounds. SWC is sent before the query and SWE
                // after it in every case.
                if (GetLookupMode() != 0 && !FDirectAddress && !havePath && fps < 10 &&
                    rounds % tm.BetterPathRounds == 0) {
                    SendNotice("SWC");
                    if (QueryPaths(true)) {
                        int pick;
                        TP2PInfo cand;
                        {
                            std::lock_guard<std::mutex> g(FIPxLock);
                            pick = ChooseCandidate(FCandidates, true, "", 0, FIPInfo.ClientHost);
                            if (pick >= 0) cand = FCandidates[pick];
                        }
                        // On success the new path becomes current, FOwn and the protocol thread
                        // are ended, the rates restart from 0, and SWU is sent.
                        if (pick >= 0 && TryPath(cand)) {
                            DoStatusText("IDS_SEARCHREMOTE");
                            std::shared_ptr<TVideoThread> own;
                            {
                                std::lock_guard<std::mutex> g(FIPxLock);
                                if (pick < static_cast<int>(FCandidates.size())) {
                                    FCandidates[pick].Session = cand.Session;
                                    FCandidates[pick].ConnectTime = cand.ConnectTime;
                                    FCurrentPath = pick;
                                    FPathLevel = FCandidates[pick].RelayLevel + 1;
                                }
                                // Two sessions would interleave frames in one device.
                                own.swap(FOwn);
                            }
                            ReleaseSession(own);
                            // The family thread too: two threads must not feed one device.
                            ReleaseProto();
                            if (FVideoWanted.load()) cand.Session->StartVideo();
                            cand.Session->Resume();
                            SetMeasuredFrameRate(0);
                            SetMeasuredDataRate(0);
                            SendNotice("SWU");
                        }
                    }
                    SendNotice("SWE");
                }
            }
        } catch (...) {
        }
        // An exception ends only the current round; the loop goes on after this sleep.
        SleepMs(tm.RoundMs);
    }
    // Teardown order: inner threads end, the disconnect is raised, the lookup socket closes, and
    // ThreadFinished comes last.
    ReleaseInner();
    RaiseDisconnected();
    FLookupSocket.Close();
    ThreadFinished();
}
