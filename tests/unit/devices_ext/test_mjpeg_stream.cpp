// The byte side of MJPEG over HTTP: head, chunked coding, picture cutting, alarm field, request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/mjpeg_stream.h"
#include "devices/video_thread_vilar.h"
#include "jpeg.h"

namespace {

// Feeds the pieces into a cutter and answers the pictures as texts.
std::vector<std::string> Cut(const std::vector<std::string>& pieces, size_t limit = kMjpegPictureLimit,
                             uint64_t* discarded = nullptr) {
    // Feed calls the callback once for each whole picture it finds. Each picture is copied into a
    // string inside the callback.
    TJpegCutter c(limit);
    std::vector<std::string> out;
    for (const auto& p : pieces)
        c.Feed(reinterpret_cast<const uint8_t*>(p.data()), p.size(),
               [&](const uint8_t* d, size_t l) { out.emplace_back(reinterpret_cast<const char*>(d), l); });
    // The discard count is only reported when the caller asks for it.
    if (discarded) *discarded = c.Discarded();
    return out;
}

// These are minimal pictures: a start marker, a few payload bytes and an end marker, 7 and 6 bytes
// long.
const std::string kPic1 = "\xFF\xD8\x01\x02\x03\xFF\xD9";
const std::string kPic2 = "\xFF\xD8\x04\x05\xFF\xD9";

}  // namespace

TEST(MjpegCutter, CutsPicturesInEveryFraming) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> expect;
    };
    // The header states a length of 7, which fits kPic1 but not the 6-byte kPic2. kPic2 is still
    // cut whole, because the cutter goes by the markers, not by the length field.
    const std::string part = "\r\n--ffmpeg\r\nContent-type: image/jpeg\r\nContent-length: 7\r\n\r\n";
    const std::vector<Case> cases = {
        {"multipart headers are dropped", {part + kPic1 + part + kPic2 + part}, {kPic1, kPic2}},
        {"bare pictures back to back", {kPic1 + kPic2}, {kPic1, kPic2}},
        {"end marker split between reads", {kPic1.substr(0, 6), kPic1.substr(6) + kPic2}, {kPic1, kPic2}},
        {"start marker split between reads", {"xx\xFF", kPic1.substr(1)}, {kPic1}},
        {"byte by byte", {}, {kPic1}},
        {"a picture without start marker is dropped", {"\x01\x02\xFF\xD9" + kPic2}, {kPic2}},
        {"a later start marker restarts the picture", {"\xFF\xD8garbage" + kPic1}, {kPic1}},
        {"unfinished picture is not handed on", {kPic1 + "\xFF\xD8\x01\x02"}, {kPic1}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pieces = c.pieces;
        // A case with no pieces stands for kPic1 fed one byte per read.
        if (pieces.empty())
            for (char ch : kPic1) pieces.emplace_back(1, ch);
        EXPECT_EQ(Cut(pieces), c.expect) << c.name;
    }
}

// After the start marker, 5000 bytes pass the limit of 4096, so that picture is discarded once.
// The following 3000 bytes contain no marker and are skipped, and kPic1 is then cut normally.
TEST(MjpegCutter, OversizedPictureIsDiscardedAndTheStreamRecovers) {
    uint64_t discarded = 0;
    const std::string huge = "\xFF\xD8" + std::string(5000, '\x11');
    const auto out = Cut({huge, std::string(3000, '\x22'), kPic1}, 4096, &discarded);
    EXPECT_EQ(out, std::vector<std::string>{kPic1});
    EXPECT_EQ(discarded, 1u);
}

TEST(MjpegCutter, EveryByteCountsAgainstTheLimit) {
    struct Case {
        const char* name;
        std::string run;
    } cases[] = {
        {"plain bytes", std::string(5000, '\x11')},
        {"marker bytes", std::string(5000, '\xFF')},
        {"marker pairs", [] {
             std::string r;
             for (int i = 0; i < 2500; ++i) r += "\xFF\x00";
             return r;
         }()},
    };
    for (const auto& c : cases) {
        TJpegCutter cut(4096);
        std::vector<std::string> out;
        // The stream is 2 + 5000 + 7 = 5009 bytes, fed as eight reads of at most 700 bytes.
        // Whichever bytes fill the run, the held size never passes 4096.
        const std::string all = "\xFF\xD8" + c.run + kPic1;
        for (size_t at = 0; at < all.size(); at += 700) {
            const std::string piece = all.substr(at, 700);
            cut.Feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(),
                     [&](const uint8_t* d, size_t l) { out.emplace_back(reinterpret_cast<const char*>(d), l); });
        }
        EXPECT_LE(cut.Largest(), 4096u) << c.name;
        EXPECT_EQ(cut.Discarded(), 1u) << c.name;
        EXPECT_EQ(out, std::vector<std::string>{kPic1}) << c.name;
    }
}

