#pragma once
// A static HTTPS server on 127.0.0.1 for tests of verified-TLS clients: a private certificate
// authority (and a second, unrelated one) made with the openssl tool, and a small Python server
// serving a folder with a certificate for IP 127.0.0.1.

#include <string>

#include "support/process.h"

namespace kvtest {

class TlsStaticServer {
public:
    // Makes the keys in `workDir` (with trailing "/") and serves `root`. False when openssl or
    // python3 is missing or a step fails.
    bool Start(const std::string& workDir, const std::string& root);
    const std::string& BaseUrl() const { return base_; }       // "https://127.0.0.1:PORT/"
    const std::string& CaFile() const { return ca_; }
    const std::string& OtherCaFile() const { return otherCa_; }

private:
    ChildProcess proc_;
    std::string base_, ca_, otherCa_;
};

}  // namespace kvtest
