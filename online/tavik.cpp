/*
 * Client for a web account and device service. Each request is a URL path sent with one retry, and
 * its reply is read as JSON or as a flat "key:value" form. Public methods such as Login and
 * AddDevice fill a Command and Post it to a queue in the shared Core. They then wait while the
 * single detached worker (Run) sends the request and stores a result code. On the UI thread the
 * wait runs a nested event loop; on other threads it blocks on the condition variable. Stop and
 * CancelCommand abort commands through their flags. The session's name, password and key sit
 * behind sessionMu_.
 */
#include "online/tavik.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <cctype>
#include <deque>
#include <chrono>
#include <cmath>
#include <random>
#include <unistd.h>

#include "core/edition.h"
#include "core/encodings.h"
#include "core/settings.h"
#include "core/tools.h"
#include "online/net_get.h"
#include "platform/date_time.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/strings.h"

// Starts null; nothing in this file assigns it.
TTavik* GTavik = nullptr;

namespace {

// Replies may end in any white space a web server adds.
std::string Trim(const std::string& s) { return kv::Trim(s, " \t\n\v\f\r"); }

// Accepts an optional sign followed only by digits, after trimming. For example, " 42\n" gives 42,
// while "+", "1.0", "4 2" and "3000000000" give false. stoll throws for more than 19 digits; the
// catch turns that into false.
bool ToInt(const std::string& text, int& out) {
    std::string t = Trim(text);
    if (t.empty()) return false;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return false;
    for (size_t k = i; k < t.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
    try {
        long long v = std::stoll(t);
        if (v < INT32_MIN || v > INT32_MAX) return false;
        out = static_cast<int>(v);
        return true;
    } catch (...) {
        return false;
    }
}

// Whole numbers below 9e15 print as integers, so 1234567 becomes "1234567" and not
// QString::number's "1.23457e+06". Null, arrays and objects give "", which ParseReply never
// stores.
std::string JsonValueText(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString().toStdString();
    case QJsonValue::Double: {
        double d = v.toDouble();
        if (std::floor(d) == d && std::fabs(d) < 9.0e15) return std::to_string(static_cast<long long>(d));
        return QString::number(d).toStdString();
    }
    case QJsonValue::Bool:
        return v.toBool() ? "true" : "false";
    default:
        return {};
    }
}

// Strips one pair of quotes only when both ends have one, so "\"a" stays as it is.
std::string Unquote(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

bool DefaultTransport(const std::string& url, int timeoutMs, const std::atomic<bool>& abort, std::string& body) {
    // The time-out bounds the whole request: a reply dripped a few bytes a second ends with it,
    // and a cancel ends it at once. Redirects never take the path (it may hold the password) to
    // another host.
    kv::NetGetOptions o;
    // A time-out of zero or less becomes 20000 ms, and connecting may take the whole budget.
    o.totalMs = timeoutMs > 0 ? timeoutMs : 20000;
    o.connectMs = o.totalMs;
    return kv::NetGet(url, o, &abort, body);
}

std::string ComputerName() {
    // Reading at most 256 bytes into 257 zeroed bytes keeps the name terminated even when
    // gethostname truncates it.
    char buf[257] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Windows";
    return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reply reading

std::string TTavikReply::Get(const std::string& key) const {
    // A missing key and an empty value both give "". ParseReply stores no empty values, so ""
    // means missing.
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// Always resets the reply first. In the JSON branch, arrays are kept only under "getDevsList". One
// non-object element drops the whole list, so hasList false means no partial list. An empty array
// still counts: "getDevsList":[] gives hasList true and no records, and the call succeeds.
bool TavikService::ParseReply(const std::string& body, TTavikReply& reply) {
    reply = TTavikReply{};
    std::string text = Trim(body);
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &err);
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
        QJsonObject obj = doc.object();
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            std::string key = it.key().toStdString();
            if (it.value().isArray()) {
                if (key != "getDevsList") continue;
                reply.hasList = true;
                for (const QJsonValue& item : it.value().toArray()) {
                    if (!item.isObject()) {
                        reply.hasList = false;
                        break;
                    }
                    std::map<std::string, std::string> rec;
                    QJsonObject o = item.toObject();
                    for (auto f = o.begin(); f != o.end(); ++f) rec[f.key().toStdString()] = JsonValueText(f.value());
                    reply.list.push_back(std::move(rec));
                }
                if (!reply.hasList) reply.list.clear();
                continue;
            }
            std::string v = JsonValueText(it.value());
            if (!v.empty()) reply.values[key] = v;
        }
        return !reply.values.empty() || reply.hasList;
    }
    // A body that starts as JSON (an array, or an object whose first key is quoted) and does not
    // parse was cut or mangled on the way: reading its pieces as the flat form would take a
    // half key for a whole one.
    if (!text.empty() && text[0] == '[') return false;
    // "{" followed, after white space, by a quote is broken JSON. An unquoted first key such as
    // {ret:0} falls through to the flat reader below.
    if (!text.empty() && text[0] == '{') {
        size_t k = text.find_first_not_of(" \t\r\n", 1);
        if (k != std::string::npos && text[k] == '"') return false;
    }
    // Not JSON: the service's flat form, split at "," and at the first ":".
    if (text.size() <= 2) return false;
    std::string inner = text.substr(1, text.size() - 2);
    size_t start = 0;
    // A trailing comma leaves an empty last piece; it has no colon and is skipped. Unlike the JSON
    // branch, the first copy of a repeated key wins.
    while (start <= inner.size()) {
        size_t comma = inner.find(',', start);
        std::string piece = inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t colon = piece.find(':');
        if (colon != std::string::npos) {
            std::string k = Unquote(piece.substr(0, colon));
            std::string v = Unquote(piece.substr(colon + 1));
            if (!v.empty() && !reply.values.count(k)) reply.values[k] = v;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !reply.values.empty();
}

// ---------------------------------------------------------------------------------------------
// Request layer

TavikService::TavikService(std::string baseUrl, TTavikConfig config, TTavikTransport transport)
    : base_(std::move(baseUrl)), cfg_(std::move(config)), transport_(std::move(transport)) {
    // A null transport becomes the default, so HttpGet can always call transport_.
    if (!transport_) transport_ = DefaultTransport;
}

std::string TavikService::Enc(const std::string& text) {
    // Empty text is sent as "-1", so no path segment is ever empty. The blank fields of add
    // therefore go out as "-1".
    if (text.empty()) return "-1";
    return URLEncode(text, false);
}

// Each byte other than ASCII letters, digits, ".", "_" and "-" becomes %XX in upper-case hex. For
// example, "a b/c" becomes "a%20b%2Fc". Empty text stays empty, unlike Enc.
std::string TavikService::Raw(const std::string& text) {
    // Values sent as they stand keep their form; only bytes that would change the path are encoded.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string TavikService::Signature(const std::string& key, const std::string& ts, const std::string& rnd) {
    // Lower-case hex SHA-1 of the key, time stamp and random number joined with no separator. The
    // same ts and rnd also go in the path, so the pair can be checked.
    return kv::Sha1HexLower(key + ts + rnd);
}

// At most two attempts, sleeping retryDelayMs between them. The abort flag is checked before each
// attempt, so an abort during the sleep ends at the second check. Failure or abort throws
// TavikConnError; callers turn that into -2. A body is cut at its first NUL byte.
std::string TavikService::HttpGet(const std::string& path) {
    static const std::atomic<bool> never{false};
    // With no abort flag set, a static flag that is never raised stands in.
    const std::atomic<bool>& abort = abort_ ? *abort_ : never;
    std::string url = base_ + path;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (abort.load()) break;
        std::string body;
        if (transport_(url, cfg_.timeoutMs, abort, body)) {
            size_t nul = body.find('\0');
            if (nul != std::string::npos) body.resize(nul);
            return body;
        }
        if (attempt == 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.retryDelayMs));
    }
    throw TavikConnError();
}

std::string TavikService::login(const std::string& name, const std::string& pwd) {
    // Seeded once per thread, so concurrent services never share one engine.
    thread_local std::mt19937 rng{std::random_device{}()};  // each worker thread its own
    // Fourteen digits of local time, followed in the path by a number from 0 to 998.
    std::string ts = kv::FormatDateTime("yyyymmddhhnnss", kv::Now());
    std::string rnd = std::to_string(std::uniform_int_distribution<int>(0, 998)(rng));
    std::string computer = cfg_.computerName.empty() ? ComputerName() : cfg_.computerName;
    std::string p = "/login/" + Enc(name) + "/" + Enc(pwd) + "/0/2/" + Raw(computer) + "/" +
                    Signature(cfg_.signKey, ts, rnd) + "/" + ts + "/" + rnd + "/0";
    // Edition 5006 ends the path ".../rnd/0/0"; other editions end it ".../rnd/0/0/<oem>/0".
    p += cfg_.verType == 5006 ? "/0" : "/0/" + Raw(cfg_.oem) + "/0";
    return HttpGet(p);
}

std::string TavikService::add(const std::string& name, const std::string& pwd, const std::string& realname,
                              const std::string& email, const std::string& tel, const std::string& address) {
    // The OEM segment comes first except in edition 5006. The blank fields are sent as "-1", and
    // the description segment reads literally "description=-1".
    std::string p = "/add/";
    if (cfg_.verType != 5006) p += Raw(cfg_.oem) + "/";
    p += Enc(name) + "/" + Enc(pwd) + "/" + Enc(realname) + "/" + Enc(email) + "/" + Enc(tel) + "/" + Enc("") + "/" +
         Enc("") + "/" + Enc(address) + "/description=" + Enc("") + "/" + cfg_.appId;
    return HttpGet(p);
}

std::string TavikService::forgotPwd(const std::string& name, const std::string& newPwd, const std::string& code) {
    std::string p = "/forgotPwd/";
    if (cfg_.verType != 5006) p += Raw(cfg_.oem) + "/";
    p += Enc(name) + "/" + Enc(newPwd) + "/" + Raw(code) + "/" + cfg_.appId;
    return HttpGet(p);
}

std::string TavikService::getDevsList(const std::string& authkey) { return HttpGet("/getDevsList/" + Enc(authkey)); }

std::string TavikService::updatepwd(const std::string& loginPwd, const std::string& newPwd,
                                    const std::string& authkey) {
    return HttpGet("/updatepwd/" + Enc(loginPwd) + "/" + Enc(newPwd) + "/" + Enc(authkey));
}

std::string TavikService::addDevs(const std::string& authkey, const std::string& id, const std::string& name,
                                  const std::string& acc, const std::string& pwd) {
    return HttpGet("/addDevs/" + Enc(authkey) + "/" + Enc(id) + "/" + Enc(name) + "/" + Enc(acc) + "/" + Enc(pwd) +
                   "/0");
}

std::string TavikService::deleteDevs(const std::string& authkey, const std::string& id) {
    return HttpGet("/deleteDevs/" + Enc(authkey) + "/" + Raw(id));
}

std::string TavikService::updateDevs(const std::string& authkey, const std::string& name, const std::string& pwd,
                                     const std::string& id, bool pwdChanged) {
    // The last segment is 2 when the password changed and 4 otherwise.
    return HttpGet("/updateDevs/" + Enc(authkey) + "/" + Enc(name) + "/" + Enc(pwd) + "/" + Raw(id) +
                   (pwdChanged ? "/2" : "/4"));
}

std::string TavikService::existsName(const std::string& name) {
    return HttpGet("/existsName/" + Enc(name) + "/" + cfg_.appId);
}

std::string TavikService::existsUserAndEmail(const std::string& name, const std::string& email,
                                             const std::string& lang) {
    // Unlike add and forgotPwd, this path carries the OEM segment in every edition.
    return HttpGet("/existsUserAndEmail/" + Raw(cfg_.oem) + "/" + Enc(name) + "/" + Enc(email) + "/" + Raw(lang) +
                   "/" + cfg_.appId);
}

// Edition, OEM and keys are read once, here. A TTavik built earlier keeps the values it was made
// with. appId and signKey fall back to the struct's own defaults when the OEM setting is absent.
TTavikConfig TTavikConfig::FromEdition(const TTavikTimeouts& timeouts) {
    TTavikConfig c;
    c.timeoutMs = timeouts.RequestMs;
    c.retryDelayMs = timeouts.RetryDelayMs;
    c.appId = GetOemStr("TavikAppId", c.appId);
    c.signKey = GetOemStr("TavikSignKey", c.signKey);
    c.oem = GOemId.get();
    c.verType = GVerType.load();
    return c;
}

// ---------------------------------------------------------------------------------------------
// Worker

struct TTavik::Command {
    // Shared by the posting caller and the worker through shared_ptr, so a caller that returns on
    // a cancel leaves it valid while the worker finishes. done, cancelled and loop are touched
    // only under Core::mu. abort is atomic because the transport reads it without the lock. The
    // meaning of p[] depends on code, as filled by each public method.
    int code = 0;
    std::string p[6];
    bool flag = false;
    std::string account;        // signed-in account (edition 5006 device user)
    int result = -1;
    bool bResult = false;
    std::string authkeyOut;     // login: key returned with 1 or 1001
    std::vector<Tavik::TDevInfo> list;
    std::atomic<bool> abort{false};
    bool done = false;
    bool cancelled = false;
    QPointer<QEventLoop> loop;
};

// Owned both by TTavik and by the worker thread, so the worker can outlive its TTavik if the
// destructor's wait times out.
struct TTavik::Core {
    explicit Core(TavikService s) : service(std::move(s)) {}
    TavikService service;
    std::mutex mu;
    std::condition_variable cv;       // worker: queue; plain waiters: done
    std::deque<std::shared_ptr<Command>> queue;
    std::vector<std::shared_ptr<Command>> waiting;   // commands a caller is waiting for
    bool stop = false;
    bool finished = false;
};

TTavik::TTavik(const std::string& host, const TTavikTimeouts& timeouts)
    : TTavik(host, TTavikConfig::FromEdition(timeouts)) {}

TTavik::TTavik(const std::string& host, TTavikConfig config, TTavikTransport transport)
    : host_(host.empty() ? GetOemStr("webservice", "") : host) {
    core_ = std::make_shared<Core>(TavikService("http://" + host_, std::move(config), std::move(transport)));
    // The detached worker holds its own copy of core_; nothing joins it.
    std::thread(&TTavik::Run, core_).detach();
}

TTavik::~TTavik() {
    Stop();
    // A request in flight ends within its own time-outs; the worker keeps what it uses alive.
    std::unique_lock<std::mutex> lk(core_->mu);
    // Waits at most 3 s for the worker to finish. A request still running after that continues on
    // the worker's reference to Core.
    core_->cv.wait_for(lk, std::chrono::seconds(3), [this] { return core_->finished; });
}

// After this, Post refuses new commands with -1. Queued commands get only their abort flag.
// Commands with a waiting caller are also marked cancelled, so their callers return Cancelled.
void TTavik::Stop() {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->stop = true;
    for (auto& c : core_->queue) c->abort = true;
    for (auto& c : core_->waiting) {
        c->abort = true;
        c->cancelled = true;
        if (c->loop) QMetaObject::invokeMethod(c->loop.data(), "quit", Qt::QueuedConnection);
    }
    core_->cv.notify_all();
}

// Skips finished commands. A cancelled command still in the queue is dropped by the worker without
// running; a running one sees abort inside HttpGet and DoLogin.
void TTavik::CancelCommand() {
    std::lock_guard<std::mutex> g(core_->mu);
    for (auto& c : core_->waiting) {
        if (c->done) continue;
        c->cancelled = true;
        c->abort = true;
        if (c->loop) QMetaObject::invokeMethod(c->loop.data(), "quit", Qt::QueuedConnection);
    }
    core_->cv.notify_all();
}

void TTavik::Run(std::shared_ptr<Core> core) {
    for (;;) {
        std::shared_ptr<Command> cmd;
        {
            std::unique_lock<std::mutex> lk(core->mu);
            // Stop wins over a non-empty queue: pending commands are not run but marked done after
            // the loop.
            core->cv.wait(lk, [&] { return core->stop || !core->queue.empty(); });
            if (core->stop) break;
            cmd = core->queue.front();
            core->queue.pop_front();
            if (cmd->cancelled) {
                cmd->done = true;
                continue;
            }
        }
        try {
            // HttpGet reads this command's abort flag through the service. The flag is cleared
            // afterwards so the next command never sees the previous one's.
            core->service.SetAbortFlag(&cmd->abort);
            Execute(*core, *cmd);
        } catch (...) {
            // Only TavikConnError is caught inside Execute's helpers. Any other exception lands
            // here as -1 / false.
            cmd->result = -1;
            cmd->bResult = false;
        }
        core->service.SetAbortFlag(nullptr);
        std::lock_guard<std::mutex> g(core->mu);
        cmd->done = true;
        // The quit is queued to the loop's thread, so it works from the worker thread.
        if (cmd->loop) QMetaObject::invokeMethod(cmd->loop.data(), "quit", Qt::QueuedConnection);
        core->cv.notify_all();
    }
    std::lock_guard<std::mutex> g(core->mu);
    for (auto& c : core->queue) c->done = true;
    core->queue.clear();
    core->finished = true;
    core->cv.notify_all();
}

// Listing the command in waiting is what lets Stop and CancelCommand reach its caller.
int TTavik::Post(const std::shared_ptr<Command>& cmd) {
    {
        std::lock_guard<std::mutex> g(core_->mu);
        if (core_->stop) return -1;
        core_->queue.push_back(cmd);
        core_->waiting.push_back(cmd);
        core_->cv.notify_all();
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        // The UI keeps running while the worker talks to the service; the worker or a cancel ends the loop.
        QEventLoop loop;
        bool wait = false;
        {
            std::lock_guard<std::mutex> g(core_->mu);
            // loop is set under the lock only while the command is unfinished. If the worker
            // finishes before exec starts, its queued quit is still delivered once the loop runs,
            // so the wait cannot hang.
            if (!cmd->done && !cmd->cancelled) {
                cmd->loop = &loop;
                wait = true;
            }
        }
        if (wait) loop.exec();
        std::lock_guard<std::mutex> g(core_->mu);
        cmd->loop = nullptr;
    } else {
        std::unique_lock<std::mutex> lk(core_->mu);
        // Returns on done or cancelled. After a cancel, the worker may still be running the
        // command.
        core_->cv.wait(lk, [&] { return cmd->done || cmd->cancelled; });
    }
    std::lock_guard<std::mutex> g(core_->mu);
    auto& w = core_->waiting;
    w.erase(std::remove(w.begin(), w.end(), cmd), w.end());
    // Cancelled only when Stop or CancelCommand marked it; otherwise 0, and the outcome is in cmd.
    return cmd->cancelled ? Cancelled : 0;
}

// "ret" of "0" gives the command's success code. Otherwise "errcode" is read as an integer, for
// example {"ret":1,"errcode":15} gives 15. A missing or non-numeric errcode, or an unreadable
// reply, gives -1.
int TTavik::Simple(const std::string& body, int success) {
    TTavikReply r;
    if (!TavikService::ParseReply(body, r)) return -1;
    if (r.Get("ret") == "0") return success;
    int e = -1;
    return ToInt(r.Get("errcode"), e) ? e : -1;
}

// Up to three attempts, each one HttpGet of up to two requests, so at most six requests in all.
// Only a connection failure retries. Results: 1 means signed in with a key, 3 means ret 0 but no
// key, and 1001 means signed in elsewhere, with its key. errcode "1" gives 0; other errcodes give
// their number. -1 means unreadable, and -2 means aborted or never answered.
int TTavik::DoLogin(Core& core, Command& cmd) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (cmd.abort) return -2;
        std::string body;
        try {
            body = core.service.login(cmd.p[0], cmd.p[1]);
        } catch (const TavikConnError&) {
            continue;
        }
        TTavikReply r;
        if (!TavikService::ParseReply(Trim(body), r)) return -1;
        std::string ret = r.Get("ret");
        if (ret == "0") {
            cmd.authkeyOut = Trim(r.Get("authkey"));
            return cmd.authkeyOut.empty() ? 3 : 1;
        }
        if (ret == "1") {
            std::string e = r.Get("errcode");
            if (e == "1001") {
                cmd.authkeyOut = r.Get("authkey");
                return 1001;
            }
            if (e == "1") return 0;
            int n = -1;
            return ToInt(e, n) ? n : -1;
        }
        return -1;
    }
    return -2;
}