// Whatever the reads, the cutter answers what it answers byte by byte: the same pictures, the
// same discards and the same largest figure (markers, 0xFF runs and the limit at read borders).
TEST(MjpegCutter, ReadsOfAnySizeCutAsByteByByte) {
    // A fixed seed makes the random stream the same on every run. Returning seed >> 16 drops the
    // low bits.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    std::string stream;
    const char* pieces[] = {"\xFF\xD8", "\xFF\xD9", "\xFF", "\xFF\xFF\xD8", "\xFF\x00", "--b\r\n\r\n"};
    for (int i = 0; i < 4000; ++i) {
        const uint32_t r = next() % 10;
        // About four draws in ten add a marker-like piece. The rest add a run of 0 to 299 bytes
        // whose value is at most 254, so 0xFF only ever comes from the pieces.
        if (r < 4) stream += pieces[next() % 6];
        else stream += std::string(next() % 300, static_cast<char>(next() % 255));
    }
    // Limits of 2 and 3 bytes are below any whole picture, so the limit is hit at almost every
    // read border.
    for (size_t limit : {size_t(2), size_t(3), size_t(100), size_t(700), kMjpegPictureLimit}) {
        struct Result {
            std::vector<std::string> pictures;
            uint64_t discarded = 0;
            size_t largest = 0;
        };
        auto run = [&](size_t step) {
            TJpegCutter c(limit);
            Result r;
            for (size_t at = 0; at < stream.size(); at += step) {
                const std::string p = stream.substr(at, step);
                c.Feed(reinterpret_cast<const uint8_t*>(p.data()), p.size(),
                       [&](const uint8_t* d, size_t l) { r.pictures.emplace_back(reinterpret_cast<const char*>(d), l); });
            }
            r.discarded = c.Discarded();
            r.largest = c.Largest();
            return r;
        };
        const Result one = run(1);
        // For the larger limits the stream must yield pictures, so the comparisons below cannot
        // pass on empty results.
        EXPECT_FALSE(one.pictures.empty() && limit > 100) << limit;
        // Steps of 2, 7 and 1000 bytes and the whole stream at once are each compared with the
        // byte-by-byte run.
        for (size_t step : {size_t(2), size_t(7), size_t(1000), stream.size()}) {
            const Result r = run(step);
            EXPECT_EQ(r.pictures, one.pictures) << limit << " " << step;
            EXPECT_EQ(r.discarded, one.discarded) << limit << " " << step;
            EXPECT_EQ(r.largest, one.largest) << limit << " " << step;
        }
    }
}

TEST(MjpegChunks, DecodesAcrossReadsAndRefusesBadSizeLines) {
    // The second chunk carries an extension after ';' that is skipped. The zero-size chunk and the
    // blank line end the body, which Finished then reports.
    const std::string body = "5\r\nHello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n";
    for (size_t step : {1u, 2u, 3u, 7u, 100u}) {
        TChunkDecoder d;
        std::vector<uint8_t> out;
        for (size_t at = 0; at < body.size(); at += step) {
            const std::string p = body.substr(at, step);
            ASSERT_TRUE(d.Feed(reinterpret_cast<const uint8_t*>(p.data()), p.size(), out)) << step;
        }
        EXPECT_EQ(std::string(out.begin(), out.end()), "Hello, world") << step;
        EXPECT_TRUE(d.Finished());
    }
    // Each case is refused: a size that is not hex, 17 hex digits, a size line of 1100 bytes with
    // no line end, and chunk data followed by "XY" where CRLF belongs.
    for (const std::string& bad : std::vector<std::string>{"zz\r\n", "12345678901234567\r\n", std::string(1100, '1'), "5\r\nHelloXY"}) {
        TChunkDecoder d;
        std::vector<uint8_t> out;
        EXPECT_FALSE(d.Feed(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), out)) << bad.substr(0, 20);
    }
}

TEST(MjpegHead, ReadsStatusChunkedAndRestAcrossReads) {
    struct Case {
        std::vector<std::string> pieces;
        int status;
        bool chunked;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {{"HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\n\xFF\xD8"}, 200, false, "\xFF\xD8"},
        {{"HTTP/1.1 ", "401 Unauthorized\r\n", "\r", "\n"}, 401, false, ""},
        {{"HTTP/1.0 401 Authorization Required\r\n\r\n"}, 401, false, ""},
        {{"HTTP/1.0 401 Unauthorized\r\n\r\n"}, 401, false, ""},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n9\r\n"}, 200, true, "9\r\n"},
        {{"garbage\r\n\r\n"}, 0, false, ""},
    };
    for (const auto& c : cases) {
        std::string buf, rest;
        TMjpegHead h;
        int r = 0;
        // Only the answer of the last call is checked; the head may be complete only after the
        // final piece.
        for (const auto& p : c.pieces) r = ParseMjpegHead(buf, p.data(), p.size(), h, rest);
        // A head that is complete but unreadable ("garbage") still answers 1, with status 0.
        ASSERT_EQ(r, 1) << c.pieces[0];
        EXPECT_EQ(h.Status, c.status) << c.pieces[0];
        EXPECT_EQ(h.Chunked, c.chunked) << c.pieces[0];
        // rest holds the bytes after the blank line exactly as received, including the raw
        // chunk-size line "9\r\n".
        EXPECT_EQ(rest, c.rest) << c.pieces[0];
    }
    std::string buf, rest;
    TMjpegHead h;
    const std::string big(kMjpegHeadLimit + 10, 'a');
    // A head longer than kMjpegHeadLimit with no end answers -1.
    EXPECT_EQ(ParseMjpegHead(buf, big.data(), big.size(), h, rest), -1);
}

