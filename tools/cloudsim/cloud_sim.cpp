/*
 * Runs an HTTP account and device service over TCP. AcceptLoop hands each connection to its own
 * detached thread running Serve. Serve reads one GET request, passes the path to Handle, and
 * writes the reply. Handle splits the path into an operation and its segments. "__sim" paths
 * install per-operation hooks that override or slow later replies. Any other request is logged,
 * may consume a hook, and then runs in HandleLocked. HandleLocked keeps accounts and devices in an
 * SQL store, and session keys and recovery codes in memory, all under mu_. Stop waits until every
 * connection thread has finished.
 */
#include "tools/cloudsim/cloud_sim.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/encodings.h"
#include "platform/strings.h"

namespace cloudsim {

namespace {

// Reading stops at 16 KiB even without a blank line.
constexpr size_t kMaxRequest = 16 * 1024;
// The timeout applies to each receive or send on a connection.
constexpr int kIoTimeoutMs = 10000;
// Recovery codes expire after 15 minutes or after 5 wrong tries.
constexpr int64_t kCodeLifeMs = 15 * 60 * 1000;
constexpr int kCodeTries = 5;

// Uses the steady clock, so only differences between calls mean anything.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes two lowercase hex digits per byte, so 0xA5 becomes "a5".
std::string Hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

// Gives twice as many characters as bytes, so 16 bytes yield 32 hex characters.
std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> b(bytes);
    if (RAND_bytes(b.data(), static_cast<int>(bytes)) != 1) {
        for (auto& c : b) c = static_cast<unsigned char>(std::rand());
    }
    return Hex(b.data(), b.size());
}

// Returns true for any control byte or DEL, or for any byte found in chars. With an empty chars,
// only the control bytes count.
bool HasAny(const std::string& s, const char* chars) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F || std::strchr(chars, c)) return true;
    return false;
}

bool AllDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string Ret0() { return "{\"ret\":0}"; }
// Err(7) gives {"ret":1,"errcode":7}.
std::string Err(int code) { return "{\"ret\":1,\"errcode\":" + std::to_string(code) + "}"; }

// A JSON string: device IDs are addresses as typed ("http://host:port/path?a=1") and names and
// passwords may hold any printable character.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Device fields take every printable text; control characters are no device's.
bool BadDeviceText(const std::string& s) { return HasAny(s, ""); }

std::string Mask(const std::string& op, const std::vector<std::string>& segs) {
    // Names and ids help a reader of the log; passwords, keys, codes and signatures never appear.
    std::string out = "/" + op;
    for (size_t i = 0; i < segs.size(); ++i) out += "/" + std::string(segs[i].empty() ? "" : "*");
    return out;
}

}  // namespace

// The segment "-1" stands for an empty value. Each %XX with two hex digits is decoded, so "a%2Fb"
// gives "a/b". A malformed % and a plus sign stay as they are.
std::string DecodeSegment(const std::string& raw) {
    if (raw == "-1") return {};
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
            out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// Keeps empty pieces. "a//b" gives a, "", b, a trailing slash adds an empty last piece, and ""
// gives one empty piece.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t p = path.find('/', start);
        parts.push_back(path.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return parts;
}

CloudSim::CloudSim(Options options) : opt_(std::move(options)) {}

CloudSim::~CloudSim() { Stop(); }

// Has its own mutex, so callers can log without holding mu_.
void CloudSim::Log(const std::string& line) {
    if (!opt_.log) return;
    std::lock_guard<std::mutex> g(logMu_);
    *opt_.log << line << std::endl;
}

bool CloudSim::Start() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!db_.Open(opt_.dbPath.empty() ? ":memory:" : opt_.dbPath)) {
            error_ = "cannot open store: " + db_.LastError();
            return false;
        }
        // NOCASE makes account lookups ignore case, while device IDs compare exactly.
        db_.Exec(
            "CREATE TABLE IF NOT EXISTS accounts (name TEXT COLLATE NOCASE PRIMARY KEY, salt TEXT, hash TEXT,"
            " email TEXT, oem TEXT, realname TEXT, tel TEXT, address TEXT)");
        db_.Exec(
            "CREATE TABLE IF NOT EXISTS devices (seq INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT COLLATE NOCASE,"
            " id TEXT, name TEXT, acc TEXT, pwd TEXT)");
    }
    // The seed is loaded after the tables exist and before any client can connect.
    if (!opt_.seedPath.empty() && !LoadSeed(opt_.seedPath)) {
        error_ = "cannot read seed file";
        return false;
    }
    if (!listener_.Listen(opt_.bindIp, opt_.port)) {
        error_ = "cannot listen: " + listener_.LastError();
        return false;
    }
    // Keeps the real port when port 0 was asked for.
    port_ = listener_.Port();
    stop_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void CloudSim::Stop() {
    // Returns early when the server never started or has already stopped.
    if (!acceptThread_.joinable()) return;
    stop_ = true;
    {
        std::lock_guard<std::mutex> l(holdMu_);
        // Wakes the requests waiting in Hold, which check stop_.
        holdCv_.notify_all();
    }
    acceptThread_.join();
    listener_.Close();
    std::unique_lock<std::mutex> lk(connMu_);
    // Shutting down the open sockets ends any receive that is still blocked. The wait is needed
    // because the detached Serve threads use this object until they finish.
    for (auto* s : openSockets_) s->Shutdown();
    connCv_.wait(lk, [this] { return connections_ == 0; });
}