bool TTavik::DoDeviceList(Core& core, Command& cmd) {
    std::string body = core.service.getDevsList(cmd.p[0]);
    TTavikReply r;
    // Only a complete list counts: a missing or cut list must never empty the local device table.
    if (!TavikService::ParseReply(body, r) || r.Get("ret") != "0" || !r.hasList) return false;
    for (const auto& rec : r.list) {
        Tavik::TDevInfo d;
        auto get = [&](const char* k) {
            auto it = rec.find(k);
            return it == rec.end() ? std::string() : it->second;
        };
        // A record without a usable ID (missing, null, blank) matches nothing and is skipped:
        // an empty ID would stand for the group rows of the local table.
        if (Trim(get("id")).empty()) continue;
        d.name = get("name");
        d.id = get("id");
        d.password = get("DevPwd");
        // Edition 5006 records the signed-in account as each device's user; other editions use
        // "admin".
        d.user = core.service.Config().verType == 5006 ? cmd.account : "admin";
        d.type = 922;
        cmd.list.push_back(std::move(d));
    }
    return true;
}

// Success codes per command: 3→11, 5→16, 6→21, 7→24, 13→5, 15→30. Commands 11 and 14 return the
// reply read as a bare integer, so a JSON reply gives -1 there.
void TTavik::Execute(Core& core, Command& cmd) {
    // A service that cannot be reached answers the same code for every command, as the login
    // does; -1 stays the code of a reply that cannot be read.
    constexpr int kUnreachable = -2;
    auto simple = [&](auto fn, int success) {
        try {
            cmd.result = Simple(fn(), success);
        } catch (const TavikConnError&) {
            cmd.result = kUnreachable;
        }
    };
    auto integer = [&](auto fn) {
        try {
            int n = -1;
            cmd.result = ToInt(fn(), n) ? n : -1;
        } catch (const TavikConnError&) {
            cmd.result = kUnreachable;
        }
    };
    TavikService& s = core.service;
    switch (cmd.code) {
    case 1:
        cmd.result = DoLogin(core, cmd);
        break;
    case 3:
        // p[1] is the old password and p[0] the new one, matching ChangePassword's filling.
        simple([&] { return s.updatepwd(cmd.p[1], cmd.p[0], cmd.p[2]); }, 11);
        break;
    case 5:
        simple([&] { return s.addDevs(cmd.p[4], cmd.p[0], cmd.p[1], cmd.p[2], cmd.p[3]); }, 16);
        break;
    case 6:
        simple([&] { return s.deleteDevs(cmd.p[4], cmd.p[0]); }, 21);
        break;
    case 7:
        simple([&] { return s.updateDevs(cmd.p[4], cmd.p[0], cmd.p[1], cmd.p[2], cmd.flag); }, 24);
        break;
    case 9:
        try {
            cmd.bResult = DoDeviceList(core, cmd);
        } catch (...) {
            cmd.bResult = false;
            cmd.list.clear();
        }
        break;
    case 11:
        integer([&] { return s.existsName(cmd.p[0]); });
        break;
    case 13:
        simple([&] { return s.add(cmd.p[0], cmd.p[1], cmd.p[2], cmd.p[3], cmd.p[4], cmd.p[5]); }, 5);
        break;
    case 14:
        integer([&] { return s.existsUserAndEmail(cmd.p[0], cmd.p[1], cmd.p[2]); });
        break;
    case 15:
        simple([&] { return s.forgotPwd(cmd.p[0], cmd.p[1], cmd.p[2]); }, 30);
        break;
    default:
        cmd.result = -1;
    }
}