TEST(MjpegHead, VendorWords) {
    // The value after "vid=" must be one of the words. A server line with no vid fails against a
    // list, and an empty list accepts any line.
    EXPECT_TRUE(MjpegVendorMatches("Server: x vid=acme\r\n", {"acme", "other"}));
    EXPECT_FALSE(MjpegVendorMatches("Server: x vid=evil\r\n", {"acme"}));
    EXPECT_FALSE(MjpegVendorMatches("Server: x\r\n", {"acme"}));
    EXPECT_TRUE(MjpegVendorMatches("Server: x\r\n", {}));
}

// Feed returns the alarms counted in this read. A value of all ones counts none, while any other
// value such as "xx010000" counts one. A field only counts once its line ends, even when "alarm="
// is split across reads.
TEST(MjpegAlarm, OnlyCompleteFieldsWithAnotherValueCount) {
    struct Case {
        std::vector<std::string> pieces;
        int alarms;
    };
    const std::vector<Case> cases = {
        {{"x\r\nalarm=xx111111\r\n"}, 0},
        {{"x\r\nalarm=xx000000\r\n"}, 1},
        {{"head\r\nalarm="}, 0},                           // cut off: no false alarm
        {{"head\r\nalarm=", "xx111111\r\n"}, 0},
        {{"head\r\nalarm=", "xx010000\r\n"}, 1},
        {{"head\r\nala", "rm=xx000000\r\n"}, 1},
    };
    for (const auto& c : cases) {
        TAlarmFieldScanner s;
        int n = 0;
        for (const auto& p : c.pieces) n += s.Feed(p.data(), p.size());
        EXPECT_EQ(n, c.alarms) << c.pieces[0];
    }
}

TEST(MjpegRequest, LoginIsEncodedAndOnOneLine) {
    // The placeholders are replaced by percent-encoded values: "a b" becomes a%20b and "p&q"
    // becomes p%26q.
    EXPECT_EQ(TVideoThread_Vilar::BuildRequest("/videostream.cgi?user=$USERNAME$&pwd=$USERPWD$", "a b", "p&q"),
              "GET /videostream.cgi?user=a%20b&pwd=p%26q HTTP/1.1\r\nConnection: Keep-Alive\r\nHost:\r\n"
              "Authorization: Basic YSBiOnAmcQ===\r\n\r\n");
    // A long login still gives one Authorization line.
    const std::string r = TVideoThread_Vilar::BuildRequest("v", std::string(40, 'u'), std::string(40, 'p'));
    // With an 80-byte login, the only blank line is the one at the very end, so the Authorization
    // value stays on one line.
    EXPECT_EQ(r.find("\r\n\r\n"), r.size() - 4);
    // A line break in the user name must not start a header line of its own.
    EXPECT_EQ(TVideoThread_Vilar::BuildRequest("v?x=$USERNAME$", "a\r\nX-Injected: 1", "p").find("\r\nX-Injected"),
              std::string::npos);
    // A line break in the path template makes BuildRequest return an empty request.
    EXPECT_EQ(TVideoThread_Vilar::BuildRequest("v\r\nX: y", "a", "p"), "");
}

TEST(MjpegFormat, StreamFormatFromACutPicture) {
    const std::string jpeg = [] {
        // A 64 by 48 picture of one grey value is encoded as JPEG to feed the cutter.
        std::vector<uint8_t> bgr(64 * 48 * 3, 128), out;
        EXPECT_TRUE(kv::EncodeJpeg(bgr.data(), 64, 48, 64 * 3, true, out));
        return std::string(out.begin(), out.end());
    }();
    std::vector<uint8_t> stream;
    TJpegCutter c;
    // The part header's Content-Length of 9 does not match the picture; the cutter finds the
    // picture by its markers anyway.
    const std::string wire = "--B\r\nContent-Length: 9\r\n\r\n" + jpeg + "\r\n";
    c.Feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
           [&](const uint8_t* d, size_t l) { stream.assign(d, d + l); });
    kv::BitmapInfoHeader f{};
    ASSERT_TRUE(ReadJpegStreamFormat(stream, f));
    EXPECT_EQ(f.biWidth, 64);
    EXPECT_EQ(f.biHeight, 48);
    EXPECT_EQ(f.biBitCount, 24);
    EXPECT_FALSE(ReadJpegStreamFormat({}, f));
    // Without its first two bytes (the start marker) the stream's format cannot be read, and
    // neither can an empty stream.
    EXPECT_FALSE(ReadJpegStreamFormat(std::vector<uint8_t>(stream.begin() + 2, stream.end()), f));
}