void CloudSim::AcceptLoop() {
    while (!stop_) {
        kv::TcpSocket s = listener_.Accept(100);
        if (!s.IsOpen()) continue;
        {
            std::lock_guard<std::mutex> g(connMu_);
            // Counted before the thread starts, so Stop cannot miss a connection that has just
            // been accepted.
            ++connections_;
        }
        std::thread([this, sock = std::move(s)]() mutable { Serve(std::move(sock)); }).detach();
    }
}

void CloudSim::Serve(kv::TcpSocket sock) {
    {
        std::lock_guard<std::mutex> g(connMu_);
        // Registers the address of this local socket so Stop can shut it down. The socket is
        // unregistered under the same mutex before it is closed.
        openSockets_.push_back(&sock);
    }
    try {
        std::string req;
        char buf[2048];
        // Stops at the blank line ending the headers, at the size cap, on stop, or when the peer
        // closes or times out.
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < kMaxRequest && !stop_) {
            long n = sock.Recv(buf, sizeof buf, kIoTimeoutMs);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        int status = 400;
        bool drop = false;
        std::string body;
        std::string path;
        // Only a GET whose path starts with "/" is handled. Anything else gets 400 with an empty
        // body.
        if (req.compare(0, 4, "GET ") == 0) {
            size_t end = req.find(' ', 4);
            if (end != std::string::npos) path = req.substr(4, end - 4);
        }
        Delivery how;
        if (!path.empty() && path[0] == '/') body = Handle(path, status, drop, &how);
        // A dropped request closes the connection without any reply.
        if (!drop) {
            const char* reason = status == 200 ? "OK" : status == 302 ? "Found" : status == 404 ? "Not Found" : "Error";
            std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                               (how.location.empty() ? "" : "Location: " + how.location + "\r\n") + "\r\n";
            if (how.dripMs <= 0) {
                sock.SendAll(head + body, kIoTimeoutMs);
            } else {
                // A peer that answers at a few bytes a second: every byte on time, none in a hurry.
                bool ok = sock.SendAll(head, kIoTimeoutMs);
                // Sends the body one byte per dripMs, so 10 bytes at 200 ms take about two
                // seconds. Stop cuts it short.
                for (size_t i = 0; ok && i < body.size() && !stop_; ++i) {
                    int64_t until = NowMs() + how.dripMs;
                    while (!stop_ && NowMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    ok = sock.SendAll(&body[i], 1, kIoTimeoutMs);
                }
            }
        }
        sock.Shutdown();
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(connMu_);
    openSockets_.remove(&sock);
    sock.Close();
    --connections_;
    // The count drops and waiters are notified last, and under connMu_, so Stop sees zero only
    // after the socket is closed.
    connCv_.notify_all();
}

// The caller must hold mu_. Each operation has a queue of hooks, and only the front one applies.
// With a count of 2, two requests use it and the third moves on to the next hook. A count of zero
// or less is never used up, so that hook applies forever.
bool CloudSim::TakeHook(const std::string& op, Hook& out) {
    auto it = hooks_.find(kv::LowerCase(op));
    if (it == hooks_.end() || it->second.empty()) return false;
    Hook& h = it->second.front();
    out = h;
    if (h.count > 0 && --h.count == 0) it->second.pop_front();
    return true;
}

void CloudSim::AddHook(const std::string& op, Hook hook) {
    std::lock_guard<std::mutex> g(mu_);
    hooks_[kv::LowerCase(op)].push_back(std::move(hook));
}

void CloudSim::ResetHooks() {
    std::lock_guard<std::mutex> g(mu_);
    hooks_.clear();
}

// Reports how many requests are waiting in a Hold hook.
int CloudSim::Held() {
    std::lock_guard<std::mutex> l(holdMu_);
    return held_;
}

// Bumping the round wakes every request held now. A request held later waits for the next release.
void CloudSim::ReleaseHeld() {
    std::lock_guard<std::mutex> l(holdMu_);
    ++holdRound_;
    holdCv_.notify_all();
}

std::vector<std::string> CloudSim::RequestLog() {
    std::lock_guard<std::mutex> g(mu_);
    return requestLog_;
}

void CloudSim::ClearRequestLog() {
    std::lock_guard<std::mutex> g(mu_);
    requestLog_.clear();
}

std::string CloudSim::LastCode(const std::string& account) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = lastCodes_.find(kv::LowerCase(account));
    return it == lastCodes_.end() ? std::string() : it->second;
}

// The first path segment is the operation. "__sim" requests skip both the request log and the
// hooks. Every other request is logged before its hook is taken, so dropped requests also appear.
std::string CloudSim::Handle(const std::string& rawPath, int& status, bool& drop, Delivery* how) {
    status = 200;
    drop = false;
    std::vector<std::string> parts = SplitPath(rawPath.substr(1));
    std::string op = parts.empty() ? std::string() : parts[0];
    std::vector<std::string> segs(parts.begin() + (parts.empty() ? 0 : 1), parts.end());
    if (op == "__sim") return HandleControl(segs, status);

    Hook hook;
    bool hooked = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        requestLog_.push_back(rawPath);
        hooked = TakeHook(op, hook);
    }
    Log("request " + Mask(op, segs));
    if (hooked) {
        switch (hook.kind) {
        case Hook::Drop:
            drop = true;
            return {};
        case Hook::Status:
            status = hook.value;
            return "<html><body>error</body></html>";
        case Hook::Reply:
            return hook.body;
        // Delay, Pass and Hold, and Drip without a body, only wait or change how the reply is
        // sent. They then fall through to normal handling.
        case Hook::Delay: {
            int64_t until = NowMs() + hook.value;
            while (!stop_ && NowMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            break;
        }
        case Hook::Drip: {
            if (how) how->dripMs = hook.value;
            if (!hook.body.empty()) return hook.body;
            break;
        }
        case Hook::Redirect:
            status = 302;
            // Location is the hook's body followed by the whole request path. A body of "base" and
            // the path "/login/a" give "base/login/a".
            if (how) how->location = hook.body + rawPath;
            return {};
        case Hook::Pass:
            break;
        case Hook::Hold: {
            std::unique_lock<std::mutex> l(holdMu_);
            ++held_;
            // The round is read after held_ goes up, so only a ReleaseHeld or Stop that comes
            // later frees this request.
            const uint64_t round = holdRound_;
            holdCv_.wait(l, [&] { return stop_ || holdRound_ != round; });
            --held_;
            break;
        }
        case Hook::ErrCode:
            // Errcode 1001 also carries a fresh authkey. The two existence checks return a bare
            // number, as their normal replies do.
            if (hook.value == 1001) return "{\"ret\":1,\"errcode\":1001,\"authkey\":\"" + RandomHex(16) + "\"}";
            if (op == "existsName" || op == "existsUserAndEmail") return std::to_string(hook.value);
            return Err(hook.value);
        }
    }
    // mu_ is held through HandleLocked, so the store, sessions and codes change one request at a
    // time.
    std::lock_guard<std::mutex> g(mu_);
    return HandleLocked(op, segs, status);
}

// Decodes its segments, then either installs a hook for the operation in s[1] or answers a query.
// A missing or empty count means 1, so "/__sim/errcode/login/2/3" makes the next three login
// requests answer errcode 2. A count of "0" gives a hook that never expires.
std::string CloudSim::HandleControl(const std::vector<std::string>& raw, int& status) {
    std::vector<std::string> s;
    for (auto& r : raw) s.push_back(DecodeSegment(r));
    auto count = [&](size_t i) { return i < s.size() && !s[i].empty() ? std::atoi(s[i].c_str()) : 1; };
    if (s.empty()) {
        status = 404;
        return {};
    }
    const std::string& cmd = s[0];
    Hook h;
    if (cmd == "reply" && s.size() >= 3) {             // /__sim/reply/<op>/<body>[/count]
        h.kind = Hook::Reply;
        h.body = s[2];
        h.count = count(3);
    } else if (cmd == "errcode" && s.size() >= 3) {   // /__sim/errcode/<op>/<n>[/count]
        h.kind = Hook::ErrCode;
        h.value = std::atoi(s[2].c_str());
        h.count = count(3);
    } else if (cmd == "delay" && s.size() >= 3) {     // /__sim/delay/<op>/<ms>[/count]
        h.kind = Hook::Delay;
        h.value = std::atoi(s[2].c_str());
        h.count = count(3);
    } else if (cmd == "drop" && s.size() >= 2) {      // /__sim/drop/<op>[/count]
        h.kind = Hook::Drop;
        h.count = count(2);
    } else if (cmd == "status" && s.size() >= 3) {    // /__sim/status/<op>/<code>[/count]
        h.kind = Hook::Status;
        h.value = std::atoi(s[2].c_str());
        h.count = count(3);
    } else if (cmd == "drip" && s.size() >= 3) {      // /__sim/drip/<op>/<ms per byte>[/count]
        h.kind = Hook::Drip;
        h.value = std::atoi(s[2].c_str());
        h.count = count(3);
    } else if (cmd == "pass" && s.size() >= 2) {      // /__sim/pass/<op>[/count]
        h.kind = Hook::Pass;
        h.count = count(2);
    } else if (cmd == "code" && s.size() >= 2) {
        return LastCode(s[1]);
    } else if (cmd == "log") {
        std::string out;
        for (auto& l : RequestLog()) out += l + "\n";
        return out;
    } else if (cmd == "reset") {
        ResetHooks();
        ClearRequestLog();
        // Clears the hooks and the request log, but keeps accounts, devices and sessions.
        return "ok";
    } else {
        status = 404;
        return {};
    }
    // Each hook command has checked that s[1] exists before reaching this line.
    AddHook(s[1], h);
    return "ok";
}

// Compares the raw, undecoded segment, ignoring case.
bool CloudSim::AppIdOk(const std::string& rawSeg) const { return kv::LowerCase(rawSeg) == kv::LowerCase(opt_.appId); }

std::string CloudSim::NewKey() { return RandomHex(16); }

// Returns empty for an unknown key. Keys last until a password reset removes the account's
// sessions.
std::string CloudSim::AccountOfKey(const std::string& key) {
    auto it = sessions_.find(key);
    return it == sessions_.end() ? std::string() : it->second;
}

bool CloudSim::AccountExists(const std::string& name, std::string* canonical) {
    kv::SqlStmt st(db_, "SELECT name FROM accounts WHERE name = ?1");
    st.Bind(1, name);
    if (!st.Next()) return false;
    // Gives the stored spelling, so "Bob" finds "bob" and later steps use "bob".
    if (canonical) *canonical = st.Text(0);
    return true;
}

// The salt is used as hex text, and the result is hex of PBKDF2-SHA256 run for the configured
// number of iterations.
std::string CloudSim::Hash(const std::string& password, const std::string& salt) const {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      opt_.pbkdf2Iterations, EVP_sha256(), sizeof out, out);
    return Hex(out, sizeof out);
}