// ---------------------------------------------------------------------------------------------
// UI side

namespace {
struct KeyMap {
    int result;
    const char* key;
};
// The first matching entry wins. Codes with no entry, including -2 and Cancelled, give
// "IDS_ERR_UNKNOW".
const char* MapKey(int result, std::initializer_list<KeyMap> map) {
    for (auto& m : map)
        if (m.result == result) return m.key;
    return "IDS_ERR_UNKNOW";
}

// A code of the service's own that has no text here is still its refusal: only -1 (no readable
// reply) and -2 (no answer) mean it could not be reached.
const char* RefusalKey(int result, std::initializer_list<KeyMap> map) {
    // For example, AddDevice's unlisted 40 gives "IDS_SERVER_REFUSED", while -1 and -2 keep
    // "IDS_ERR_UNKNOW".
    const char* key = MapKey(result, map);
    return result >= 0 && key == std::string("IDS_ERR_UNKNOW") ? "IDS_SERVER_REFUSED" : key;
}
}  // namespace

const char* TTavik::LoginKey(int result) {
    return MapKey(result, {{-1, "IDS_LOGINFAIL_NOCONNECT"},
                           {0, "IDS_SERVER_ERR_NOID"},
                           {2, "IDS_ERRTYPE_PWD"},
                           {1001, "IDS_LOGINFAIL_OTHERLOGIN"}});
}

