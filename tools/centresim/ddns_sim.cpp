/*
 * Serves a small ID service through one handler on the program's web server. Every request is
 * counted, and its raw query is remembered under its lower-cased route. Only after that is the
 * route checked against a countdown installed by Force, which replaces the real answer. Otherwise
 * the route picks refresh, registration or password change. All of these work on ids_, which maps
 * lower-cased IDs to salted PBKDF2 hashes. One mutex guards every map, both for the handler and
 * for the test accessors.
 */
#include "tools/centresim/ddns_sim.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

namespace centresim {

namespace {
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Returns 32 raw bytes of PBKDF2-HMAC-SHA256 with 1000 rounds, not hex text.
std::string Hash(const std::string& salt, const std::string& password)
{
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      int(salt.size()), 1000, EVP_sha256(), sizeof out, out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string NewSalt()
{
    unsigned char s[16];
    RAND_bytes(s, sizeof s);
    return std::string(reinterpret_cast<char*>(s), sizeof s);
}

// Accepts 1 to 32 letters, digits or underscores. "cam_01" passes and "cam-01" fails.
bool ValidId(const std::string& id)
{
    if (id.empty() || id.size() > 32) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}
}  // namespace

DdnsSim::DdnsSim() = default;
DdnsSim::~DdnsSim() { Stop(); }

bool DdnsSim::Start()
{
    // Port 0 lets the system choose a port, which Port() then reports.
    server_ = std::make_unique<TAspWebServer>(
        [this](TAspWebServer&, const kv::WebRequest& rq, kv::WebResponse& rs) { Handle(rq, rs); }, 0, "/nonexistent");
    std::string status, detail;
    return server_->Start(status, detail);
}

void DdnsSim::Stop()
{
    if (server_) server_->Stop();
}

uint16_t DdnsSim::Port() const { return server_ ? server_->BoundPort() : 0; }

void DdnsSim::AddId(const std::string& id, const std::string& password)
{
    std::lock_guard<std::mutex> g(lock_);
    DdnsRecord r;
    r.salt = NewSalt();
    r.hash = Hash(r.salt, password);
    // Replaces any earlier record for the ID, losing its e-mail, addresses and refresh count.
    ids_[Lower(id)] = r;
}

bool DdnsSim::HasId(const std::string& id) const
{
    std::lock_guard<std::mutex> g(lock_);
    return ids_.count(Lower(id)) > 0;
}

bool DdnsSim::CheckPassword(const std::string& id, const std::string& password) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = ids_.find(Lower(id));
    return it != ids_.end() && Hash(it->second.salt, password) == it->second.hash;
}

DdnsRecord DdnsSim::Record(const std::string& id) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = ids_.find(Lower(id));
    // An unknown ID gives an empty default record.
    return it == ids_.end() ? DdnsRecord{} : it->second;
}

int DdnsSim::Requests(const std::string& route) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = requests_.find(Lower(route));
    return it == requests_.end() ? 0 : it->second;
}

std::string DdnsSim::LastQuery(const std::string& route) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = lastQuery_.find(Lower(route));
    return it == lastQuery_.end() ? std::string() : it->second;
}

void DdnsSim::Force(const std::string& route, int n, int status, const std::string& body)
{
    std::lock_guard<std::mutex> g(lock_);
    forced_[Lower(route)] = Forced{n, status, body};
}

void DdnsSim::Handle(const kv::WebRequest& rq, kv::WebResponse& rs)
{
    // Lower-casing lets "/ChangePwd.asp" match the "/changepwd.asp" branch.
    const std::string route = Lower(rq.document);
    rs.contentType = "text/plain";
    auto reply = [&](int status, const std::string& body) {
        rs.status = status;
        rs.body = body;
    };
    // The lock is held for the whole request, hashing included, so requests are answered one at a
    // time.
    std::lock_guard<std::mutex> g(lock_);
    requests_[route]++;
    lastQuery_[route] = rq.rawQuery;
    auto f = forced_.find(route);
    // With n = 2 the next two requests get the forced answer and the third is handled normally.
    // Forced requests are still counted.
    if (f != forced_.end() && f->second.n > 0) {
        f->second.n--;
        return reply(f->second.status, f->second.body);
    }
    if (route == "/api/userip.asp") {
        auto it = ids_.find(Lower(rq.Param("username")));
        if (it == ids_.end() || Hash(it->second.salt, rq.Param("userpwd")) != it->second.hash)
            return reply(403, "0IDS_SERVER_NOAUTH");
        it->second.publicAddr = rq.clientAddr;
        it->second.lanIp = rq.Param("lanip");
        it->second.tcpPort = rq.Param("tcpport");
        it->second.refreshes++;
        return reply(200, "1");
    }
    if (route == "/api/adddevidnoauth.asp") {
        const std::string id = rq.Param("Id");
        // The checks run in this order, and only the first failure is reported.
        if (!ValidId(id)) return reply(200, "0IDS_ERRIDFormat");
        if (ids_.count(Lower(id))) return reply(200, "0IDS_SERVER_ERR_USEREXISTS");
        if (rq.Param("Pwd").empty()) return reply(200, "0IDS_ERRPWD");
        if (rq.Param("Eml").find('@') == std::string::npos) return reply(200, "0IDS_ERR_EMAIL");
        DdnsRecord r;
        r.salt = NewSalt();
        r.hash = Hash(r.salt, rq.Param("Pwd"));
        r.email = rq.Param("Eml");
        ids_[Lower(id)] = r;
        return reply(200, "1");
    }
    if (route == "/changepwd.asp") {
        std::string id = rq.Param("Id");
        // Strips a fixed 9-character prefix, so an ID with and without it names the same record.
        if (id.rfind("Plorvane_", 0) == 0) id = id.substr(9);
        auto it = ids_.find(Lower(id));
        if (it == ids_.end()) return reply(200, "0IDS_SERVER_ERR_NOUSER");
        if (Hash(it->second.salt, rq.Param("OldPwd")) != it->second.hash) return reply(200, "0IDS_SERVER_ERR_OLDPWD");
        if (rq.Param("Pwd").empty()) return reply(200, "0IDS_ERRPWD");
        // A password change also gets a fresh salt.
        it->second.salt = NewSalt();
        it->second.hash = Hash(it->second.salt, rq.Param("Pwd"));
        return reply(200, "1");
    }
    reply(404, "");
}

}  // namespace centresim
