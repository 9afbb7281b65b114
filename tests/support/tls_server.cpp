/*
 * Prepares TLS material with the openssl tool in the work folder, then starts a Python script that
 * serves root with it and prints its port on its first output line. Start stops at the first
 * failed step, and BaseUrl stays unset.
 */
#include "support/tls_server.h"

#include <fstream>

namespace kvtest {

bool TlsStaticServer::Start(const std::string& d, const std::string& root)
{
    if (!HaveTool("openssl") || !HaveTool("python3")) return false;
    const std::string q = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj ";
    if (Run(q + "/CN=kvtest-ca -keyout " + d + "ca.key -out " + d + "ca.pem 2>/dev/null") != 0) return false;
    // other.pem signs nothing here, since the server's certificate chains only to ca.pem.
    if (Run(q + "/CN=other-ca -keyout " + d + "other.key -out " + d + "other.pem 2>/dev/null") != 0) return false;
    if (Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "srv.key -out " + d +
            "srv.csr 2>/dev/null") != 0)
        return false;
    // The subjectAltName matches the IP in BaseUrl, which hostname checks need.
    std::ofstream(d + "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    if (Run("openssl x509 -req -in " + d + "srv.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -days 2"
            " -extfile " + d + "ext.cnf -out " + d + "srv.pem 2>/dev/null") != 0)
        return false;
    if (!proc_.Start({std::string(KV_SOURCE_DIR) + "/tests/support/tls_static_server.py", root, d + "srv.pem",
                      d + "srv.key"}))
        return false;
    std::string line;
    if (!proc_.ReadLine(line)) return false;
    base_ = "https://127.0.0.1:" + std::to_string(std::stoi(line)) + "/";
    ca_ = d + "ca.pem";
    otherCa_ = d + "other.pem";
    return true;
}

}  // namespace kvtest