int TTavik::Login(const std::string& name, const std::string& pwd, std::string& key) {
    auto cmd = std::make_shared<Command>();
    cmd->code = 1;
    cmd->p[0] = name;
    cmd->p[1] = pwd;
    if (Post(cmd) == Cancelled) return Cancelled;
    int r = cmd->result;
    // ini_ takes precedence over GOptionIni; with neither, no token is written.
    kv::IniFile* ini = ini_ ? ini_ : GOptionIni;
    if (ini) {
        // Reset to "0" first, so a failed login never leaves an older token behind.
        ini->WriteString("Global", "oldToken", "0");
        if (r == 1 || r == 1001) ini->WriteString("Global", "oldToken", cmd->authkeyOut);
    }
    if (r == 1001) {
        // Signed in elsewhere: the key the service handed out is kept, but this is no login.
        std::lock_guard<std::mutex> g(sessionMu_);
        authkey_ = cmd->authkeyOut;
    }
    // Only 1 sets the session and the state 26 that IsLoggedIn checks. 1001 stores the key alone
    // and still reports "IDS_LOGINFAIL_OTHERLOGIN". Result 3 gets "IDS_ERR_UNKNOW".
    if (r == 1) {
        std::lock_guard<std::mutex> g(sessionMu_);
        name_ = name;
        pwd_ = pwd;
        authkey_ = cmd->authkeyOut;
        state_ = 26;
    } else {
        key = LoginKey(r);
    }
    return r;
}

