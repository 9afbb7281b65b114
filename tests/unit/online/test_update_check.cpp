// The update check against local servers: plain HTTP (the loopback test server) and HTTPS with a
// private certificate authority made by the test. A package counts only with the right SHA-256
// from a description that came over verified TLS.

#include "online/update_check.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The marker key that marks a description as valid; the tests below use it both in valid
// descriptions and in ones where it is missing or has a wrong value.
const std::string kMarker = kv::kUpdateMarkerDefault;

using kvtest::Sha256Hex;

// A well-formed description: the [Invalid] section with the marker set to 1 and the package name,
// any extra lines (such as a checksum) inside that section, then five version sections.
std::string Description(const std::string& extra = "")
{
    return "[Invalid]\r\n" + kMarker + "=1\r\nDownFileName=korvelin2_1.3.0.100_amd64.deb\r\n" + extra +
           "[V1.3.0.100]\r\nUpdates=a\\nb\\tc\r\n[V1.3.0.90]\r\nUpdates=older\r\n[V1.3.0.85]\r\nUpdates=same\r\n"
           "[V1.3.0]\r\nUpdates=three parts\r\n[VERSION]\r\nUpdates=text\r\n";
}

TEST(UpdateCheck, Addresses)
{
    // Without a trailing slash the server gets the Updates/<number>/<language>/ folder.
    EXPECT_EQ("http://h/Updates/5000/cn/", kv::UpdateBaseUrl("http://h", 5000, "cn"));
    // With a trailing slash the server is taken as the folder itself, so only the language is
    // appended.
    EXPECT_EQ("http://h/cn/", kv::UpdateBaseUrl("http://h/", 5000, "cn"));
    // The description file is the base followed by download/update_<number>.txt.
    EXPECT_EQ("http://h/Updates/5000/cn/download/update_1033.txt",
              kv::UpdateInfoFileName(kv::UpdateBaseUrl("http://h", 5000, "cn"), 1033));
    EXPECT_EQ("http://h/cn/update_1033.asp", kv::UpdatePageName("http://h/cn/", 1033));
    // The installer address is the same whether or not the server ends in a slash.
    EXPECT_EQ("http://h/download/application/p.deb", kv::UpdateInstallerUrl("http://h", "p.deb"));
    EXPECT_EQ("http://h/download/application/p.deb", kv::UpdateInstallerUrl("http://h/", "p.deb"));
    // No scheme: no request at all.
    for (const char* url : {"cn/download/update_0.txt", "h/Updates/5000/cn/download/update_0.txt", ""})
        EXPECT_EQ(1, kv::TUpdatecheck::Fetch(url, kMarker, {}, nullptr).code) << url;
}

TEST(UpdateCheck, DescriptionAndNewerVersions)
{
    // The checksum is given as 64 upper-case hex digits.
    kv::UpdateInfo info = kv::ParseUpdateInfo(Description("DownFileSHA256=" + std::string(64, 'A') + "\r\n"), kMarker, true);
    ASSERT_TRUE(info.valid);
    EXPECT_EQ("korvelin2_1.3.0.100_amd64.deb", info.downFileName);
    // It is kept lower-cased.
    EXPECT_EQ(std::string(64, 'a'), info.sha256);
    // The newer versions come back newest first.
    auto newer = kv::NewerVersions(info, "1.3.0.85");
    ASSERT_EQ(2u, newer.size());
    EXPECT_EQ("1.3.0.100", newer[0].version);
    EXPECT_EQ("1.3.0.90", newer[1].version);
    // Notes are 34 asterisks, a version heading and a blank line. Then come the Updates text with
    // its \n and \t escapes turned into a newline and a tab, and a closing blank line.
    EXPECT_EQ(std::string(34, '*') + "\n[Version:1.3.0.100]\n\na\nb\tc\n\n", kv::UpdateNotesText({newer[0]}));
    // The test expects no newer versions for the three-part installed version 1.3.0.
    EXPECT_TRUE(kv::NewerVersions(info, "1.3.0").empty());
    // The marker is missing, so the description is invalid.
    EXPECT_FALSE(kv::ParseUpdateInfo("[Invalid]\r\nDownFileName=x\r\n", kMarker, true).valid);
    // The marker is present but not 1, so the description is still invalid.
    EXPECT_FALSE(kv::ParseUpdateInfo("[Invalid]\r\n" + kMarker + "=x\r\n", kMarker, true).valid);
    // A checksum that is not hex is dropped rather than rejecting the whole description.
    EXPECT_TRUE(kv::ParseUpdateInfo(Description("DownFileSHA256=xyz\r\n"), kMarker, true).sha256.empty());
}