bool CloudSim::VerifyPassword(const std::string& name, const std::string& password) {
    kv::SqlStmt st(db_, "SELECT salt, hash FROM accounts WHERE name = ?1");
    st.Bind(1, name);
    if (!st.Next()) return false;
    std::string h = Hash(password, st.Text(0));
    std::string stored = st.Text(1);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. An unknown account gives false.
    return h.size() == stored.size() && CRYPTO_memcmp(h.data(), stored.data(), h.size()) == 0;
}

bool CloudSim::SetPassword(const std::string& name, const std::string& password) {
    // Every change of password gets a new salt.
    std::string salt = RandomHex(16);
    kv::SqlStmt st(db_, "UPDATE accounts SET salt = ?1, hash = ?2 WHERE name = ?3");
    st.Bind(1, salt).Bind(2, Hash(password, salt)).Bind(3, name);
    return st.Run();
}

// Takes mu_ itself, so it must not be called while mu_ is held.
bool CloudSim::AddAccount(const std::string& name, const std::string& password, const std::string& email) {
    std::lock_guard<std::mutex> g(mu_);
    if (AccountExists(name)) return false;
    std::string salt = RandomHex(16);
    kv::SqlStmt st(db_, "INSERT INTO accounts(name,salt,hash,email,oem,realname,tel,address) VALUES(?1,?2,?3,?4,'','','','')");
    st.Bind(1, name).Bind(2, salt).Bind(3, Hash(password, salt)).Bind(4, email);
    return st.Run();
}