int TTavik::ChangePassword(const std::string& newPwd, std::string& key) {
    auto cmd = std::make_shared<Command>();
    cmd->code = 3;
    cmd->p[0] = newPwd;
    // The stored password is sent as the old one. A successful change leaves pwd_ as it was;
    // SetLoginPassword is how it changes.
    cmd->p[1] = LoginPassword();
    cmd->p[2] = AuthKey();
    if (Post(cmd) == Cancelled) return Cancelled;
    if (cmd->result != 11)
        key = MapKey(cmd->result, {{10, "IDS_SERVER_ERR_OLDPWD"}, {12, "IDS_SERVER_ERR_OLDPWD"}});
    return cmd->result;
}

int TTavik::AddDevice(const std::string& id, const std::string& name, const std::string& acc,
                      const std::string& pwd, std::string& key) {
    auto cmd = std::make_shared<Command>();
    cmd->code = 5;
    cmd->p[0] = id;
    cmd->p[1] = name;
    cmd->p[2] = acc;
    cmd->p[3] = pwd;
    cmd->p[4] = AuthKey();
    if (Post(cmd) == Cancelled) return Cancelled;
    if (cmd->result != 16)
        key = RefusalKey(cmd->result, {{3, "IDS_SERVER_ERR_DEVEXISTS"},
                                       {15, "IDS_SERVER_ERR_ADDDEV"},
                                       {18, "IDS_IRREDEVNAME"},
                                       {23, "IDS_SERVER_ERR_NOUSER"}});
    return cmd->result;
}