TEST(UpdateCheck, ReplyCodesOverHttp)
{
    // Atomic because the server's handler reads it on its own thread while the loop below sets it.
    std::atomic<int> which{0};
    kvtest::LoopbackHttpServer server([&](const kvtest::HttpRequest&, kv::TcpSocket& s) {
        switch (which.load()) {
            case 0: s.SendAll(kvtest::HttpReply("200 OK", Description())); break;
            case 1: s.SendAll(kvtest::HttpReply("200 OK", "[Invalid]\r\nDownFileName=x\r\n")); break;
            case 2: s.SendAll(kvtest::HttpReply("200 OK", "[Invalid]\r\n" + kMarker + "=x\r\n")); break;
            case 3: s.SendAll(kvtest::HttpReply("404 Not Found", "<html>404</html>")); break;
            case 4: s.SendAll(kvtest::HttpReply("200 OK", "")); break;
        }
    });
    // Code 0 means valid. Code 2 means an answer that is not a valid description, including an
    // empty one. Code 1 means the HTTP error, the same code as when there is no request at all.
    const int expect[] = {0, 2, 2, 1, 2};
    for (int i = 0; i < 5; ++i) {
        which = i;
        auto r = kv::TUpdatecheck::Fetch(server.Url("/cn/download/update_0.txt"), kMarker, {}, nullptr);
        EXPECT_EQ(expect[i], r.code) << i;
        if (i == 0) {
            // A description that parses fine is still untrusted when it came over plain HTTP.
            EXPECT_FALSE(r.info.trusted) << "plain HTTP is never trusted";
        }
    }
}

// A server that sends far more than any package: an announced 300 MB, or no length at all. The
// download stops at the cap (the description's size, or the maximum) and leaves nothing behind.
TEST(UpdateDownload, OversizedPackageIsRefusedAtTheCap)
{
    kvtest::TempDir dir("kvupdbig");
    // The download's files are expected in this folder, which the test then checks to be empty.
    setenv("XDG_RUNTIME_DIR", dir.File("run").c_str(), 1);
    fs::create_directories(dir.path() + "run");
    std::atomic<bool> announce{true};
    std::atomic<uint64_t> sent{0};
    kvtest::LoopbackHttpServer server([&](const kvtest::HttpRequest&, kv::TcpSocket& s) {
        // 300 MiB, that is 314,572,800 bytes, far above the 4 MiB cap set below.
        const uint64_t total = uint64_t(300) << 20;
        std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (announce) head += "Content-Length: " + std::to_string(total) + "\r\n";
        // The 5-second send limit lets the handler give up once the client stops reading.
        if (!s.SendAll(head + "\r\n", 5000)) return;
        const std::string chunk(1 << 16, 'z');
        for (uint64_t n = 0; n < total; n += chunk.size()) {
            if (!s.SendAll(chunk, 5000)) return;
            sent += chunk.size();
        }
    });
    kv::UpdateFetchOptions opts;
    opts.timeoutMs = 10000;
    opts.maxDownloadBytes = int64_t(4) << 20;
    // The three cases are: an announced length above the cap, no length with only the maximum as
    // the cap, and no length with the described size of 100,000 bytes as the cap.
    struct Case { bool announce; int64_t describedSize; } cases[] = {{true, 0}, {false, 0}, {false, 100000}};
    for (const auto& c : cases) {
        announce = c.announce;
        sent = 0;
        std::atomic<bool> cancel{false};
        std::string path, error;
        EXPECT_FALSE(kv::TUpdateDownload::Run(server.Url("/download/application/big.deb"), std::string(64, 'a'), "big.deb",
                                              {}, cancel, opts, path, error, c.describedSize))
            << c.announce << " " << c.describedSize;
        EXPECT_TRUE(path.empty());
        EXPECT_FALSE(error.empty());
        // 64 MiB leaves room for socket buffering while still proving the client stopped far short
        // of 300 MiB.
        EXPECT_LT(sent.load(), uint64_t(64) << 20) << "the download went on past its cap";
        // A refused download must leave no partial file behind.
        EXPECT_TRUE(fs::is_empty(dir.path() + "run")) << "a refused download left files";
    }
    unsetenv("XDG_RUNTIME_DIR");
}

class TlsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test is skipped, not failed, when the tools are absent.
        if (!kvtest::HaveTool("openssl") || !kvtest::HaveTool("python3")) GTEST_SKIP() << "openssl/python3 missing";
        d = dir.path();
        package = std::string(200000, 'p') + "package";
        fs::create_directories(d + "www/download/application");
        fs::create_directories(d + "www/cn/download");
        std::ofstream(d + "www/download/application/korvelin2_1.3.0.100_amd64.deb", std::ios::binary) << package;
        ASSERT_TRUE(srv.Start(d, d + "www"));
        base = srv.BaseUrl();
        // The client trusts only the CA file written into the temp folder.
        opts.caInfoFile = d + "ca.pem";
        opts.timeoutMs = 10000;
        // Set after the server starts and undone in TearDown, so each test sees its own folder.
        setenv("XDG_RUNTIME_DIR", dir.File("run").c_str(), 1);
        fs::create_directories(d + "run");
    }

    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

    void WriteDescription(const std::string& text)
    {
        std::ofstream(d + "www/cn/download/update_0.txt", std::ios::binary) << text;
    }

    kvtest::TempDir dir{"kvupd"};
    std::string d, base, package;
    kvtest::TlsStaticServer srv;
    kv::UpdateFetchOptions opts;
};

TEST_F(TlsFixture, TrustedChecksumLetsThePackageThrough)
{
    WriteDescription(Description("DownFileSHA256=" + Sha256Hex(package) + "\r\n"));
    auto r = kv::TUpdatecheck::Fetch(base + "cn/download/update_0.txt", kMarker, opts, nullptr);
    ASSERT_EQ(0, r.code);
    ASSERT_TRUE(r.info.trusted);
    std::atomic<bool> cancel{false};
    std::string path, error;
    int64_t lastDone = 0;
    ASSERT_TRUE(kv::TUpdateDownload::Run(kv::UpdateInstallerUrl(base, r.info.downFileName), r.info.sha256,
                                         r.info.downFileName, [&](int64_t done, int64_t) { lastDone = done; }, cancel,
                                         opts, path, error))
        << error;
    // The last progress call reports every byte, here 200,007.
    EXPECT_EQ(int64_t(package.size()), lastDone);
    EXPECT_EQ(".deb", fs::path(path).extension().string());
    struct stat st{};
    ASSERT_EQ(0, stat(fs::path(path).parent_path().c_str(), &st));
    // The downloaded package sits in a folder only its owner may enter.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    std::ifstream f(path, std::ios::binary);
    EXPECT_EQ(package, std::string(std::istreambuf_iterator<char>(f), {}));
    // The test removes the package's folder itself after checking it.
    fs::remove_all(fs::path(path).parent_path());
}

TEST_F(TlsFixture, RefusedPackagesLeaveNothing)
{
    struct Case { std::string sha; std::string name; };
    const std::vector<Case> cases = {
        {Sha256Hex("something else"), "korvelin2_1.3.0.100_amd64.deb"},   // wrong checksum
        {"", "korvelin2_1.3.0.100_amd64.deb"},                             // none trusted
        {Sha256Hex(package), "setup.exe"},                                  // not a package
        {Sha256Hex(package), "missing.deb"},                                // 404
    };
    for (const auto& c : cases) {
        std::atomic<bool> cancel{false};
        std::string path, error;
        EXPECT_FALSE(kv::TUpdateDownload::Run(kv::UpdateInstallerUrl(base, c.name), c.sha, c.name, {}, cancel, opts,
                                              path, error))
            << c.name;
        EXPECT_TRUE(path.empty());
        EXPECT_FALSE(error.empty());
    }
    // Checked once after all four cases, so none of them may have left anything.
    EXPECT_TRUE(fs::is_empty(d + "run")) << "a refused download left files";
}

TEST_F(TlsFixture, UntrustedAuthorityIsNoConnection)
{
    WriteDescription(Description());
    kv::UpdateFetchOptions other = opts;
    // The same server, checked against a different CA, fails verification and yields code 1, as
    // when there is no connection.
    other.caInfoFile = srv.OtherCaFile();
    EXPECT_EQ(1, kv::TUpdatecheck::Fetch(base + "cn/download/update_0.txt", kMarker, other, nullptr).code);
}

}  // namespace
