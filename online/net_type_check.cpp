#include "online/net_type_check.h"

#include <algorithm>
#include <cstring>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "core/settings.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/socket.h"

namespace {

const char* const kIgdOverride = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

std::string Setting(const char* key, const char* def) {
    return GOptionIni ? GOptionIni->ReadString("Net", key, def) : std::string(def);
}

bool Target(const char* key, const char* def, kv::SockAddr& out) {
    std::string host;
    uint16_t port = 1900;
    return kv::SplitHostPort(Setting(key, def), host, port, 1900) && kv::ResolveHost(host, port, out);
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::mutex gKeeperLock;
std::shared_ptr<TNetTypeCheck> gKeeper;

}  // namespace

TUPnPTimings& UPnPTimings() {
    static TUPnPTimings t;
    return t;
}

// ---------------------------------------------------------------------------------------------

TUPNP::TUPNP() = default;
TUPNP::~TUPNP() = default;

std::string TUPNP::SearchRequest(const std::string& SearchTarget) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\nST: " + SearchTarget +
           "\r\n\r\n";
}

bool TUPNP::ParseSearchReply(const std::string& Reply, const std::string& SearchTarget, std::string& Location) {
    if (Reply.find(SearchTarget) == std::string::npos) return false;
    size_t at = 0;
    while (at < Reply.size()) {
        size_t end = Reply.find('\n', at);
        if (end == std::string::npos) end = Reply.size();
        std::string line = Reply.substr(at, end - at);
        at = end + 1;
        if (Lower(line.substr(0, 9)) != "location:") continue;
        size_t v = 9;
        while (v < line.size() && static_cast<unsigned char>(line[v]) < '!') ++v;
        std::string value = line.substr(v);
        while (!value.empty() && static_cast<unsigned char>(value.back()) <= ' ') value.pop_back();
        if (value.empty()) return false;
        Location = value;
        return true;
    }
    return false;
}

bool TUPNP::Search(const std::string& SearchTarget, const std::string& ExpectedService,
                   const std::atomic<bool>& Cancel) {
    kv::UdpSocket s;
    if (!s.Bind(0, 0)) return false;
    const std::string req = SearchRequest(SearchTarget);
    kv::SockAddr bc, mc;
    // A failed broadcast (no default route) must not keep the multicast from going out.
    if (Target("SSDPBroadcast", "255.255.255.255:1900", bc)) {
        s.SetBroadcast(true);
        s.SendTo(bc, req.data(), req.size());
        s.SetBroadcast(false);
    }
    if (Target("SSDPMulticast", "239.255.255.250:1900", mc)) s.SendTo(mc, req.data(), req.size());
    char buf[4096];
    kv::SockAddr from;
    const long n = s.RecvFrom(buf, sizeof buf, from, UPnPTimings().SearchWaitMs);
    if (n <= 0 || Cancel.load()) return false;
    std::string location;
    if (!ParseSearchReply(std::string(buf, static_cast<size_t>(n)), SearchTarget, location)) return false;
    return Describe(location, ExpectedService);
}

bool TUPNP::Describe(const std::string& Location, const std::string& ExpectedService) {
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {0};
    const int r = UPNP_GetIGDFromUrl(Location.c_str(), &urls, &data, lan, sizeof lan);
    bool ok = false;
    if (r > 0) {
        // The service the search asked for must be described; another one does not count.
        if (ExpectedService == data.first.servicetype && urls.controlURL && *urls.controlURL) {
            FControlURL = urls.controlURL;
            ok = true;
        } else if (ExpectedService == data.second.servicetype && urls.controlURL && *urls.controlURL) {
            // miniupnpc keeps the control address of the first service only: describe the
            // second one through its own parsed address.
            std::string base = data.urlbase[0] ? data.urlbase : Location;
            FControlURL.clear();
            if (data.second.controlurl[0] == '/') {
                const size_t p = base.find("//");
                const size_t slash = p == std::string::npos ? std::string::npos : base.find('/', p + 2);
                FControlURL = base.substr(0, slash) + data.second.controlurl;
            } else {
                FControlURL = data.second.controlurl;
            }
            ok = !FControlURL.empty();
        }
        if (ok) {
            FServiceType = ExpectedService;
            FLanAddress = lan;   // the address the gateway sees this host by
        }
    }
    if (r != 0) FreeUPNPUrls(&urls);
    FUsable = ok;
    return ok;
}

