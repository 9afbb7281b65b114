/*
 * Builds and reads the text of CGI camera requests: percent-encoding, strict number parsing, two
 * reply parsers and the relay lookup. HttpGet is the real transport. LookupAddress takes any
 * THttpGet so a caller can replace it, and uses HttpGet when none is given. The alarm key list is
 * built once and shared.
 */
#include "device_dialogs/cgi/cgi_params.h"

#include <cctype>
#include <cstdlib>

#include "platform/http_client.h"
#include "platform/strings.h"

namespace cgi {

namespace {
std::string Trim(const std::string& s) { return kv::Trim(s, " \t\n\v\f\r"); }
}  // namespace

std::string Encode(const std::string& Value) { return kv::PercentEncode(Value); }

int Number(const std::string& Text, int Fallback) {
    try {
        size_t used = 0;
        // std::stoi skips leading whitespace but stops before trailing text. " 12" gives 12, while
        // "12 " gives Fallback. Non-numbers and int overflow throw, which also gives Fallback.
        const int v = std::stoi(Text, &used);
        return used == Text.size() ? v : Fallback;
    } catch (...) {
        return Fallback;
    }
}

bool HasLineBreak(const std::string& Text) { return Text.find_first_of("\r\n") != std::string::npos; }

std::map<std::string, std::string> ParseAmpReply(const std::string& Reply, const std::vector<std::string>& Keys) {
    std::map<std::string, std::string> out;
    const std::vector<std::string> pieces = kv::Split(Reply, '&');
    for (size_t i = 1; i < pieces.size(); ++i)
        for (const std::string& k : Keys)
            if (pieces[i].compare(0, k.size() + 1, k + "=") == 0) out[k] = Trim(pieces[i].substr(k.size() + 1));
    return out;
}

std::map<std::string, std::string> ParseVarLines(const std::string& Reply, const std::vector<std::string>& Keys) {
    std::map<std::string, std::string> out;
    for (std::string line : kv::Split(Reply, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (const std::string& k : Keys) {
            const size_t at = line.find(k);
            if (at == std::string::npos) continue;
            const size_t eq = line.find('=', at + k.size());
            if (eq == std::string::npos || line.size() < 1) break;
            const size_t end = line.size() - 1;   // the line's last character is not part of it
            // For "var bright=128;\r", the CR is dropped above, end is the ";" and the value is
            // "128". A line ending in "=" gives "".
            out[k] = end > eq ? Trim(line.substr(eq + 1, end - eq - 1)) : std::string();
            break;
        }
    }
    return out;
}

bool ParseLookupReply(const std::string& Reply, std::string& HostPort) {
    const std::string r = Trim(Reply);
    // After trimming, the reply must start with "1" and have at least one more character.
    // "1cam.lan" gives "cam.lan:80", and "1cam.lan:8080" gives "cam.lan:8080".
    if (r.size() < 2 || r[0] != '1') return false;
    const std::string rest = r.substr(1);
    const size_t colon = rest.find(':');
    const std::string host = rest.substr(0, colon);
    if (host.empty() || host.size() > 253) return false;
    for (unsigned char c : host)
        if (!(std::isalnum(c) || c == '.' || c == '-')) return false;
    int port = 80;
    if (colon != std::string::npos) {
        const std::string p = rest.substr(colon + 1);
        bool digits = !p.empty() && p.size() <= 5;
        for (unsigned char c : p) digits = digits && std::isdigit(c);
        // A port that is empty, alphanumeric but not a plain 1-5 digit number, such as "abc" or
        // "123456", gives 8168. A "/" or any other sign refuses the reply.
        if (!digits) {
            // Not a number at all: the family's data port. Anything else after the host is refused.
            for (unsigned char c : p)
                if (!std::isalnum(c)) return false;
            port = 8168;
        } else {
            port = std::atoi(p.c_str());
            if (port < 1 || port > 65535) return false;
        }
    }
    HostPort = host + ":" + std::to_string(port);
    return true;
}

Reply HttpGet(const Request& R) {
    Reply out;
    if (HasLineBreak(R.Url) || HasLineBreak(R.User) || HasLineBreak(R.Password)) return out;
    kv::HttpOptions o;
    o.connectTimeoutMs = R.TimeoutMs;
    // The whole request may take twice the connect timeout. Bodies are capped at 512000 bytes, and
    // redirects are not followed.
    o.totalTimeoutMs = R.TimeoutMs * 2;
    o.maxBodyBytes = 512000;
    o.followRedirects = false;
    kv::HttpClient http(o);
    // Credentials are sent only when Basic is also set.
    if (R.Basic && !R.User.empty()) http.SetBasicAuth(R.User, R.Password);
    const kv::HttpResult r = http.Get(R.Url);
    out.Status = static_cast<int>(r.httpStatus);
    // The body is cut at its first NUL byte. Status is filled even when Ok is false.
    out.Body = r.body.substr(0, r.body.find('\0'));
    out.Ok = r.ok && r.httpStatus > 0 && r.httpStatus < 400;
    return out;
}

const std::vector<std::string>& AlarmKeys608() {
    // Built once, on the first call: the five fixed keys, then three per day from sun_0 to sat_2,
    // 5 + 7 * 3 = 26.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k = {"alarm_input_armed", "alarm_iolinkage", "alarm_mail", "alarm_upload_interval",
                                      "alarm_schedule_enable"};
        for (const char* day : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"})
            for (int n = 0; n < 3; ++n) k.push_back(std::string("alarm_schedule_") + day + "_" + std::to_string(n));
        return k;
    }();
    return keys;
}

std::string Login918(const std::string& User, const std::string& Password) {
    return "loginuse=" + Encode(User) + "&loginpas=" + Encode(Password);
}

std::string LookupAddress(const std::string& ProxyHost, int ProxyPort, const std::string& ID,
                          const std::function<void(int Ms)>& SleepMs, int TimeoutMs, const THttpGet& Get) {
    const THttpGet get = Get ? Get : THttpGet(HttpGet);
    std::vector<std::string> relays;
    // A port other than 80 gives two tries, "host:port" then the bare host. Port 80 gives one try.
    // The one-second pause follows every failed try, the last one too.
    relays.push_back(ProxyPort == 80 ? ProxyHost : ProxyHost + ":" + std::to_string(ProxyPort));
    if (ProxyPort != 80) relays.push_back(ProxyHost);
    for (const std::string& relay : relays) {
        Request r;
        r.Url = "http://" + relay + "/func/getremote.asp?id=" + Encode(ID);
        r.TimeoutMs = TimeoutMs;
        const Reply reply = get(r);
        std::string hostPort;
        if (reply.Ok && ParseLookupReply(reply.Body, hostPort)) return hostPort;
        if (SleepMs) SleepMs(1000);
    }
    return "";
}

}  // namespace cgi