bool CloudSim::AddDevice(const std::string& account, const std::string& id, const std::string& name,
                         const std::string& acc, const std::string& pwd) {
    std::lock_guard<std::mutex> g(mu_);
    kv::SqlStmt q(db_, "SELECT 1 FROM devices WHERE account = ?1 AND id = ?2");
    q.Bind(1, account).Bind(2, id);
    // The same ID may appear under different accounts, but only once under each account.
    if (q.Next()) return false;
    kv::SqlStmt st(db_, "INSERT INTO devices(account,id,name,acc,pwd) VALUES(?1,?2,?3,?4,?5)");
    st.Bind(1, account).Bind(2, id).Bind(3, name).Bind(4, acc).Bind(5, pwd);
    return st.Run();
}

bool CloudSim::RemoveDevice(const std::string& account, const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    kv::SqlStmt st(db_, "DELETE FROM devices WHERE account = ?1 AND id = ?2");
    st.Bind(1, account).Bind(2, id);
    // Removing a device that does not exist returns false.
    return st.Run() && db_.Changes() > 0;
}

std::vector<std::string> CloudSim::DeviceIds(const std::string& account) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> ids;
    kv::SqlStmt st(db_, "SELECT id FROM devices WHERE account = ?1 ORDER BY seq");
    st.Bind(1, account);
    while (st.Next()) ids.push_back(st.Text(0));
    return ids;
}

