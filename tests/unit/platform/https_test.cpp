// Certificate checks stay on: a server whose certificate is not trusted is refused, and is
// accepted once its authority is given as the extra trusted one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/http_client.h"
#include "platform/socket.h"
#include "support/temp_dir.h"

namespace {

// A self-signed certificate for 127.0.0.1.
struct SelfSigned {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SelfSigned() {
        // An EC key on P-256; the certificate is X.509 version 3 (value 2), serial 1, valid from
        // an hour ago to an hour ahead.
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer equals subject, so the certificate signs itself and serves as its own authority.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            // X509_add_ext stores its own copy of the new extension, so this one is freed right
            // after.
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signed last, after every field and extension is set, so that the signature covers them.
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    bool WritePem(const std::string& path) const {
        // Writes the certificate as PEM, the form the client's CA file is read in.
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return false;
        bool ok = PEM_write_X509(f, cert) == 1;
        std::fclose(f);
        return ok;
    }
};

// Serves one TLS connection per Accept with a fixed reply.
class TlsServer {
public:
    explicit TlsServer(const SelfSigned& id) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, id.cert);
        SSL_CTX_use_PrivateKey(ctx_, id.key);
        // Port 0 picks a free port, which Url() reads back.
        EXPECT_TRUE(listener_.Listen(kv::kLoopback, 0));
        thread_ = std::thread([this] {
            while (!stop_) {
                // Accept waits at most 50 ms, so the loop sees stop_ soon and the destructor's
                // join returns.
                kv::TcpSocket c = listener_.Accept(50);
                if (c.IsOpen()) Serve(c);
            }
        });
    }
    ~TlsServer() {
        stop_ = true;
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(listener_.Port()) + "/"; }

private:
    void Serve(kv::TcpSocket& c) {
        int fd = c.Fd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            char buf[4096];
            std::string req;
            int n;
            while (req.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) req.append(buf, n);
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // Clears this thread's OpenSSL error queue, which a failed handshake, such as the first
        // request below, leaves behind.
        ERR_clear_error();
    }

    SSL_CTX* ctx_ = nullptr;
    kv::TcpListener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST(HttpClient, ChecksCertificates) {
    SelfSigned id;
    kvtest::TempDir dir;
    ASSERT_TRUE(id.WritePem(dir / "ca.pem"));
    TlsServer server(id);
    kv::HttpClient http;
    kv::HttpResult r = http.Get(server.Url());
    // Without the CA file the certificate is not trusted, so verification fails and no body is
    // read.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.curlCode, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(r.body.empty());

    // The same client, now trusting the written certificate as an extra authority, gets the reply.
    http.Options().caInfoFile = dir / "ca.pem";
    r = http.Get(server.Url());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "secure");
}

}  // namespace