int TTavik::DeleteDevice(const std::string& id, std::string& key) {
    auto cmd = std::make_shared<Command>();
    cmd->code = 6;
    cmd->p[0] = id;
    cmd->p[4] = AuthKey();
    if (Post(cmd) == Cancelled) return Cancelled;
    if (cmd->result != 21)
        key = RefusalKey(cmd->result, {{20, "IDS_SERVER_ERR_NODEV"}, {22, "IDS_SERVER_ERR_DELDEV"}});
    return cmd->result;
}

int TTavik::UpdateDevice(const std::string& name, const std::string& pwd, const std::string& id, std::string& key,
                         bool pwdChanged) {
    auto cmd = std::make_shared<Command>();
    cmd->code = 7;
    cmd->p[0] = name;
    cmd->p[1] = pwd;
    cmd->p[2] = id;
    cmd->p[4] = AuthKey();
    cmd->flag = pwdChanged;
    if (Post(cmd) == Cancelled) return Cancelled;
    if (cmd->result != 24)
        key = RefusalKey(cmd->result, {{23, "IDS_SERVER_ERR_NOUSER"}, {25, "IDS_SERVER_ERR_MODIFYDEV"}});
    return cmd->result;
}

bool TTavik::GetDeviceList(std::vector<Tavik::TDevInfo>& list) {
    // Cleared first, so every false return leaves the list empty, including a cancel.
    list.clear();
    auto cmd = std::make_shared<Command>();
    cmd->code = 9;
    cmd->p[0] = AuthKey();
    cmd->account = LoginName();
    if (Post(cmd) == Cancelled) return false;
    if (!cmd->bResult) return false;
    // Rows whose ID was blank are already gone. The rest may still carry IDs with surrounding
    // white space.
    list = std::move(cmd->list);
    return true;
}

