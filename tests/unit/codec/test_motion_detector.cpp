/*
 * Drives the motion detector's C handle API. Each test makes a handle, connects an RGB24 format,
 * installs level and alert callbacks, then feeds bottom-up BGR pictures with timestamps in 100 ns
 * units, where 400000 is 40 ms. A level is reported for each sample, and in detect state 2 an
 * alert fires when ten times the level exceeds the threshold, at most once per second of picture
 * time. The tests also cover area masks read from BMP files, freed handles, freeing from inside a
 * callback, and teardown while another thread is feeding samples.
 */
#include "codec/motion_detector.h"

#include "media_gen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// 160 pixels give 480-byte rows, already a multiple of four, so rows carry no padding.
constexpr int W = 160, H = 96;

struct Seen {
    // The counters are atomic because callbacks may run on the feeding thread while the test reads
    // them.
    std::atomic<int> levels{0}, alerts{0};
    double lastLevel = -1;
};

int32_t OnLevel(double level, void* user)
{
    auto* s = static_cast<Seen*>(user);
    s->lastLevel = level;
    ++s->levels;
    return 0;
}

int32_t OnAlert(double, int32_t, int32_t, int32_t, void* user)
{
    ++static_cast<Seen*>(user)->alerts;
    return 0;
}

// Only width, height and image size are set; the other header fields keep their defaults.
kv::BitmapInfoHeader Fmt(int w = W, int h = H)
{
    kv::BitmapInfoHeader bi;
    bi.biWidth = w;
    bi.biHeight = h;
    bi.biSizeImage = uint32_t(kv::DibImageSize(w, h));
    return bi;
}

// Grey picture; the columns [x0, x1) are white.
std::vector<uint8_t> Frame(int x0, int x1, int w = W, int h = H)
{
    // Background bytes are 80 and the white columns 240, so a changed pixel differs by 160 in each
    // colour byte.
    std::vector<uint8_t> p(kv::DibImageSize(w, h), 80);
    for (int y = 0; y < h; ++y)
        for (int x = x0; x < x1; ++x) std::memset(&p[size_t(y) * kv::DibStride(w) + size_t(x) * 3], 240, 3);
    return p;
}

