// A CGI camera of types 901, 902, 903 or 918 on its own loopback HTTP port: Basic authorization
// (none for 901), a stateful parameter store and a request log the tests read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct CgiCameraConfig {
    int type = 918;
    std::string user = "admin";
    std::string password;
    std::string host = "127.0.0.1";
    uint16_t port = 0;               // 0 binds a free port
};

struct CgiRequest {
    std::string target;              // the request target as sent (path and query)
    bool authorization = false;      // an Authorization header came
    std::string authUser;            // from the Basic header
    std::string authPassword;
    int status = 0;                  // what the camera answered
};

class CgiCamera {
public:
    CgiCamera();
    ~CgiCamera();
    CgiCamera(const CgiCamera&) = delete;
    CgiCamera& operator=(const CgiCamera&) = delete;

    bool Start(const CgiCameraConfig& config, std::string* error = nullptr);
    void Stop();
    uint16_t Port() const;
    std::string Address() const;     // "127.0.0.1:PORT"

    std::vector<CgiRequest> Log() const;
    void ClearLog();
    // The store: parameter name -> value as the camera keeps it.
    std::string Value(const std::string& key) const;
    void SetValue(const std::string& key, const std::string& value);
    // Requests whose target contains pattern get this HTTP status instead (0 removes the rule).
    void FailTarget(const std::string& pattern, int status);
    // Requests whose target contains pattern are answered only after ms (0 removes the rule).
    void DelayTarget(const std::string& pattern, int ms);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace camsim