int TTavik::CheckNameExists(const std::string& name) {
    auto cmd = std::make_shared<Command>();
    cmd->code = 11;
    cmd->p[0] = name;
    if (Post(cmd) == Cancelled) return Cancelled;
    return cmd->result;
}

int TTavik::RegisterUser(const std::string& name, const std::string& pwd, const std::string& realname,
                         const std::string& email, const std::string& tel, const std::string& address,
                         std::string& key) {
    auto cmd = std::make_shared<Command>();
    cmd->code = 13;
    cmd->p[0] = name;
    cmd->p[1] = pwd;
    cmd->p[2] = realname;
    cmd->p[3] = email;
    cmd->p[4] = tel;
    cmd->p[5] = address;
    if (Post(cmd) == Cancelled) return Cancelled;
    if (cmd->result != 5)
        key = MapKey(cmd->result, {{3, "IDS_SERVER_AUTHERR"},
                                   {4, "IDS_SERVER_ERR_USEREXISTS"},
                                   {83, "IDS_SERVER_ERR_USEREXISTS"},
                                   {7, "IDS_TAVIKREG_ERRUSERNAME"},
                                   {8, "IDS_TAVIKREG_ERRREALNAME"},
                                   {9, "IDS_TAVIKREG_ERRTEL"},
                                   {10, "IDS_TAVIKREG_ERREMAIL"},
                                   {12, "IDS_TAVIKREG_ERRPWD"}});
    return cmd->result;
}