bool TUPNP::Discover(const std::atomic<bool>& Cancel) {
    FUsable = false;
    const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    const std::string ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const struct {
        const std::string* service;
        int tries;
    } order[] = {{&ppp, 1}, {&ip, 1}, {&ppp, 5}, {&ip, 5}};
    for (const auto& step : order) {
        for (int i = 0; i < step.tries; ++i) {
            if (Cancel.load()) return false;
            if (Search(*step.service, *step.service, Cancel)) return true;
            if (Cancel.load()) return false;
            if (Search(kIgdOverride, *step.service, Cancel)) return true;
        }
    }
    return false;
}

bool TUPNP::AddPortMapping(int ExternalPort, int InternalPort, const std::string& Protocol,
                           const std::string& Description) {
    if (!FUsable || FLanAddress.empty()) return false;
    const std::string ext = std::to_string(ExternalPort), in = std::to_string(InternalPort);
    const int r = UPNP_AddPortMapping(FControlURL.c_str(), FServiceType.c_str(), ext.c_str(), in.c_str(),
                                      FLanAddress.c_str(), Description.c_str(), Protocol.c_str(), nullptr, "0");
    return r == UPNPCOMMAND_SUCCESS;
}

bool TUPNP::DeletePortMapping(int ExternalPort, const std::string& Protocol) {
    if (!FUsable) return false;
    const std::string ext = std::to_string(ExternalPort);
    const int r = UPNP_DeletePortMapping(FControlURL.c_str(), FServiceType.c_str(), ext.c_str(), Protocol.c_str(),
                                         nullptr);
    return r == UPNPCOMMAND_SUCCESS;
}

// ---------------------------------------------------------------------------------------------

TNetTypeCheck::TNetTypeCheck() : kv::Thread("upnp"), FUPNP(std::make_unique<TUPNP>()) {}

TNetTypeCheck::~TNetTypeCheck() {
    Stop();
    WaitFor(kv::kInfinite);
}

void TNetTypeCheck::AddPortMapping(const std::string& Protocol, int Port, const std::string& Description) {
    std::lock_guard<std::mutex> g(FLock);
    if (Terminated()) return;
    const auto same = [&](const TPortMap& m) { return m.Protocol == Protocol && m.Port == Port; };
    if (std::none_of(FAddList.begin(), FAddList.end(), same)) FAddList.push_back({Protocol, Port, Description});
    // A port used again must not be deleted by a remove pass of its earlier use.
    FRemoveList.erase(std::remove_if(FRemoveList.begin(), FRemoveList.end(), same), FRemoveList.end());
    FAddPending = true;   // every mapping is sent again
    FWake.Set();
}

void TNetTypeCheck::RemovePortMapping(const std::string& Protocol, int Port) {
    std::lock_guard<std::mutex> g(FLock);
    const auto same = [&](const TPortMap& m) { return m.Protocol == Protocol && m.Port == Port; };
    auto it = std::find_if(FAddList.begin(), FAddList.end(), same);
    if (it == FAddList.end()) return;
    FRemoveList.push_back(*it);
    FAddList.erase(it);
    FRemovePending = true;
    FWake.Set();
}

bool TNetTypeCheck::FindPortMapping(const std::string& Protocol, int Port) {
    std::lock_guard<std::mutex> g(FLock);
    return std::any_of(FAddList.begin(), FAddList.end(),
                       [&](const TPortMap& m) { return m.Protocol == Protocol && m.Port == Port; });
}

std::vector<TPortMap> TNetTypeCheck::Mappings() {
    std::lock_guard<std::mutex> g(FLock);
    return FAddList;
}

bool TNetTypeCheck::GatewayFound() {
    std::lock_guard<std::mutex> g(FLock);
    return FUPNP->IsUsable();
}

void TNetTypeCheck::Stop() {
    FCancel = true;
    Terminate();
    FWake.Set();
}

