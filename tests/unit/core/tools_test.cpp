/*
 * Unit tests for the TTools helpers: text splitting, size and time formatting, version comparison,
 * file and folder listing, locking and deletion, free disk space, DIB-to-QImage conversion, the
 * keyed Base64 and hex wrappers, HTTP GET against a loopback server, and sound playback limited to
 * the program folder. Each test builds its own inputs: ProgramFolder gives a scratch program
 * folder whose desktop records played sounds, and LoopbackHttp serves fixed paths and keeps the
 * last request it received. Tests are table-driven where one rule covers several inputs, and
 * streaming the input into each EXPECT names the failing case.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QImage>

#include "core/encodings.h"
#include "core/tools.h"
#include "core_fixture.h"
#include "loopback_http.h"

// Empty pieces between, before or after delimiters are kept, so in every case here N delimiters
// give N+1 pieces: "a;" gives {"a", ""} and "" gives one empty piece, while a multi-character
// delimiter such as "::" is matched whole.
TEST(TextTools, SplitStringKeepsEmptyPieces) {
    struct Case { const char* text; const char* delim; std::vector<std::string> pieces; } cases[] = {
        {"a;;b", ";", {"a", "", "b"}}, {"a::b", "::", {"a", "b"}}, {"", ";", {""}}, {"a;", ";", {"a", ""}},
    };
    for (auto& c : cases) {
        std::vector<std::string> list;
        TTools::SplitString(c.text, c.delim, list);
        EXPECT_EQ(list, c.pieces) << c.text;
    }
    // TextAfter returns what follows the key, or an empty string when the key is absent; IsYes
    // trims spaces but compares with case, so "Yes" is false.
    EXPECT_EQ(TTools::TextAfter("key=", "a key=v"), "v");
    EXPECT_EQ(TTools::TextAfter("x", "abc"), "");
    EXPECT_TRUE(TTools::IsYes(" yes "));
    EXPECT_FALSE(TTools::IsYes("Yes"));
}

TEST(TextTools, SizesAndTimes) {
    // Sizes up to 1024 stay in bytes, and each unit holds up to 1024 of itself before the next:
    // 1025 gives 1.00K, 1048576 (1024*1024) still gives 1024.00K, and one byte more gives 1.00M.
    struct Case { int64_t bytes; const char* text; } cases[] = {
        {0, "0Byte"}, {1024, "1024Byte"}, {1025, "1.00K"}, {1048576, "1024.00K"}, {1048577, "1.00M"},
        {1073741825, "1.00G"},
    };
    for (auto& c : cases) EXPECT_EQ(TTools::SizeToText(c.bytes), c.text) << c.bytes;
    // 0.1 day is 2.4 hours, shown as 02:24:00; hours do not wrap at 24, so 5 days reads 120:00:00.
    EXPECT_EQ(TTools::DaysToHMS(0.1), "02:24:00");
    EXPECT_EQ(TTools::DaysToHMS(5.0), "120:00:00");
    // 86400 seconds is one day after the Unix epoch, so the result is the epoch's day number plus
    // one.
    EXPECT_DOUBLE_EQ(TTools::UnixToDateTime(86400), 25570.0);
    EXPECT_EQ(TTools::NewGuidString().size(), 36u);
    EXPECT_NE(TTools::NewGuidString(), TTools::NewGuidString());
}

TEST(TextTools, CompareVersionIsNumericPartByPart) {
    // Parts compare as numbers, so 85 beats 9 and 1.10 beats 1.9.0; a missing part counts as 0
    // (1.3 equals 1.3.0), as does a non-numeric one (1.a equals 1.0).
    struct Case { const char* a; const char* b; int expected; } cases[] = {
        {"1.3.0.85", "1.3.0.9", 1}, {"1.3", "1.3.0", 0}, {"1.10", "1.9.0", 1}, {"10.0", "9.0.1", 1},
        {"1.a", "1.0", 0}, {"2.0.0.0", "2.0.0.1", -1}, {"", "0", 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(TTools::CompareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must negate the result, which also checks that equal pairs give 0
        // both ways.
        EXPECT_EQ(TTools::CompareVersion(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(FileTools, FoldersFilesMasksAndLocks) {
    ProgramFolder folder;
    const std::string root = folder.Path("tree/");
    EXPECT_TRUE(TTools::ForceDirs(root + "a/b/"));
    EXPECT_TRUE(TTools::ForceDirs(""));
    folder.Write("tree/x.avi", "1");
    folder.Write("tree/y.JPG", "22");
    folder.Write("tree/z", "333");
    folder.Write("tree/a/b/deep.avi", "4444");
    // Masks are joined by ';' and match without case; the listing is not recursive, so
    // a/b/deep.avi is left out, and "*.*" also matches z, which has no dot.
    EXPECT_EQ(TTools::ListFiles(root, "*.AVI;*.jpg"), (std::vector<std::string>{"x.avi", "y.JPG"}));
    EXPECT_EQ(TTools::ListFiles(root, "*.*"), (std::vector<std::string>{"x.avi", "y.JPG", "z"}));
    std::vector<std::string> all;
    // The recursive search finds x.avi and deep.avi; with a callback that returns false it stops
    // after the first match.
    TTools::FindFiles(all, root, true, nullptr, true, "*.avi");
    EXPECT_EQ(all.size(), 2u);
    std::vector<std::string> stopped;
    TTools::FindFiles(stopped, root, true, [] { return false; }, true, "*.avi");
    EXPECT_EQ(stopped.size(), 1u);
    EXPECT_EQ(TTools::ListSubDirs(root), (std::vector<std::string>{"a"}));
    std::vector<std::string> dirs;
    // With these flags the collection returns bare folder names, parent a before its child b.
    TTools::CollectSubDirs(root, false, true, true, dirs);
    EXPECT_EQ(dirs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(TTools::GetFileSize(root + "z"), 3);
    // A missing file reads as size 0 rather than as an error.
    EXPECT_EQ(TTools::GetFileSize(root + "missing"), 0);

    EXPECT_TRUE(TTools::CanOpenFile(root + "x.avi"));
    // An exclusive flock held on another descriptor makes CanOpenFile report false until that
    // descriptor is closed.
    int writer = ::open((root + "x.avi").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);  // a recording being written
    EXPECT_FALSE(TTools::CanOpenFile(root + "x.avi"));
    ::close(writer);
    EXPECT_TRUE(TTools::CanOpenFile(root + "x.avi"));
    EXPECT_FALSE(TTools::CanOpenFile(root + "missing"));

    // With true the folder itself goes; with false only its contents go and the folder stays,
    // empty.
    EXPECT_TRUE(TTools::DeleteTree(root + "a", true));
    EXPECT_FALSE(kv::DirExists(root + "a"));
    EXPECT_TRUE(TTools::DeleteTree(root, false));
    EXPECT_TRUE(kv::DirExists(root));
    EXPECT_TRUE(kv::ListDir(root).empty());
}

TEST(FileTools, DiskFreeNeverReadsAsFull) {
    ProgramFolder folder;
    // An empty path answers -1 rather than 0, so it cannot be read as a full disk.
    EXPECT_EQ(TTools::GetDiskFree(""), -1);
    EXPECT_GT(TTools::GetDiskFree(folder.Dir()), 0);
    // A folder not made yet is measured on the file system that will hold it.
    EXPECT_GT(TTools::GetDiskFree(folder.Path("not/made/yet/")), 0);
    EXPECT_GT(TTools::GetDiskFree("relative/folder"), 0);
}

TEST(PictureTools, BitmapFromABottomUpDib) {
    // 2 x 2, 24 bits: rows of 8 bytes (6 + padding), bottom row first.
    TBitmapInfoHeader h{};
    h.biSize = 40;
    h.biWidth = 2;
    h.biHeight = 2;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biSizeImage = 16;
    // Pixels are stored blue, green, red, so {0, 0, 255} is red; with a positive height the first
    // row in memory is the image's bottom row, y = 1.
    const uint8_t px[16] = {0, 0, 255, 0, 255, 0, 0, 0,     // bottom: red, green
                            255, 0, 0, 255, 255, 255, 0, 0};  // top: blue, white
    QImage img = TTools::DibToBitmap(px, &h);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.pixel(0, 1), qRgb(255, 0, 0));
    EXPECT_EQ(img.pixel(1, 1), qRgb(0, 255, 0));
    EXPECT_EQ(img.pixel(0, 0), qRgb(0, 0, 255));
    EXPECT_EQ(img.pixel(1, 0), qRgb(255, 255, 255));
    // A short buffer is copied as far as it goes; bad headers give nothing.
    EXPECT_FALSE(TTools::BufferToBitmap(px, 3, &h).isNull());
    TBitmapInfoHeader bad = h;
    // A negative width, a 12-bit count, a height of INT32_MIN (which has no positive counterpart)
    // and a null buffer each give a null image.
    bad.biWidth = -5;
    EXPECT_TRUE(TTools::BufferToBitmap(px, 16, &bad).isNull());
    bad = h;
    bad.biBitCount = 12;
    EXPECT_TRUE(TTools::BufferToBitmap(px, 16, &bad).isNull());
    bad = h;
    bad.biHeight = INT32_MIN;
    EXPECT_TRUE(TTools::BufferToBitmap(px, 16, &bad).isNull());
    EXPECT_TRUE(TTools::BufferToBitmap(nullptr, 16, &h).isNull());
}

TEST(StoredForms, WrappersAnswerEmptyOnBadInput) {
    // Each round trip with the same key returns the original; the hex form of one input is pinned,
    // and text that is not hex decodes to an empty string.
    EXPECT_EQ(TTools::DecryptBase64(TTools::EncryptBase64("secret", 0x3C5A), 0x3C5A), "secret");
    EXPECT_EQ(TTools::DecryptHex(TTools::EncryptHex("secret", 0x3C5A), 0x3C5A), "secret");
    EXPECT_EQ(TTools::EncryptHex("admin", 0x3C5A), "5D10DA085E");
    EXPECT_EQ(TTools::DecryptHex("zz", 0x3C5A), "");
}

TEST(HttpGet, BodyCapAndNulCut) {
    LoopbackHttp server;
    std::string text;
    // /ok answers hello; a request without credentials carries the User-Agent header and no
    // Authorization header.
    ASSERT_TRUE(TTools::HttpGet(server.Url("/ok"), text, 5000));
    EXPECT_EQ(text, "hello");
    EXPECT_NE(server.LastRequest().find("User-Agent: MyIP"), std::string::npos);
    EXPECT_EQ(server.LastRequest().find("Authorization"), std::string::npos);
    ASSERT_TRUE(TTools::HttpGet(server.Url("/big"), text, 5000));
    EXPECT_EQ(text.size(), 512000u);
    // The /nul body holds a NUL after ten characters, and the text ends there; /redirect is
    // followed through to hello.
    ASSERT_TRUE(TTools::HttpGet(server.Url("/nul"), text, 5000));
    EXPECT_EQ(text, "0123456789");
    ASSERT_TRUE(TTools::HttpGet(server.Url("/redirect"), text, 5000));
    EXPECT_EQ(text, "hello");
}

TEST(HttpGet, BasicAuthorizationOnOneLine) {
    LoopbackHttp server;
    std::string text;
    // Credentials go as one Basic header holding the base64 of user:password; a password with an
    // empty user still sends it.
    ASSERT_TRUE(TTools::HttpGet(server.Url("/ok"), text, 5000, "admin", "pw"));
    EXPECT_NE(server.LastRequest().find("Authorization: Basic YWRtaW46cHc=\r\n"), std::string::npos);
    ASSERT_TRUE(TTools::HttpGet(server.Url("/ok"), text, 5000, "", "pw"));  // a password alone counts
    EXPECT_NE(server.LastRequest().find("Authorization: Basic OnB3\r\n"), std::string::npos);
    // An 80-character password makes a long base64 value that must stay on one header line, equal
    // to EncodeBase64Line of the same user:password.
    const std::string longPassword(80, 'p');
    ASSERT_TRUE(TTools::HttpGet(server.Url("/ok"), text, 5000, "user", longPassword));
    std::string req = server.LastRequest();
    size_t at = req.find("Authorization: Basic ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(req.substr(at + 21, req.find("\r\n", at) - at - 21), kv::EncodeBase64Line("user:" + longPassword));
}

TEST(HttpGet, FailuresLeaveTheTextAlone) {
    LoopbackHttp server;
    // Listening on port 0 takes a free port; closing it leaves a port that refuses connections.
    kv::TcpListener closed;
    ASSERT_TRUE(closed.Listen(0));
    const uint16_t refused = closed.Port();
    closed.Close();
    // HTTP 404 and 500, a refused connection, a 300 ms timeout on a slow path, an empty URL and a
    // non-HTTP scheme must each return false.
    struct Case { std::string url; int timeoutMs; } cases[] = {
        {server.Url("/404"), 5000},
        {server.Url("/500"), 5000},
        {"http://127.0.0.1:" + std::to_string(refused) + "/", 5000},
        {server.Url("/slow"), 300},
        {"", 5000},
        {"file:///etc/hostname", 5000},
    };
    for (auto& c : cases) {
        // Each case starts from a known text to show that a failure leaves it as it was.
        std::string text = "unchanged";
        EXPECT_FALSE(TTools::HttpGet(c.url, text, c.timeoutMs)) << c.url;
        EXPECT_EQ(text, "unchanged") << c.url;
    }
}


TEST(SoundTools, PlaysOnlySoundsOfTheProgramFolder) {
    ProgramFolder folder;
    // The name is matched in the sounds folder without case and with .WAV added; a missing name
    // and one reaching outside with ../ play nothing, so exactly one sound is recorded.
    folder.Write("sounds/deverralarm.WAV", "RIFF");
    TTools::PlayWavResource("DEVERRALARM");
    TTools::PlayWavResource("MISSING");
    TTools::PlayWavResource("../sounds/deverralarm");
    auto played = folder.desktop.PlayedSounds();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0], folder.Path("sounds/deverralarm.WAV"));
}
