#include "devices/discovery/t924_series.h"

#include <cctype>
#include <chrono>
#include <cstring>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include "core/encodings.h"
#include "core/tools_net.h"
#include "platform/qt/post_call.h"
#include "devices/discovery/lan_search.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/strings.h"

std::shared_ptr<I924Series> G924Series;

// The function-local mutex makes first-use creation happen once; an instance already placed in the
// public G924Series is returned as it is.
I924Series& Get924Series() {
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    if (!G924Series) G924Series = std::make_shared<TT924Series>();
    return *G924Series;
}

// Reap(true) sets Stop and the thread checks it at each loop turn. The thread sets Done after
// closing its socket, so Reap(false) and RunningSearches can tell a finished search without
// joining it.
struct TT924Series::Search_ {
    kv::UdpSocket Sock;
    std::thread Thread;
    std::atomic<bool> Stop{false};
    std::atomic<bool> Done{false};
};

TT924Series::TT924Series(TLanSearchNet Net) : FNet(std::move(Net)) {}

TT924Series::~TT924Series() { Reap(true); }

// Entries leave the list under the lock but are joined after it is released, so a thread still in
// its last wait never holds FLock. The shared pointers in gone keep each Search_ alive until its
// join returns, which the thread's raw pointer relies on. With All, a thread sees Stop at its next
// loop check, at most one wait step later.
void TT924Series::Reap(bool All) {
    std::list<std::shared_ptr<Search_>> gone;
    {
        std::lock_guard<std::mutex> g(FLock);
        for (auto it = FSearches.begin(); it != FSearches.end();) {
            if (All || (*it)->Done) {
                if (All) (*it)->Stop = true;
                gone.push_back(*it);
                it = FSearches.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : gone)
        if (s->Thread.joinable()) s->Thread.join();
}

int TT924Series::RunningSearches() {
    std::lock_guard<std::mutex> g(FLock);
    int n = 0;
    // Entries already Done but not yet reaped are not counted.
    for (auto& s : FSearches) n += s->Done ? 0 : 1;
    return n;
}

int TT924Series::Search(const TLanSearchNet& Net, T924FoundProc Callback, QObject* Context, T924DoneProc Done) {
    // Joining finished searches first keeps FSearches from growing with every call.
    Reap(false);
    auto s = std::make_shared<Search_>();
    // A search still listening holds the port: this one then sends nothing and ends at once.
    if (s->Sock.Bind(0, Net.Local924)) {
        s->Sock.SetBroadcast(true);
        // The query this family answers; ParseSearchReply accepts only replies whose first two
        // bytes match these.
        const uint8_t q[4] = {0x44, 0x48, 0x01, 0x01};
        kv::SockAddr to;
        to.ip = Net.Broadcast;
        to.port = Net.Port924;
        s->Sock.SendTo(to, q, sizeof q);
    }
    // Whether the receiver is still there is read on the search thread: a flag, never a QPointer.
    const kv::LifeFlag alive = kv::WatchLife(Context);
    // Copied, so a later SetWaitStepMs does not change a search already running.
    const int waitMs = FWaitMs;
    // The thread gets a raw Search_ pointer. The record stays alive because FSearches, and after
    // that Reap's list, holds it until the thread is joined.
    s->Thread = std::thread([s = s.get(), alive, Callback, Done, waitMs] {
        int empty = 0, delivered = 0;
        std::vector<uint8_t> buf(1025);
        // A peer that never stops sending cannot keep the search (and its port) forever, nor
        // queue deliveries without end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!s->Stop && s->Sock.IsOpen() && std::chrono::steady_clock::now() < deadline && delivered < 256) {
            // A wait error ends the search at once.
            const int r = s->Sock.WaitReadable(waitMs);
            if (r < 0) break;
            if (r == 0) {
                // empty is never reset when data arrives. The search therefore ends after ten
                // silent steps in all, not ten in a row: with the 30 ms step, that is about 300 ms
                // of silence over the whole search.
                if (++empty >= 10) break;
                continue;
            }
            kv::SockAddr from;
            // The buffer is one byte larger than the largest accepted reply, so a datagram that
            // fills it is treated as too long and skipped.
            const long n = s->Sock.RecvFrom(buf.data(), buf.size(), from, 0);
            // Any source port: the record's own layout tells a camera's reply.
            if (n < 0 || n > 1024) continue;
            TDevInfo info;
            // Malformed replies are skipped silently. Without a Callback, a valid reply is parsed
            // and then dropped.
            if (!TT924Series::ParseSearchReply(buf.data(), static_cast<size_t>(n), info) || !Callback) continue;
            if (!*alive) continue;
            // A copy goes through the application object, which outlives every receiver: posting to
            // the receiver itself could reach it just as its thread frees it. Looked at on the UI
            // thread, a receiver gone by then drops it.
            ++delivered;
            kv::PostToUi([alive, Callback, info] {
                if (*alive) Callback(info);
            });
        }
        // The socket is closed before Done is set. Once Reap sees Done, a new search can bind the
        // same port.
        s->Sock.Close();
        s->Done = true;
        // Done is posted once, whatever ended the loop, including a failed bind, unless the
        // receiver is already gone.
        if (Done && *alive)
            kv::PostToUi([alive, Done] {
                if (*alive) Done();
            });
    });
    // The record is listed after its thread starts. A thread that ends first only leaves Done set
    // for the next Reap. The result is always 0.
    std::lock_guard<std::mutex> g(FLock);
    FSearches.push_back(std::move(s));
    return 0;
}

// At least 303 bytes are needed because byte 302 is read. Records whose byte 302 is 1 are not
// reported. info is written only on success, since the record is built in r and moved at the end.
bool TT924Series::ParseSearchReply(const uint8_t* d, size_t len, TDevInfo& info) {
    if (!d || len < 303 || d[0] != 0x44 || d[1] != 0x48 || d[2] != 0x01 || d[3] != 0x08) return false;
    if (d[302] == 1) return false;
    auto text = [&](size_t off, size_t n) -> std::string {
        if (off >= len) return {};
        const size_t end = std::min(len, off + n);
        size_t i = off;
        while (i < end && d[i] != 0) ++i;
        return std::string(reinterpret_cast<const char*>(d + off), i - off);
    };
    TDevInfo r;
    r.SearchKind = 9;
    r.IP = text(4, 16);
    r.Mask = text(20, 16);
    r.Gateway = text(36, 16);
    r.Dns1 = text(52, 16);
    r.Dns2 = text(68, 16);
    // Bytes 84 to 89 hold the MAC. Its hex text is cut into two-character pairs joined by ':', so
    // "001122AABBCC" becomes "00:11:22:AA:BB:CC".
    const std::string hex = MacToHex(d + 84);
    for (size_t i = 0; i < 12; i += 2) {
        if (i) r.MacText += ':';
        r.MacText += hex.substr(i, 2);
    }
    r.MacKey = NormalizeMac(r.MacText);
    // Little-endian: bytes 0x90, 0x1F give 8080.
    r.HttpPort = static_cast<uint16_t>(d[90] | (d[91] << 8));
    r.SerialNo = text(92, 32);
    r.DevName = text(124, 80);
    r.Version = text(204, 16);
    r.ExtraText1 = text(236, 32);
    r.ExtraText2 = text(268, 32);
    // A byte 301 of 1 gives NetMode 1 and any other value gives 2; BuildNetworkSet writes the
    // reverse mapping.
    r.NetMode = d[301] == 1 ? 1 : 2;
    // DdnsEnabled, DdnsPort, DnsAuto and Extra2 are fixed here, not read from the reply.
    r.DdnsEnabled = 1;
    r.DdnsHost = text(324, 64);
    r.DdnsExtra = text(388, 64);
    r.DdnsUser = text(452, 32);
    r.DdnsPassword = text(484, 32);
    r.DdnsPort = 808;
    r.DnsAuto = 0;
    r.Extra2 = 0;
    info = std::move(r);
    return true;
}

// After NormalizeMac the key must be exactly 12 characters, all hex digits. Each pair becomes one
// byte, for example "5e" gives 0x5E (94), since letters are upper-cased before conversion. Any
// other length or character returns false, possibly with out partly written.
static bool MacBytes(const std::string& key, uint8_t out[6]) {
    const std::string k = NormalizeMac(key);
    if (k.size() != 12) return false;
    for (int i = 0; i < 6; ++i) {
        int v = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = k[i * 2 + j];
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

std::vector<uint8_t> TT924Series::BuildNetworkSet(const TDevInfo& OldInfo, const TDevInfo& NewInfo,
                                                  const std::string& Password, const std::string& User) {
    uint8_t mac[6];
    // The target camera is named by its old MAC, taken from MacKey, or from MacText when MacKey is
    // empty. All other fields come from NewInfo.
    if (!MacBytes(OldInfo.MacKey.empty() ? OldInfo.MacText : OldInfo.MacKey, mac)) return {};
    std::vector<uint8_t> p(324, 0);
    // The record starts zeroed and put copies at most n-1 bytes, so each field keeps a closing
    // zero. A 16-byte field such as the IP takes at most 15 characters, and longer text is cut.
    auto put = [&](size_t off, const std::string& t, size_t n) {
        std::memcpy(&p[off], t.data(), std::min(t.size(), n - 1));
    };
    p[0] = 0x44;
    p[1] = 0x48;
    p[2] = 0x02;
    p[3] = 0x01;
    put(4, NewInfo.IP, 16);
    put(20, NewInfo.Mask, 16);
    put(36, NewInfo.Gateway, 16);
    put(52, NewInfo.Dns1, 16);
    put(68, NewInfo.Dns2, 16);
    // Bytes 92 to 123, where a search reply carries the serial number, stay zero.
    std::memcpy(&p[84], mac, 6);
    p[90] = static_cast<uint8_t>(NewInfo.HttpPort & 0xFF);
    p[91] = static_cast<uint8_t>(NewInfo.HttpPort >> 8);
    put(124, NewInfo.DevName, 80);
    put(204, NewInfo.Version, 16);
    put(236, User, 32);
    put(268, Password, 32);
    // NetMode 2 writes 0, and any other value writes 1.
    p[301] = NewInfo.NetMode != 2 ? 1 : 0;
    return p;
}

bool TT924Series::SetNetwork(const TDevInfo& OldInfo, const TDevInfo& NewInfo, const std::string& Password,
                             const std::string& User) {
    const std::vector<uint8_t> p = BuildNetworkSet(OldInfo, NewInfo, Password, User);
    if (p.empty()) return false;
    kv::UdpSocket s;
    // Binds the fixed LocalSet924 port and fails if another socket already holds it.
    if (!s.Bind(0, FNet.LocalSet924)) return false;
    s.SetBroadcast(true);
    kv::SockAddr to;
    to.ip = FNet.Broadcast;
    to.port = FNet.Port924;
    if (!s.SendTo(to, p.data(), p.size())) return false;
    uint8_t buf[1025];
    // Other datagrams must not hold the wait open: it ends at its deadline whatever arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FAnswerMs);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        kv::SockAddr from;
        const long n = s.RecvFrom(buf, sizeof buf, from, FWaitMs);
        if (n < 0) return false;   // the first step without data ends the wait
        // The broadcast comes back to this socket too: only an answer counts.
        if (n < 328 || n > 1024 || buf[0] != 0x44 || buf[1] != 0x48 || buf[2] != 0x02 || buf[3] != 0x08) continue;
        // Bytes 324 to 327 are read little-endian, so an answer must be at least 328 bytes. Only
        // the value 0x8000 counts as success. The first datagram with the answer header decides,
        // whichever camera sent it.
        const uint32_t r = buf[324] | (buf[325] << 8) | (buf[326] << 16) | (static_cast<uint32_t>(buf[327]) << 24);
        return r == 0x8000;
    }
}

void TT924Series::SetCurrentDevice(const TDevInfo* Info) {
    // Stores a copy, so the caller's record may go away; null clears it. A pointer from
    // GetCurrentDevice is invalidated by the next call.
    FCurrent = Info ? std::make_unique<TDevInfo>(*Info) : nullptr;
}

std::string TT924Series::BaseUrl() const {
    if (!FCurrent) return {};
    std::string url = "http://" + FCurrent->IP;
    if (FCurrent->HttpPort != 80) url += ":" + std::to_string(FCurrent->HttpPort);
    return url;
}

// Trims before encoding, so leading or trailing blanks in a user or password are never sent.
// SetWifi encodes its setting values without trimming.
static std::string Enc(const std::string& v) { return URLEncode(kv::Trim(v), false); }

bool TT924Series::CheckLogin(const std::string& Base, const std::string& User, const std::string& Password) {
    std::string text;
    // Judged from the body text only: any answer that arrives without "Auth Failed" counts as a
    // good login.
    if (!TTools_Net::HttpGet(Base + "/get_params.cgi?user=" + Enc(User) + "&pwd=" + Enc(Password), text, 5000))
        return false;
    return text.find("Auth Failed") == std::string::npos;
}

bool TT924Series::ResetDefaults(const std::string& User, const std::string& Password) {
    const std::string base = BaseUrl();
    if (base.empty()) return false;
    std::string text;
    if (!TTools_Net::HttpGet(base + "/set_default.cgi?&loginuse=" + Enc(User) + "&loginpas=" + Enc(Password), text,
                             20000))
        return false;
    // Lower-cased, so both "OK" and "ok" count as success.
    return kv::LowerCase(text).find("ok") != std::string::npos;
}

std::map<std::string, std::string> TT924Series::ParseCgiValues(const std::string& Text) {
    std::map<std::string, std::string> out;
    for (std::string line : kv::Split(Text, '\n')) {
        line = kv::Trim(line, " \t\r");
        if (line.compare(0, 4, "var ") == 0) line = line.substr(4);
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string key = kv::Trim(line.substr(0, eq));
        std::string value = kv::Trim(line.substr(eq + 1), " \t;");
        std::string clean;
        for (char c : value)
            if (c != '"' && c != '\'') clean += c;
        out[key] = clean;
    }
    return out;
}

std::vector<TWiFiRecord> TT924Series::ScanWifi(const std::string& Base, const std::string& User,
                                               const std::string& Password) {
    std::vector<TWiFiRecord> out;
    const std::string cred = "user=" + Enc(User) + "&pwd=" + Enc(Password);
    std::string text;
    // The first call starts a scan. Results are fetched with the same credentials only when that
    // first answer contains "ok", and text is reused for the second answer.
    if (!TTools_Net::HttpGet(Base + "/wifi_scan.cgi?" + cred, text, 5000)) return out;
    if (kv::LowerCase(text).find("ok") == std::string::npos) return out;
    if (!TTools_Net::HttpGet(Base + "/get_wifi_scan_result.cgi?" + cred, text, 5000)) return out;
    // Rows by the index in the answer; the peer's index never sizes anything.
    std::map<long, TWiFiRecord> rows;
    for (const auto& [key, value] : ParseCgiValues(text)) {
        const size_t lb = key.find('['), rb = key.find(']');
        // The index must be 1 to 5 characters, all digits, so stol cannot overflow. "ap_ssid[12]"
        // gives name ap_ssid and index 12, while "ap_ssid[]" and "ap_ssid[123456]" are skipped.
        if (lb == std::string::npos || rb == std::string::npos || rb <= lb + 1 || rb - lb > 6) continue;
        const std::string name = key.substr(0, lb), idx = key.substr(lb + 1, rb - lb - 1);
        if (idx.find_first_not_of("0123456789") != std::string::npos) continue;
        // The row is made before the name is checked, so a numbered key with any other name still
        // yields a record, with its fields left empty.
        TWiFiRecord& w = rows[std::stol(idx)];
        if (name == "ap_ssid") w.ap_ssid = value;
        else if (name == "ap_mac") w.ap_mac = value;
        else if (name == "ap_security") w.ap_security = value;
        else if (name == "ap_dbm0") w.ap_dbm0 = value;
        else if (name == "ap_dbm1") w.ap_dbm1 = value;
        else if (name == "ap_mode") w.ap_mode = value;
    }
    // The map puts rows in ascending index order, and gaps in the numbering leave no empty
    // entries.
    for (auto& [i, w] : rows) out.push_back(w);
    return out;
}

std::map<std::string, std::string> TT924Series::GetFactoryParams(const std::string& User, const std::string& Password) {
    std::map<std::string, std::string> out;
    const std::string base = BaseUrl();
    std::string text;
    if (base.empty() ||
        !TTools_Net::HttpGet(base + "/get_factory_param.cgi?user=" + Enc(User) + "&pwd=" + Enc(Password), text, 5000))
        return out;
    auto all = ParseCgiValues(text);
    // Only these five keys are copied, and absent ones are left out. The map is empty without a
    // current device or when the request fails.
    for (const char* k : {"factory_index", "factory_server", "factory_port", "factory_user", "factory_passwd"})
        if (all.count(k)) out[k] = all[k];
    return out;
}

std::map<std::string, std::string> TT924Series::GetWifi(const std::string& User, const std::string& Password) {
    std::map<std::string, std::string> out;
    const std::string base = BaseUrl();
    std::string text;
    if (base.empty() ||
        !TTools_Net::HttpGet(base + "/get_params.cgi?user=" + Enc(User) + "&pwd=" + Enc(Password), text, 10000))
        return out;
    for (auto& [k, v] : ParseCgiValues(text))
        if (k.compare(0, 5, "wifi_") == 0) out[k] = v;
    return out;
}

int TT924Series::SetWifi(const std::string& User, const std::string& Password,
                         const std::map<std::string, std::string>& Settings) {
    const std::string base = BaseUrl();
    if (base.empty()) return 0;
    // The channel is always sent as 5, whatever Settings holds.
    std::string url = base + "/set_wifi.cgi?next_url=rebootme.htm&user=" + Enc(User) + "&pwd=" + Enc(Password) +
                      "&channel=5";
    // All 16 names are always sent; a name missing from Settings goes out with an empty value.
    for (const char* k : {"enable", "ssid", "mode", "encrypt", "authtype", "keyformat", "defkey", "key1", "key2", "key3",
                          "key4", "key1_bits", "key2_bits", "key3_bits", "key4_bits", "wpa_psk"}) {
        auto it = Settings.find(k);
        // Keys and the SSID travel encoded: "&" or "#" in them cannot cut or add a parameter.
        url += std::string("&") + k + "=" + (it == Settings.end() ? std::string() : URLEncode(it->second, false));
    }
    std::string text;
    // Returns 0 without a current device, on a failed request, or when the answer lacks "reboot".
    // The reboot call passes the trimmed credentials as HttpGet arguments instead of in the query.
    if (!TTools_Net::HttpGet(url, text, 10000) || text.find("reboot") == std::string::npos) return 0;
    return TTools_Net::HttpGet(base + "/reboot.cgi?next_url=reboot.htm", text, 10000, kv::Trim(User), kv::Trim(Password))
               ? 1
               : 2;
}

bool TT924Series::SetDdns(const T924DdnsSettings& S) {
    const std::string base = BaseUrl();
    std::string text;
    if (base.empty()) return false;
    // service, host and restart_dyndns are fixed in the query, and ProxyPort goes as a decimal
    // number.
    const std::string url = base + "/set_ddns.cgi?service=11&user=" + Enc(S.User) + "&pwd=" + Enc(S.Password) +
                            "&host=&proxy_svr=" + Enc(S.ProxyServer) + "&proxy_port=" + std::to_string(S.ProxyPort) +
                            "&restart_dyndns=&loginuse=" + Enc(S.LoginUser) + "&loginpas=" + Enc(S.LoginPassword);
    if (!TTools_Net::HttpGet(url, text, 10000)) return false;
    return kv::LowerCase(text).find("ok") != std::string::npos;
}

bool TT924Series::Upgrade(const std::string& Base, const std::string& User, const std::string& File,
                          const std::string& Password, const char* Page) {
    std::string text;
    // sys_ver is read first; if this request fails, nothing is uploaded.
    if (!TTools_Net::HttpGet(Base + "/get_status.cgi?user=" + Enc(User) + "&pwd=" + Enc(Password), text, 20000))
        return false;
    std::string base = Base;
    // Older firmware takes uploads on its search port.
    const std::string version = ParseCgiValues(text)["sys_ver"];
    if (!version.empty() && CompareVersion(version, "48.2.0.121") < 0) {
        const size_t hostStart = base.find("://") == std::string::npos ? 0 : base.find("://") + 3;
        const size_t colon = base.find(':', hostStart);
        base = (colon == std::string::npos ? base : base.substr(0, colon)) + ":8600";
    }
    std::string data;
    // The whole file is read into memory and sent as the single form part.
    if (!kv::ReadFileBytes(File, data)) return false;
    kv::HttpOptions o;
    o.totalTimeoutMs = 120000;
    kv::HttpClient http(o);
    kv::HttpFormPart part;
    part.name = "file";
    part.value = std::move(data);
    part.fileName = kv::ExtractFileName(File);
    part.contentType = "application/x-zip-compressed";
    const kv::HttpResult r =
        http.PostMultipart(base + Page + "?loginuse=" + Enc(User) + "&loginpas=" + Enc(Password), {part});
    // True only when the transfer is reported ok and the status is between 1 and 399.
    return r.ok && r.httpStatus > 0 && r.httpStatus < 400;
}

bool TT924Series::UpgradeFirmware(const std::string& Base, const std::string& User, const std::string& File,
                                  const std::string& Password) {
    return Upgrade(Base, User, File, Password, "/upgrade_firmware.cgi");
}

bool TT924Series::UpgradeWebPages(const std::string& Base, const std::string& User, const std::string& File,
                                  const std::string& Password) {
    return Upgrade(Base, User, File, Password, "/upgrade_htmls.cgi");
}

int TT924Series::CompareVersion(const std::string& A, const std::string& B) {
    const auto a = kv::Split(A, '.'), b = kv::Split(B, '.');
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string x = i < a.size() ? a[i] : "0", y = i < b.size() ? b[i] : "0";
        const bool nx = !x.empty() && x.size() < 10 && x.find_first_not_of("0123456789") == std::string::npos;
        const bool ny = !y.empty() && y.size() < 10 && y.find_first_not_of("0123456789") == std::string::npos;
        int c = 0;
        if (nx && ny) {
            const long vx = std::stol(x), vy = std::stol(y);
            c = vx < vy ? -1 : (vx > vy ? 1 : 0);
        } else {
            c = x < y ? -1 : (x > y ? 1 : 0);
        }
        if (c) return c;
    }
    return 0;
}

bool TT924Series::SetFactoryParams(const std::string& User, const std::string& Password, const std::string& WifiMac,
                                   const TDevInfo& OldInfo, const TDevInfo& NewInfo) {
    const std::string base = BaseUrl();
    if (base.empty()) return false;
    std::string text;
    const std::string url = base + "/set_factory_param.cgi?user=" + Enc(User) + "&pwd=" + Enc(Password) +
                            "&mac=" + Enc(NewInfo.MacText) + "&wifimac=" + Enc(WifiMac) + "&heartbeat=180";
    if (!TTools_Net::HttpGet(url, text, 20000)) return false;
    // Older firmware keeps its settings only through a network set or a reboot; a factory reset
    // on it would lose them, so the version decides by number, never by text.
    if (CompareVersion(OldInfo.Version, "48.2.0.121") < 0) {
        // On older firmware, a changed IP or port goes out by broadcast network set, with the new
        // values. Otherwise the camera is rebooted at its current address.
        if (OldInfo.IP != NewInfo.IP || OldInfo.HttpPort != NewInfo.HttpPort)
            return SetNetwork(OldInfo, NewInfo, Password, User);
        return TTools_Net::HttpGet(base + "/reboot.cgi?loginuse=" + Enc(User) + "&loginpas=" + Enc(Password), text,
                                   20000);
    }
    // Newer firmware gets a reset to defaults at the current device.
    return ResetDefaults(User, Password);
}

bool TT924Series::GetParams(const std::string& User, const std::string& Password, TDevInfo& Info) {
    const std::string base = BaseUrl();
    std::string text;
    if (base.empty() ||
        !TTools_Net::HttpGet(base + "/get_params.cgi?loginuse=" + Enc(User) + "&loginpas=" + Enc(Password), text, 20000))
        return false;
    auto v = ParseCgiValues(text);
    TDevInfo r;
    r.SearchKind = 9;
    r.IP = v["ip"];
    r.Mask = v["mask"];
    r.Gateway = v["geteway"];
    r.Dns1 = v["dns1"];
    r.Dns2 = v["dns2"];
    const std::string port = v["port"];
    // Only 1 to 5 digits up to 65535 are accepted: "8080" gives 8080, while "70000", "" and "80a"
    // give 80.
    r.HttpPort = (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                  std::stol(port) <= 65535)
                     ? static_cast<uint16_t>(std::stol(port))
                     : 80;
    r.DevName = v["alias"];
    r.SerialNo = v["deviceid"];
    r.Version = v["sys_ver"];
    r.MacText = v["mac"];
    r.MacKey = NormalizeMac(r.MacText);
    // Info is written only on success. Keys missing from the answer give empty strings, and fields
    // not read here keep TDevInfo defaults.
    Info = std::move(r);
    return true;
}
