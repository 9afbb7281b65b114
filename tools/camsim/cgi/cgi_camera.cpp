// The camera side of the CGI parameter protocols. Written apart from the program's client code,
// so a format error cannot pass on both sides.
#include "camsim/cgi_camera.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "platform/socket.h"

namespace camsim {

namespace {

// A '%' is decoded only when two hex digits follow it, so "a%20b" gives "a b", while a bare or
// truncated "%4" is copied as it is. The '+' character is not turned into a space.
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Characters outside the 64-letter alphabet, '=' padding included, are skipped. Each 6-bit value
// is shifted into acc, and a byte is emitted whenever 8 bits are pending. For "YTpi", the values
// 24, 19, 41 and 34 give 97, 58 and 98, which is "a:b".
std::string Base64Decode(const std::string& in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
        const int v = val(c);
        if (v < 0) continue;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// "a=1&b=2" -> pairs, values decoded.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& q) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // Using <= lets the piece after a trailing '&' be looked at; it is empty and so skipped. An
    // empty query yields no pairs.
    while (start <= q.size()) {
        size_t amp = q.find('&', start);
        const std::string piece = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t eq = piece.find('=');
        // Keys are kept raw, and only values are percent-decoded. A piece without '=' becomes a
        // key with an empty value, so "a=1&&b" gives (a, 1) and (b, "").
        if (!piece.empty()) out.emplace_back(piece.substr(0, eq), eq == std::string::npos ? "" : PercentDecode(piece.substr(eq + 1)));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

}  // namespace

// Holds all of the camera's state. Every field a request can read or change is guarded by lock,
// because the server thread and the test's calls touch them at the same time.
struct CgiCamera::Impl {
    CgiCameraConfig config;
    kv::TcpListener listener;
    uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    mutable std::mutex lock;
    std::vector<CgiRequest> log;
    // Current parameter values by name. Defaults() fills it per camera type, and Handle reads and
    // writes it.
    std::map<std::string, std::string> store;
    std::map<std::string, std::string> pendingMedia;   // 918: applied at the next reboot
    // Substring pattern mapped to the HTTP status returned in place of the normal answer. It is
    // checked before authentication.
    std::map<std::string, int> failures;
    std::map<std::string, int> delays;   // pattern -> ms before the answer

    // Replaces the whole store, so each Start begins from that type's defaults. Any type other
    // than 901, 902 and 903 gets the 918 set.
    void Defaults() {
        switch (config.type) {
            case 901: store = {{"res", "0"}, {"qual", "085"}, {"bate", "060"}, {"snd", "0"}}; break;
            case 902:
                store = {{"alarm_motion_armed", "0"}, {"alarm_motion_sensitivity", "4"}, {"alarm_input_armed", "0"},
                         {"alarm_iolinkage", "1"}, {"alarm_mail", "0"}, {"alarm_upload_interval", "7"},
                         {"alarm_schedule_enable", "1"}, {"resolution", "32"}, {"brightness", "96"}, {"contrast", "4"},
                         {"mode", "0"}};
                // Adds 21 schedule keys, from alarm_schedule_sun_0 to alarm_schedule_sat_2, all
                // set to "-1". They are what get_params.cgi lists after the motion keys.
                for (const char* d : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"})
                    for (int n = 0; n < 3; ++n) store[std::string("alarm_schedule_") + d + "_" + std::to_string(n)] = "-1";
                break;
            case 903:
                store = {{"V_Rs", "CIF"}, {"V_Cm", "8"}, {"V_Br", "128"}, {"V_Co", "128"}, {"V_Sa", "128"},
                         {"V_Hu", "128"}, {"V_EMEna", "no"}, {"A_Cm", "1"}, {"A_Df", "0"}, {"A_Vol", "4"},
                         {"A_Aenabled", "yes"}};
                break;
            default:
                store = {{"enc_media_size", "0"}, {"enc_ratemode", "0"}, {"enc_quant", "30"}, {"enc_bitrate", "512"},
                         {"framerate", "25"}, {"mode", "0"}, {"vbright", "8"}, {"vcontrast", "34"},
                         {"alarm_motion_armed", "0"}, {"alarm_motion_sensitivity", "5"}};
                break;
        }
    }

    // Gives one "var k=v;\r\n" line. A key not in the store is inserted with an empty value and
    // printed as "var k=;".
    std::string Var(const std::string& k) { return "var " + k + "=" + store[k] + ";\r\n"; }

    // Answers one request under the lock: status and body.
    int Handle(const std::string& target, const std::string& user, const std::string& pwd, bool auth, std::string& body) {
        // The map is walked in key order, so when several patterns match, the alphabetically first
        // one decides the status.
        for (const auto& [pattern, status] : failures)
            if (target.find(pattern) != std::string::npos) return status;
        // Type 901 answers without Basic credentials. Every other type gets 401 unless the
        // header's user and password both match the config.
        const bool needsAuth = config.type != 901;
        if (needsAuth && (!auth || user != config.user || pwd != config.password)) return 401;
        const size_t qm = target.find('?');
        // path drops the query, for the types whose URLs use '?'. Types 901 and 903 put their
        // parameters after a '-' in the path instead, so their branches match on the full target.
        const std::string path = target.substr(0, qm);
        const auto query = qm == std::string::npos ? std::vector<std::pair<std::string, std::string>>{} : Pairs(target.substr(qm + 1));
        // The 918 set requests must also carry loginuse and loginpas in the query, on top of the
        // Basic header. A missing field compares as an empty string.
        auto loginOk = [&] {
            std::string u, p;
            for (const auto& [k, v] : query) {
                if (k == "loginuse") u = v;
                if (k == "loginpas") p = v;
            }
            return u == config.user && p == config.password;
        };
        if (config.type == 901) {
            // Only this exact target is a read. The parameter names are part of the literal and
            // are not parsed.
            if (target == "/cgi-bin/getImage-res&qual&bate&snd") {
                body = "OK&res=" + store["res"] + "&qual=" + store["qual"] + "&bate=" + store["bate"] + "&snd=" + store["snd"];
                return 200;
            }
            const std::string set = "/cgi-bin/setImage-";
            if (target.compare(0, set.size(), set) == 0) {
                for (const auto& [k, v] : Pairs(target.substr(set.size()))) {
                    // Index values become stored codes: qual 0, 1 and anything else give "085",
                    // "070" and "050"; bate 0, 1 and anything else give "060", "050" and "000".
                    // snd is stored as sent, and other keys are ignored.
                    if (k == "qual") store["qual"] = v == "0" ? "085" : v == "1" ? "070" : "050";
                    else if (k == "bate") store["bate"] = v == "0" ? "060" : v == "1" ? "050" : "000";
                    else if (k == "snd") store["snd"] = v;
                }
                body = "OK";
                return 200;
            }
            return 404;
        }
        if (config.type == 903) {
            const std::string getV = "/bin.html/getVideoimage-", getA = "/bin.html/getAudio-";
            const std::string setV = "/bin.html/setVideoimage-", setA = "/bin.html/setAudio-";
            // Echoes only the asked-for names that exist in the store, in request order. For
            // "V_Br&x", the body is "OK&V_Br=128".
            auto list = [&](const std::string& rest) {
                body = "OK";
                for (const auto& [k, v] : Pairs(rest)) {
                    (void)v;
                    if (store.count(k)) body += "&" + k + "=" + store[k];
                }
            };
            if (target.compare(0, getV.size(), getV) == 0) { list(target.substr(getV.size())); return 200; }
            if (target.compare(0, getA.size(), getA) == 0) { list(target.substr(getA.size())); return 200; }
            // A set request updates only keys that already exist in the store. Unknown names are
            // dropped, and the answer is still "OK".
            for (const std::string& set : {setV, setA})
                if (target.compare(0, set.size(), set) == 0) {
                    for (const auto& [k, v] : Pairs(target.substr(set.size())))
                        if (store.count(k)) store[k] = v;
                    body = "OK";
                    return 200;
                }
            return 404;
        }
        if (config.type == 902) {
            if (path == "/get_params.cgi") {
                // The unrelated var comes first and the two motion keys next. The remaining alarm_
                // keys follow in map order, without the two motion keys repeated.
                body = "var unrelated=1;\r\n" + Var("alarm_motion_armed") + Var("alarm_motion_sensitivity");
                for (const auto& [k, v] : store)
                    if (k.compare(0, 6, "alarm_") == 0 && k != "alarm_motion_armed" && k != "alarm_motion_sensitivity") body += Var(k);
                return 200;
            }
            if (path == "/get_camera_params.cgi") {
                body = Var("resolution") + Var("brightness") + Var("contrast") + Var("mode");
                return 200;
            }
            if (path == "/set_alarm.cgi") {
                // Query keys arrive without the "alarm_" prefix. motion_armed=1 sets
                // alarm_motion_armed, and a key with no stored counterpart is ignored.
                for (const auto& [k, v] : query)
                    if (store.count("alarm_" + k)) store["alarm_" + k] = v;
                body = "ok";
                return 200;
            }
            if (path == "/camera_control.cgi") {
                std::string param, value;
                for (const auto& [k, v] : query) {
                    if (k == "param") param = v;
                    if (k == "value") value = v;
                }
                // param selects the stored name by index. An unknown or missing param gets 400 and
                // changes nothing. A missing value stores an empty string.
                static const std::map<std::string, std::string> names = {{"0", "resolution"}, {"1", "brightness"}, {"2", "contrast"}, {"3", "mode"}};
                auto it = names.find(param);
                if (it == names.end()) return 400;
                store[it->second] = value;
                body = "ok";
                return 200;
            }
            return 404;
        }
        // 918
        if (path == "/get_record.cgi") {
            body = Var("enc_media_size") + Var("enc_ratemode") + Var("enc_quant") + Var("enc_bitrate");
            return 200;
        }
        if (path == "/get_camera_params.cgi") {
            body = Var("framerate") + Var("mode") + Var("vbright") + Var("vcontrast");
            return 200;
        }
        if (path == "/get_params.cgi") {
            body = Var("alarm_motion_armed") + Var("alarm_motion_sensitivity");
            return 200;
        }
        // The 918 reads take no loginuse check and sit at the root. Its writes sit under /cgi-bin/
        // and need both the Basic header and loginOk().
        if (path == "/cgi-bin/camera_control.cgi" || path == "/cgi-bin/set_alarm.cgi" || path == "/cgi-bin/set_media.cgi" ||
            path == "/cgi-bin/reboot.cgi") {
            if (!loginOk()) return 401;
            if (path == "/cgi-bin/camera_control.cgi") {
                std::string param, value;
                for (const auto& [k, v] : query) {
                    if (k == "param") param = v;
                    if (k == "value") value = v;
                }
                static const std::map<std::string, std::string> names = {{"1", "vbright"}, {"2", "vcontrast"}, {"3", "mode"}, {"6", "framerate"}};
                auto it = names.find(param);
                if (it == names.end()) return 400;
                store[it->second] = value;
            } else if (path == "/cgi-bin/set_alarm.cgi") {
                for (const auto& [k, v] : query) {
                    // Stored as sent: "-1" stays "-1".
                    if (k == "motion_armed") store["alarm_motion_armed"] = v;
                    if (k == "motion_sensitivity") store["alarm_motion_sensitivity"] = v;
                }
            } else if (path == "/cgi-bin/set_media.cgi") {
                for (const auto& [k, v] : query) {
                    // Media settings are only staged here. get_record.cgi keeps returning the old
                    // values until reboot.cgi copies them into the store.
                    if (k == "media_size") pendingMedia["enc_media_size"] = v;
                    if (k == "media_ratemode") pendingMedia["enc_ratemode"] = v;
                    if (k == "quant") pendingMedia["enc_quant"] = v;
                    if (k == "bitrate") pendingMedia["enc_bitrate"] = v;
                }
            } else {
                // Reboot applies every staged media value at once and empties the stage, so a
                // second reboot with nothing new staged changes nothing.
                for (const auto& [k, v] : pendingMedia) store[k] = v;
                pendingMedia.clear();
            }
            body = "ok";
            return 200;
        }
        return 404;
    }

    // Answers one connection with one request. It reads the head, parses the request line and
    // Basic credentials, runs Handle under the lock, applies any delay, then writes an HTTP/1.0
    // reply.
    void Serve(kv::TcpSocket& s) {
        std::string head;
        char buf[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const long n = s.Recv(buf, sizeof buf, 3000);
            // Gives up on close, error, a 3-second silence, or a head that has grown past 16 KiB.
            // Nothing is logged in those cases.
            if (n <= 0 || head.size() > 16384) return;
            head.append(buf, static_cast<size_t>(n));
        }
        const size_t lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        // Only GET is served. The target lies between the first and last space, so "GET /a b
        // HTTP/1.0" yields "/a b".
        if (sp1 == std::string::npos || sp2 <= sp1 || line.substr(0, sp1) != "GET") return;
        CgiRequest req;
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = lineEnd + 2;
        while (pos < head.size()) {
            const size_t e = head.find("\r\n", pos);
            if (e == std::string::npos || e == pos) break;
            const std::string h = head.substr(pos, e - pos);
            pos = e + 2;
            const size_t colon = h.find(':');
            if (colon == std::string::npos) continue;
            std::string name = h.substr(0, colon);
            // Header names are lower-cased so that any capitalisation of Authorization is found.
            // The "Basic " scheme word itself must match exactly.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "authorization" && value.compare(0, 6, "Basic ") == 0) {
                req.authorization = true;
                // The decoded credentials split at the first ':', so a password may contain
                // colons. Without a colon, the whole text is the user and the password is empty.
                const std::string cred = Base64Decode(value.substr(6));
                const size_t c = cred.find(':');
                req.authUser = cred.substr(0, c);
                req.authPassword = c == std::string::npos ? "" : cred.substr(c + 1);
            }
        }
        std::string body;
        {
            std::lock_guard<std::mutex> g(lock);
            req.status = Handle(req.target, req.authUser, req.authPassword, req.authorization, body);
            log.push_back(req);
        }
        int delayMs = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            // Unlike failures, the delay search keeps the last matching pattern in key order.
            for (const auto& [pattern, ms] : delays)
                if (req.target.find(pattern) != std::string::npos) delayMs = ms;
        }
        // Waiting in 10 ms steps lets Stop cut a delay short. Because Run serves one connection at
        // a time, a delayed request holds up all later ones.
        for (int waited = 0; waited < delayMs && !stop; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Any non-200 status replaces the body with a short HTML error page, so the client never
        // sees a partial answer.
        if (req.status != 200) body = "<html>error " + std::to_string(req.status) + "</html>";
        const std::string reply = "HTTP/1.0 " + std::to_string(req.status) + (req.status == 200 ? " OK" : " Error") +
                                  "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n" +
                                  (req.status == 401 ? "WWW-Authenticate: Basic realm=\"camera\"\r\n" : "") + "\r\n" + body;
        s.SendAll(reply, 3000);
    }

    // A single server thread handles one connection at a time. The 200 ms accept time-out makes
    // stop be checked at least that often.
    void Run() {
        while (!stop) {
            kv::TcpSocket s = listener.Accept(200);
            if (!s.IsOpen()) continue;
            Serve(s);
            s.Shutdown();
        }
    }
};

CgiCamera::CgiCamera() : impl_(std::make_unique<Impl>()) {}
CgiCamera::~CgiCamera() { Stop(); }

bool CgiCamera::Start(const CgiCameraConfig& config, std::string* error) {
    Impl& d = *impl_;
    d.config = config;
    // Defaults run before listening, so a restarted camera forgets earlier writes, while the log,
    // failures and delays remain.
    d.Defaults();
    if (!d.listener.Listen(config.port)) {
        if (error) *error = "cannot listen: " + d.listener.LastError();
        return false;
    }
    // The actual bound port is read back, so a config port of 0 gives whatever port the listener
    // chose.
    d.port = d.listener.Port();
    d.stop = false;
    // The thread reaches state through impl_, which this object owns. Stop, and so the destructor,
    // joins it before impl_ goes away.
    d.thread = std::thread([this] { impl_->Run(); });
    return true;
}

// Setting stop first lets Run and any delay loop end, and join waits out the connection in
// progress before the listener is closed.
void CgiCamera::Stop() {
    impl_->stop = true;
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->listener.Close();
}

uint16_t CgiCamera::Port() const { return impl_->port; }
std::string CgiCamera::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<CgiRequest> CgiCamera::Log() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->log;
}

void CgiCamera::ClearLog() {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->log.clear();
}

// A key that was never set returns an empty string and, unlike Var, does not insert it.
std::string CgiCamera::Value(const std::string& key) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    auto it = impl_->store.find(key);
    return it == impl_->store.end() ? "" : it->second;
}

void CgiCamera::SetValue(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->store[key] = value;
}

// A status of 0 removes the pattern. Any other value, even 200, is returned in place of the normal
// answer.
void CgiCamera::FailTarget(const std::string& pattern, int status) {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (status == 0) impl_->failures.erase(pattern);
    else impl_->failures[pattern] = status;
}

// A value of ms ≤ 0 removes the pattern.
void CgiCamera::DelayTarget(const std::string& pattern, int ms) {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (ms <= 0) impl_->delays.erase(pattern);
    else impl_->delays[pattern] = ms;
}

}  // namespace camsim