void TNetTypeCheck::AddPass() {
    std::vector<TPortMap> list;
    if (!FUPNP->IsUsable()) {
        // A gateway that does not answer, or answers with nothing usable, is asked again only
        // after the search interval, however often mappings are requested meanwhile.
        const auto now = std::chrono::steady_clock::now();
        if (FSearched && now - FLastSearch < std::chrono::milliseconds(UPnPTimings().SearchIntervalMs)) return;
        FSearched = true;
        FLastSearch = now;
        // Discovery runs without the list lock: requests keep coming meanwhile.
        if (!FUPNP->Discover(FCancel)) return;
    }
    {
        // The flag clears in the same moment the list is copied: a request in between is kept.
        std::lock_guard<std::mutex> g(FLock);
        list = FAddList;
        FAddPending = false;
    }
    for (const auto& m : list)
        for (int i = 0; i < 3 && !FCancel.load(); ++i)
            if (FUPNP->AddPortMapping(m.Port, m.Port, m.Protocol, m.Description)) break;
}

void TNetTypeCheck::RemovePass() {
    if (!FUPNP->IsUsable()) return;
    std::vector<TPortMap> list;
    {
        std::lock_guard<std::mutex> g(FLock);
        list = FRemoveList;
        FRemovePending = false;
    }
    for (const auto& m : list) {
        if (!FUPNP->DeletePortMapping(m.Port, m.Protocol)) continue;
        // Deleted: the record leaves, so a later pass never deletes the port's next use.
        std::lock_guard<std::mutex> g(FLock);
        FRemoveList.erase(std::remove_if(FRemoveList.begin(), FRemoveList.end(),
                                         [&](const TPortMap& r) { return r.Protocol == m.Protocol && r.Port == m.Port; }),
                          FRemoveList.end());
    }
}

void TNetTypeCheck::Execute() {
    const TUPnPTimings& tm = UPnPTimings();
    while (!Terminated()) {
        try {
            if (FAddPending.load()) AddPass();
            if (FRemovePending.load() && !Terminated()) RemovePass();
        } catch (...) {
        }
        // Sleep until the next pass: a new request wakes the keeper at once; a request still
        // pending because no gateway was found waits for the next search instead.
        int steps = tm.Steps;
        if (FAddPending.load() && !FUPNP->IsUsable() && FSearched) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                FLastSearch + std::chrono::milliseconds(tm.SearchIntervalMs) - std::chrono::steady_clock::now());
            steps = std::clamp<int>(int((left.count() + tm.StepMs - 1) / std::max<int>(1, tm.StepMs)), 1, tm.Steps);
        }
        for (int i = 0; i < steps && !Terminated(); ++i) {
            if (FRemovePending.load() && FUPNP->IsUsable()) break;
            if (FWake.Wait(static_cast<uint32_t>(tm.StepMs))) break;
        }
    }
    // Final pass: every mapping goes, bounded by the control time-outs; Stop's cancel applied to
    // the exchange it interrupted only.
    FCancel = false;
    {
        std::lock_guard<std::mutex> g(FLock);
        for (auto& m : FAddList) FRemoveList.push_back(m);
        FAddList.clear();
    }
    try {
        RemovePass();
    } catch (...) {
    }
}

std::shared_ptr<TNetTypeCheck> CreateNetTypeCheck() {
    auto k = std::make_shared<TNetTypeCheck>();
    if (!k->Start()) return nullptr;
    {
        std::lock_guard<std::mutex> g(gKeeperLock);
        gKeeper = k;
    }
    SetPortMapKeeper(k);
    return k;
}

void CloseNetTypeCheck() {
    std::shared_ptr<TNetTypeCheck> k;
    {
        std::lock_guard<std::mutex> g(gKeeperLock);
        k.swap(gKeeper);
    }
    // Stream threads ending later find no keeper; one still holding it keeps it alive.
    SetPortMapKeeper(nullptr);
    if (!k) return;
    k->Stop();
    // The final removal pass talks to the gateway: it is waited for off the window's thread, by a
    // tracked thread the program joins (bounded) at exit.
    kv::RunDetached("upnp-close", [k](kv::Thread&) {
        if (!k->WaitFor(15000)) kv::DebugLog("upnp: the final removal pass did not end in time");
    });
}