int TTavik::CheckUserAndEmail(const std::string& name, const std::string& email, const std::string& lang) {
    auto cmd = std::make_shared<Command>();
    cmd->code = 14;
    cmd->p[0] = name;
    cmd->p[1] = email;
    cmd->p[2] = lang;
    if (Post(cmd) == Cancelled) return Cancelled;
    return cmd->result;
}

int TTavik::ResetPassword(const std::string& name, const std::string& newPwd, const std::string& code,
                          std::string& key) {
    auto cmd = std::make_shared<Command>();
    cmd->code = 15;
    cmd->p[0] = name;
    cmd->p[1] = newPwd;
    cmd->p[2] = code;
    if (Post(cmd) == Cancelled) return Cancelled;
    if (cmd->result != 30)
        key = MapKey(cmd->result, {{31, "IDS_TAVIKGETPWD_FAIL"}, {46, "IDS_TAVIKGETPWD_CODEINVALID"}});
    return cmd->result;
}

bool TTavik::IsLoggedIn() const {
    std::lock_guard<std::mutex> g(sessionMu_);
    // True only after a Login that returned 1; nothing here resets it.
    return state_ == 26;
}

void TTavik::SetLoginPassword(const std::string& pwd) {
    std::lock_guard<std::mutex> g(sessionMu_);
    pwd_ = pwd;
}

std::string TTavik::LoginName() const {
    std::lock_guard<std::mutex> g(sessionMu_);
    return name_;
}

std::string TTavik::LoginPassword() const {
    std::lock_guard<std::mutex> g(sessionMu_);
    return pwd_;
}

std::string TTavik::AuthKey() const {
    std::lock_guard<std::mutex> g(sessionMu_);
    return authkey_;
}
