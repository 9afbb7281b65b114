// Local dynamic-DNS and ID service for tests and the demo: refresh ("/api/userip.asp"), ID
// registration ("/api/adddevidnoauth.asp") and password change ("/ChangePwd.asp"), served by the
// program's own web server on 127.0.0.1. Passwords are kept as salted hashes and never logged.
#pragma once

#include "online/web/asp_web_server.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace centresim {

struct DdnsRecord {
    std::string salt, hash;      // PBKDF2 of the password
    std::string email;
    std::string publicAddr, lanIp, tcpPort;
    int refreshes = 0;
};

class DdnsSim {
public:
    DdnsSim();
    ~DdnsSim();
    bool Start();                // port 0 on loopback
    void Stop();
    uint16_t Port() const;
    void AddId(const std::string& id, const std::string& password);
    bool HasId(const std::string& id) const;
    bool CheckPassword(const std::string& id, const std::string& password) const;
    DdnsRecord Record(const std::string& id) const;
    int Requests(const std::string& route) const;
    std::string LastQuery(const std::string& route) const;   // tests only; holds secrets
    // The next n requests of a route answer this status and body (hook for failure tests).
    void Force(const std::string& route, int n, int status, const std::string& body);

private:
    void Handle(const kv::WebRequest& rq, kv::WebResponse& rs);
    std::unique_ptr<TAspWebServer> server_;
    mutable std::mutex lock_;
    std::map<std::string, DdnsRecord> ids_;   // key: ID in lower case
    std::map<std::string, int> requests_;
    std::map<std::string, std::string> lastQuery_;
    struct Forced { int n = 0, status = 200; std::string body; };
    std::map<std::string, Forced> forced_;
};

}  // namespace centresim