// A 24-bit BMP whose left half (black) is the area.
void WriteMask(const std::string& path, int w, int h)
{
    const size_t stride = kv::DibStride(w);
    // The 54-byte header is the 14-byte file header plus the 40-byte info header; zero fill leaves
    // the left half black.
    std::vector<uint8_t> f(54 + stride * size_t(h), 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
    f[0] = 'B';
    f[1] = 'M';
    // Standard BMP offsets: 2 holds the file size, 10 the pixel data offset, 14 the info header
    // size, 18 and 22 the width and height, 26 the planes and 28 the bits per pixel.
    put32(2, uint32_t(f.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(w));
    put32(22, uint32_t(h));
    f[26] = 1;
    f[28] = 24;
    for (int y = 0; y < h; ++y)
        for (int x = w / 2; x < w; ++x) std::memset(&f[54 + size_t(y) * stride + size_t(x) * 3], 255, 3);
    kvtest::WriteFile(path, f);
}

// The handle is created when the member is initialised and released in the destructor, so each
// test case gets a fresh detector.
struct Detector {
    dn_handle h = dn_Init();
    Seen seen;
    Detector()
    {
        kv::BitmapInfoHeader bi = Fmt();
        dn_OnConnected(h, &bi, DN_MEDIASUBTYPE_RGB24);
        dn_SetOnGetThresholdCallBack(h, OnLevel, &seen);
        dn_SetOnAlertCallBack(h, OnAlert, &seen);
    }
    ~Detector() { dn_UnInit(h); }
    void Feed(const std::vector<uint8_t>& p, int64_t t)
    {
        kv::BitmapInfoHeader bi = Fmt();
        dn_OnSample(h, p.data(), &bi, t, nullptr);
    }
};

}  // namespace

TEST(MotionDetector, HandlesAreDistinctAndFreedOnesIgnored)
{
    // Two live handles must differ, and a valid handle is positive.
    const dn_handle a = dn_Init(), b = dn_Init();
    EXPECT_NE(a, b);
    EXPECT_GT(a, 0);
    dn_UnInit(a);
    Seen seen;
    dn_SetOnGetThresholdCallBack(a, OnLevel, &seen);
    const auto p = Frame(0, 0);
    kv::BitmapInfoHeader bi = Fmt();
    // After UnInit the handle ignores samples and callback changes, and SetDetectState reports -1.
    dn_OnSample(a, p.data(), &bi, 0, nullptr);
    EXPECT_EQ(seen.levels, 0);
    EXPECT_EQ(dn_SetDetectState(a, 2), -1);
    dn_UnInit(a);   // twice: nothing
    dn_UnInit(b);
}

TEST(MotionDetector, ThresholdDecidesTheAlert)
{
    struct Case { int threshold; int state; bool alert; } cases[] = {
        {400, 2, true},    // half the picture changes: level 50, x 10 = 500 > 400
        {600, 2, false},
        {400, 0, false},   // idle: levels only
    };
    for (auto& c : cases) {
        Detector d;
        dn_SetThreshold(d.h, c.threshold);
        dn_SetDetectState(d.h, c.state);
        // The first picture sets the reference; the second, 40 ms later, turns half the columns
        // white, giving a level of about 50.
        d.Feed(Frame(0, 0), 0);
        d.Feed(Frame(0, W / 2), 400000);
        EXPECT_EQ(d.seen.levels, 2) << c.threshold;
        EXPECT_NEAR(d.seen.lastLevel, 50.0, 1.0) << c.threshold;
        EXPECT_EQ(d.seen.alerts, c.alert ? 1 : 0) << c.threshold << " " << c.state;
    }
}

// Freeing the detector from inside its level callback: the alert of that picture never comes.
TEST(MotionDetector, UnInitInsideTheLevelCallbackEndsTheCallbacks)
{
    struct Freeing {
        dn_handle h = dn_Init();
        std::atomic<int> levels{0}, alerts{0};
    } f;
    kv::BitmapInfoHeader bi = Fmt();
    dn_OnConnected(f.h, &bi, DN_MEDIASUBTYPE_RGB24);
    dn_SetThreshold(f.h, 100);
    dn_SetDetectState(f.h, 2);
    dn_SetOnAlertCallBack(
        f.h,
        [](double, int32_t, int32_t, int32_t, void* u) -> int32_t {
            ++static_cast<Freeing*>(u)->alerts;
            return 0;
        },
        &f);
    const auto still = Frame(0, 0), moved = Frame(0, W / 2);
    dn_OnSample(f.h, still.data(), &bi, 0, nullptr);
    // The freeing callback is installed only after the still picture, so the first sample cannot
    // free the handle.
    dn_SetOnGetThresholdCallBack(
        f.h,
        [](double, void* u) -> int32_t {
            auto* self = static_cast<Freeing*>(u);
            ++self->levels;
            // The handle is freed partway through the sample whose change would otherwise raise an
            // alert.
            dn_UnInit(self->h);
            return 0;
        },
        &f);
    dn_OnSample(f.h, moved.data(), &bi, 400000, nullptr);   // a change above the threshold
    EXPECT_EQ(f.levels, 1);
    EXPECT_EQ(f.alerts, 0) << "no callback after dn_UnInit";
}

TEST(MotionDetector, AlertsAreHeldOffForASecondOfPictureTime)
{
    Detector d;
    dn_SetThreshold(d.h, 100);
    dn_SetDetectState(d.h, 2);
    d.Feed(Frame(0, 0), 0);
    // Every picture changes at least half the area, so every level clears the threshold of 100.
    // Pictures run from 40 to 1200 ms; after the alert at 40 ms the next is allowed at 1040 ms,
    // exactly one second later, and the following one would need 2040 ms.
    for (int i = 1; i <= 30; ++i) d.Feed(Frame(i % 2 ? 0 : W / 2, i % 2 ? W / 2 : W), int64_t(i) * 400000);   // 40 ms
    EXPECT_EQ(d.seen.alerts, 2);   // at 40 ms and at 1040 ms
}

TEST(MotionDetector, MaskLimitsTheArea)
{
    kvtest::TempDir dir;
    const std::string mask = dir.File("aviarea.bmp");
    // The mask is half the picture's size in each direction, and its black left half marks the
    // watched area.
    WriteMask(mask, W / 2, H / 2);   // scaled up to the picture
    for (int apply = 0; apply <= 1; ++apply) {
        Detector d;
        dn_SetAreaFile(d.h, mask.c_str());
        dn_SetAreaApply(d.h, apply);
        d.Feed(Frame(0, 0), 0);
        d.Feed(Frame(W / 2, W), 400000);   // motion only in the white (outside) half
        if (apply) {
            EXPECT_EQ(d.seen.lastLevel, 0.0);
        } else {
            EXPECT_GT(d.seen.lastLevel, 40.0);
        }
    }
    // Rows: a mask whose top half is the area, on a bottom-up picture with motion at the top.
    {
        const size_t stride = kv::DibStride(W);
        // Filling with 255 makes everything outside the area until the loop below blackens rows.
        std::vector<uint8_t> f(54 + stride * H, 255);
        std::memcpy(f.data(), "BM", 2);
        uint32_t v = 54;
        std::memcpy(&f[10], &v, 4);
        v = 40; std::memcpy(&f[14], &v, 4);
        v = W;  std::memcpy(&f[18], &v, 4);
        v = H;  std::memcpy(&f[22], &v, 4);
        f[26] = 1; f[27] = 0; f[28] = 24; f[29] = 0;
        // Bytes 30 to 33 hold the compression field, zero for plain RGB.
        std::memset(&f[30], 0, 4);
        // With a positive height the file stores rows bottom-up, so rows H / 2 and above are the
        // top of the image.
        for (int y = H / 2; y < H; ++y) std::memset(&f[54 + size_t(y) * stride], 0, size_t(W) * 3);   // top rows
        kvtest::WriteFile(mask, f);
        Detector d;
        dn_SetAreaFile(d.h, mask.c_str());
        dn_SetAreaApply(d.h, 1);
        auto still = Frame(0, 0), top = Frame(0, 0);
        for (int y = H / 2; y < H; ++y) std::memset(&top[size_t(y) * stride], 240, size_t(W) * 3);   // top of a bottom-up picture
        d.Feed(still, 0);
        d.Feed(top, 400000);
        // The whole watched area changed, so the level is close to 100: the level is a share of
        // the area, not of the picture.
        EXPECT_NEAR(d.seen.lastLevel, 100.0, 1.0);
    }
    // A missing or broken file means the whole picture.
    Detector d;
    // The file does not exist, so the change in the right half still counts.
    dn_SetAreaFile(d.h, dir.File("none.bmp").c_str());
    dn_SetAreaApply(d.h, 1);
    d.Feed(Frame(0, 0), 0);
    d.Feed(Frame(W / 2, W), 400000);
    EXPECT_GT(d.seen.lastLevel, 40.0);
}

TEST(MotionDetector, UnInitWaitsForASampleInFlight)
{
    for (int round = 0; round < 20; ++round) {
        const dn_handle h = dn_Init();
        std::atomic<bool> freed{false}, late{false}, stop{false};
        struct Ctx { std::atomic<bool>* freed; std::atomic<bool>* late; } ctx{&freed, &late};
        dn_SetOnGetThresholdCallBack(h, [](double, void* u) -> int32_t {
            auto* c = static_cast<Ctx*>(u);
            // A callback that sees freed already set ran after UnInit had returned.
            if (c->freed->load()) c->late->store(true);
            return 0;
        }, &ctx);
        std::thread feeder([&] {
            const auto p = Frame(0, W / 3);
            kv::BitmapInfoHeader bi = Fmt();
            while (!stop) dn_OnSample(h, p.data(), &bi, 0, nullptr);
        });
        // Yielding gives the feeder a chance to be mid-sample when UnInit is called.
        std::this_thread::yield();
        dn_UnInit(h);
        // freed is set only after UnInit returns, so it is true only for callbacks that ran after
        // teardown.
        freed = true;
        stop = true;
        feeder.join();
        EXPECT_FALSE(late.load()) << round;
    }
}

TEST(MotionDetector, RefusesOtherSubtypesAndBadFormats)
{
    Detector d;
    dn_guid other = DN_MEDIASUBTYPE_RGB24;
    // Flipping one bit of Data1 makes a subtype that is not RGB24, so the connection is ignored.
    other.Data1 ^= 1;
    kv::BitmapInfoHeader bi = Fmt();
    dn_OnConnected(d.h, &bi, other);   // ignored
    // The width no longer matches the picture buffer, and the next call passes no data; neither
    // sample may produce a level.
    bi.biWidth = 100000;
    const auto p = Frame(0, 0);
    dn_OnSample(d.h, p.data(), &bi, 0, nullptr);
    dn_OnSample(d.h, nullptr, &bi, 0, nullptr);
    EXPECT_EQ(d.seen.levels, 0);
}