bool CloudSim::CheckPassword(const std::string& account, const std::string& password) {
    std::lock_guard<std::mutex> g(mu_);
    return VerifyPassword(account, password);
}

// Seed lines: "account|name|password|email" and "device|account|id|name|acc|pwd"; "#" comments.
bool CloudSim::LoadSeed(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Removes the \r left by CRLF line endings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '|')) f.push_back(part);
        if (f.size() >= 4 && f[0] == "account") {
            AddAccount(f[1], f[2], f[3]);
        } else if (f.size() >= 6 && f[0] == "device") {
            AddDevice(f[1], f[2], f[3], f[4], f[5]);
        }
    }
    return true;
}

std::string CloudSim::HandleLocked(const std::string& op, const std::vector<std::string>& raw, int& status) {
    std::vector<std::string> s;
    // Segments are decoded, but the signature, timestamp, random value, code, app ID and mode are
    // read from raw segments.
    for (auto& r : raw) s.push_back(DecodeSegment(r));
    // Rejects a name that is empty, longer than 64 bytes, or holds a control byte or any of
    // "=[];".
    auto badName = [](const std::string& n) { return n.empty() || n.size() > 64 || HasAny(n, "=[];"); };
    auto badEmail = [](const std::string& e) {
        size_t at = e.find('@');
        // Needs exactly one "@" that is neither first nor last. "a@b" passes, while "@b", "a@" and
        // "a@b@c" fail.
        return at == std::string::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != std::string::npos;
    };

    if (op == "login") {
        if (s.size() < 10) return Err(3);
        const std::string& name = s[0];
        const std::string& pwd = s[1];
        const std::string& sig = raw[5];
        const std::string& ts = raw[6];
        const std::string& rnd = raw[7];
        // The timestamp must be 14 digits, and the random value at most 3 digits and no more than
        // 998. The signature must match the lowercase SHA-1 hex of signKey + timestamp + random,
        // with case ignored. Otherwise the reply is errcode 3.
        bool tsOk = ts.size() == 14 && AllDigits(ts);
        bool rndOk = AllDigits(rnd) && rnd.size() <= 3 && std::atoi(rnd.c_str()) <= 998;
        if (!tsOk || !rndOk || kv::LowerCase(sig) != kv::Sha1HexLower(opt_.signKey + ts + rnd)) return Err(3);
        std::string canonical;
        if (!AccountExists(name, &canonical)) return Err(1);
        if (!VerifyPassword(canonical, pwd)) return Err(2);
        std::string key = NewKey();
        // Every login adds a new key, and earlier keys stay valid.
        sessions_[key] = canonical;
        Log("login ok for " + canonical);
        return "{\"ret\":0,\"authkey\":\"" + key + "\"}";
    }
    if (op == "add") {
        if (s.size() != 10 && s.size() != 11) return Err(3);
        // An 11-segment form has a leading OEM. The rest are name, password, real name, e-mail,
        // phone, then the address at o + 7, and the app ID comes last.
        size_t o = s.size() == 11 ? 1 : 0;
        std::string oem = o ? s[0] : std::string();
        const std::string& name = s[o + 0];
        const std::string& pwd = s[o + 1];
        const std::string& email = s[o + 3];
        if (!AppIdOk(raw.back())) return Err(3);
        // The checks run in the order 3, 7, 4, 12, 10, and only the first failure is reported.
        if (badName(name)) return Err(7);
        if (AccountExists(name)) return Err(4);
        if (pwd.empty()) return Err(12);
        if (badEmail(email)) return Err(10);
        std::string salt = RandomHex(16);
        kv::SqlStmt st(db_,
                       "INSERT INTO accounts(name,salt,hash,email,oem,realname,tel,address) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
        st.Bind(1, name).Bind(2, salt).Bind(3, Hash(pwd, salt)).Bind(4, email).Bind(5, oem);
        st.Bind(6, s[o + 2]).Bind(7, s[o + 4]).Bind(8, s[o + 7]);
        if (!st.Run()) return Err(4);
        Log("account registered: " + name);
        return Ret0();
    }
    if (op == "forgotPwd") {
        if (s.size() != 4 && s.size() != 5) return Err(31);
        size_t o = s.size() == 5 ? 1 : 0;
        const std::string& name = s[o + 0];
        const std::string& pwd = s[o + 1];
        // The code comes from the raw segment and must match exactly.
        const std::string& code = raw[o + 2];
        if (!AppIdOk(raw.back())) return Err(31);
        auto it = codes_.find(kv::LowerCase(name));
        // With no code, an expired one, or five wrong tries used, the reply is 46 even for the
        // right code.
        if (it == codes_.end() || NowMs() > it->second.expiresMs || it->second.tries >= kCodeTries) return Err(46);
        if (code != it->second.code) {
            ++it->second.tries;
            return Err(46);
        }
        if (pwd.empty()) return Err(31);
        std::string canonical;
        if (!AccountExists(name, &canonical) || !SetPassword(canonical, pwd)) return Err(31);
        // A reset uses up the code and ends every session of the account.
        codes_.erase(it);
        for (auto si = sessions_.begin(); si != sessions_.end();)
            si = kv::LowerCase(si->second) == kv::LowerCase(canonical) ? sessions_.erase(si) : std::next(si);
        Log("password reset for " + canonical);
        return Ret0();
    }
    if (op == "getDevsList") {
        std::string account = s.empty() ? std::string() : AccountOfKey(s[0]);
        if (account.empty()) return Err(23);
        // Devices are listed in the order they were added. Each entry is given the fixed type 922.
        std::string out = "{\"ret\":0,\"getDevsList\":[";
        kv::SqlStmt st(db_, "SELECT pwd, name, id, acc FROM devices WHERE account = ?1 ORDER BY seq");
        st.Bind(1, account);
        bool first = true;
        while (st.Next()) {
            if (!first) out += ",";
            first = false;
            out += "{\"DevPwd\":" + Quote(st.Text(0)) + ",\"name\":" + Quote(st.Text(1)) + ",\"id\":" +
                   Quote(st.Text(2)) + ",\"DevAcc\":" + Quote(st.Text(3)) + ",\"type\":922}";
        }
        return out + "],\"errcode\":0}";
    }
    // The segments are the old password, the new password and the key. A wrong old password gives
    // 10 here.
    if (op == "updatepwd") {
        if (s.size() < 3) return Err(23);
        std::string account = AccountOfKey(s[2]);
        if (account.empty()) return Err(23);
        if (!VerifyPassword(account, s[0])) return Err(10);
        if (s[1].empty()) return Err(12);
        if (!SetPassword(account, s[1])) return Err(12);
        return Ret0();
    }
    if (op == "addDevs") {
        if (s.size() < 5) return Err(15);
        std::string account = AccountOfKey(s[0]);
        if (account.empty()) return Err(23);
        const std::string &id = s[1], &name = s[2], &acc = s[3], &pwd = s[4];
        if (id.empty() || BadDeviceText(id)) return Err(15);
        kv::SqlStmt q(db_, "SELECT 1 FROM devices WHERE account = ?1 AND id = ?2");
        q.Bind(1, account).Bind(2, id);
        if (q.Next()) return Err(3);
        // The names the dialogs refuse too; any other printable text is a name.
        if (name.empty() || BadDeviceText(name) || HasAny(name, "\\/:*?\"|")) return Err(18);
        if (BadDeviceText(pwd) || BadDeviceText(acc)) return Err(15);
        kv::SqlStmt st(db_, "INSERT INTO devices(account,id,name,acc,pwd) VALUES(?1,?2,?3,?4,?5)");
        st.Bind(1, account).Bind(2, id).Bind(3, name).Bind(4, acc).Bind(5, pwd);
        return st.Run() ? Ret0() : Err(15);
    }
    if (op == "deleteDevs") {
        if (s.size() < 2) return Err(20);
        std::string account = AccountOfKey(s[0]);
        if (account.empty()) return Err(23);
        kv::SqlStmt st(db_, "DELETE FROM devices WHERE account = ?1 AND id = ?2");
        st.Bind(1, account).Bind(2, s[1]);
        if (!st.Run()) return Err(22);
        // Errcode 20 means no matching device, and 22 means the statement failed.
        return db_.Changes() > 0 ? Ret0() : Err(20);
    }
    if (op == "updateDevs") {
        if (s.size() < 5) return Err(25);
        std::string account = AccountOfKey(s[0]);
        if (account.empty()) return Err(23);
        const std::string &name = s[1], &pwd = s[2], &id = s[3];
        if (name.empty() || BadDeviceText(name) || HasAny(name, "\\/:*?\"|") || BadDeviceText(pwd)) return Err(25);
        // A mode of "2" also replaces the password. Otherwise the password is only checked.
        bool withPwd = raw[4] == "2";
        kv::SqlStmt st(db_, withPwd ? "UPDATE devices SET name = ?1, pwd = ?2 WHERE account = ?3 AND id = ?4"
                                    : "UPDATE devices SET name = ?1 WHERE account = ?3 AND id = ?4");
        st.Bind(1, name);
        if (withPwd) st.Bind(2, pwd);
        st.Bind(3, account).Bind(4, id);
        // Errcode 25 also covers a device ID that matches nothing.
        if (!st.Run() || db_.Changes() == 0) return Err(25);
        return Ret0();
    }
    if (op == "existsName") {
        if (s.size() < 2 || !AppIdOk(raw.back())) return "0";
        // Answers "4" when the name is taken, and "0" when it is free or the call is malformed.
        return AccountExists(s[0]) ? "4" : "0";
    }
    if (op == "existsUserAndEmail") {
        if (s.size() < 5 || !AppIdOk(raw.back())) return "37";
        const std::string &name = s[1], &email = s[2];
        std::string canonical;
        if (!AccountExists(name, &canonical)) return "37";
        kv::SqlStmt st(db_, "SELECT email FROM accounts WHERE name = ?1");
        st.Bind(1, canonical);
        // The name and the e-mail must both match, with case ignored. Any failure answers "37".
        if (!st.Next() || kv::LowerCase(st.Text(0)) != kv::LowerCase(email)) return "37";
        unsigned char r[4];
        if (RAND_bytes(r, sizeof r) != 1) return "37";
        uint32_t v = (uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3]) % 1000000u;
        char code[8];
        // Writes six zero-padded digits, so 42 becomes "000042".
        std::snprintf(code, sizeof code, "%06u", v);
        // Replaces any earlier code for the account and resets its tries to 0.
        codes_[kv::LowerCase(canonical)] = Code{code, NowMs() + kCodeLifeMs, 0};
        lastCodes_[kv::LowerCase(canonical)] = code;
        // A simulator's stand-in for the e-mail a real service would send.
        Log("recovery code for " + canonical + ": " + code);
        return "0";
    }
    // An unknown operation gets 404 with an empty body.
    status = 404;
    return {};
}

}  // namespace cloudsim
