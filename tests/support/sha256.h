#pragma once
// The SHA-256 of some bytes as 64 lower-case hex digits, as update descriptions give a package's
// checksum. Header-only: binaries that include it link OpenSSL's crypto library.

#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace kvtest {

inline std::string Sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

}  // namespace kvtest
