/*
 * Computes a motion level per picture for each detector handle and raises alerts. A global table
 * of shared detectors, guarded by gTable, maps handles to their state. The setters change a
 * detector under its own mutex, while dn_OnSample measures block brightness against a learned
 * background under that mutex and then calls the level and alert callbacks outside it. An
 * in-flight count kept under gTable lets dn_UnInit wait until no other thread is inside a sample
 * for that detector. A mask bitmap decides which blocks count, and the per-block area is rebuilt
 * lazily on the next sample whenever geometry or mask settings change.
 */
#include "motion_detector.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// The subtype dn_OnConnected compares byte for byte; any other subtype leaves the detector's
// learned state untouched.
extern "C" const dn_guid DN_MEDIASUBTYPE_RGB24 = {
    0xe436eb7d, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};

namespace {

// Side of the square blocks; sizes that are no multiple of it get partial blocks at the right and
// bottom, e.g. width 100 gives 7 columns, the last 4 pixels wide.
constexpr int kBlock = 16;
constexpr double kNoiseFloor = 12.0;      // mean-brightness change a block must pass
// With a background of 100 and a block mean of 120, one picture moves the background to 101.
constexpr double kLearnRate = 0.05;       // background follows slow changes (light, clouds)
constexpr int64_t kAlertHoldOff = 10'000'000;   // 1 s in 100-ns units

// The mask as visual rows from the top: true where the pixel belongs to the area (dark).
struct Mask {
    int w = 0, h = 0;
    std::vector<uint8_t> area;
    // Callers keep x below w and yFromTop below h; ComputeArea's scaling stays in that range.
    bool InArea(int x, int yFromTop) const { return area[size_t(yFromTop) * size_t(w) + size_t(x)] != 0; }
};

// Reads an uncompressed 24- or 32-bit BMP into one area flag per pixel; answers false, with mask
// untouched, for a missing file, no BMP signature, nonzero compression, another bit depth, an
// invalid size or pixel data shorter than rows x stride.
bool LoadMask(const std::string& path, Mask& mask)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (64u << 20)) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    if (data.size() < 54 || data[0] != 'B' || data[1] != 'M') return false;
    auto le32 = [&](size_t at) { uint32_t v; std::memcpy(&v, &data[at], 4); return v; };
    auto le16 = [&](size_t at) { uint16_t v; std::memcpy(&v, &data[at], 2); return v; };
    // Header fields at their fixed BMP offsets: pixel data offset, width, height and bits per
    // pixel; compression at 30 must be 0.
    const uint32_t bitsOff = le32(10);
    const int32_t w = int32_t(le32(18)), h = int32_t(le32(22));
    const int bpp = le16(28);
    if (le32(30) != 0 || (bpp != 24 && bpp != 32) || !kv::ValidPictureSize(w, h)) return false;
    const int rows = std::abs(h);
    // Rows are padded to 4 bytes: width 10 at 24 bits gives 30 bytes, rounded up to 32.
    const size_t stride = (size_t(w) * size_t(bpp / 8) + 3) & ~size_t(3);
    // Checked as a subtraction from the data size so a large offset cannot wrap the sum.
    if (bitsOff > data.size() || stride * size_t(rows) > data.size() - bitsOff) return false;
    mask.w = w;
    mask.h = rows;
    mask.area.assign(size_t(w) * size_t(rows), 0);
    for (int r = 0; r < rows; ++r) {
        const uint8_t* row = &data[bitsOff + size_t(r) * stride];
        // A positive height stores rows bottom-up, so file row 0 is the last visual row.
        const int top = h > 0 ? rows - 1 - r : r;
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = row + size_t(x) * size_t(bpp / 8);
            // Integer luma with weights 29, 150, 77 for blue, green, red summing to 256: white
            // gives 255, and a pixel below 128 counts as area.
            const int lum = (p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8;
            mask.area[size_t(top) * size_t(w) + size_t(x)] = lum < 128;
        }
    }
    return true;
}

// One handle's state; everything is guarded by m except inflight, which belongs to gTable, and
// freed, which the sample thread reads without a lock.
struct Detector {
    std::mutex m;
    std::condition_variable idle;
    int inflight = 0;                     // under the table lock
    std::atomic<bool> freed{false};       // dn_UnInit ran: no callback follows
    // Compared with level x 10, so 180 needs more than 18 percent of area blocks changed.
    int threshold = 180;
    // 2 means detect; only then can an alert be raised.
    int state = 0;
    dn_alert_proc alert = nullptr;
    void* alertUser = nullptr;
    dn_level_proc level = nullptr;
    void* levelUser = nullptr;
    bool apply = false;
    bool haveMask = false;
    Mask mask;
    // Per picture geometry
    int w = 0, h = 0, bw = 0, bh = 0;
    bool bottomUp = true;
    // One mean per block in memory row order; empty until the first picture of a geometry, which
    // is taken as the background as it is.
    std::vector<double> background;
    std::vector<uint8_t> inArea;          // per block
    bool areaDirty = true;
    // With lastAlert, keeps the hold-off; cleared on leaving detect state and on a new connection,
    // so the first alert after them is not held off.
    bool haveAlerted = false;
    int64_t lastAlert = 0;
};

// Guards the handle table and every detector's inflight; gIdle is signalled whenever inflight
// drops.
std::mutex gTable;
std::condition_variable gIdle;
std::vector<std::shared_ptr<Detector>> gDetectors;   // handle = index + 1
// Lets dn_UnInit recognise a call from this detector's own callback, which must not wait for
// itself.
thread_local Detector* tCurrent = nullptr;            // the detector whose callback runs here

// Answers a shared reference, so the detector outlives a concurrent dn_UnInit until the caller
// drops it; null for a handle out of range or already freed.
std::shared_ptr<Detector> Find(dn_handle h)
{
    std::lock_guard<std::mutex> lock(gTable);
    if (h <= 0 || size_t(h) > gDetectors.size()) return nullptr;
    return gDetectors[size_t(h) - 1];
}

// One flag per block: all 1 unless a mask is loaded and applied, then the mask pixel under each
// block's centre, scaled to the mask. For a 640 x 480 bottom-up picture and a 320 x 240 mask,
// block (3, 0) has centre (56, 8), visual row 471, mask pixel (28, 235).
void ComputeArea(Detector& d)
{
    d.inArea.assign(size_t(d.bw) * size_t(d.bh), 1);
    if (d.apply && d.haveMask) {
        for (int by = 0; by < d.bh; ++by)
            for (int bx = 0; bx < d.bw; ++bx) {
                // The centre is clamped into the picture for partial edge blocks.
                const int cx = std::min(d.w - 1, bx * kBlock + kBlock / 2);
                const int cy = std::min(d.h - 1, by * kBlock + kBlock / 2);   // memory row
                const int top = d.bottomUp ? d.h - 1 - cy : cy;
                const int mx = int(int64_t(cx) * d.mask.w / d.w);
                const int my = int(int64_t(top) * d.mask.h / d.h);
                d.inArea[size_t(by) * size_t(d.bw) + size_t(bx)] = d.mask.InArea(mx, my);
            }
    }
    d.areaDirty = false;
}

}  // namespace

extern "C" {

// Reuses the first freed slot before growing the table; answers 0, which is never a valid handle,
// once 100000 detectors exist.
dn_handle dn_Init(void)
{
    std::lock_guard<std::mutex> lock(gTable);
    for (size_t i = 0; i < gDetectors.size(); ++i)
        if (!gDetectors[i]) {
            gDetectors[i] = std::make_shared<Detector>();
            return dn_handle(i + 1);
        }
    if (gDetectors.size() >= 100000) return 0;
    gDetectors.push_back(std::make_shared<Detector>());
    return dn_handle(gDetectors.size());
}

// Empties the slot first so no later sample or setter finds the detector, then marks it freed so a
// level callback running now skips the alert.
void dn_UnInit(dn_handle h)
{
    std::shared_ptr<Detector> d;
    std::unique_lock<std::mutex> lock(gTable);
    if (h <= 0 || size_t(h) > gDetectors.size() || !gDetectors[size_t(h) - 1]) return;
    d = std::move(gDetectors[size_t(h) - 1]);
    gDetectors[size_t(h) - 1].reset();
    d->freed = true;
    // A sample in flight on another thread finishes first; called from inside this detector's
    // own callback the detector simply goes when that sample ends.
    if (tCurrent == d.get()) return;
    // inflight only changes under gTable, so this wait sees every decrement; the detector goes
    // when the last shared reference, here or in the sample, is dropped.
    gIdle.wait(lock, [&] { return d->inflight == 0; });
}

void dn_SetOpitimizeMode(dn_handle, int32_t) {}

// Zero width and height force the next sample to rebuild geometry, area and background.
void dn_OnConnected(dn_handle h, const kv::BitmapInfoHeader* fmt, dn_guid subtype)
{
    auto d = Find(h);
    if (!d || !fmt) return;
    if (std::memcmp(&subtype, &DN_MEDIASUBTYPE_RGB24, sizeof subtype) != 0) return;
    std::lock_guard<std::mutex> lock(d->m);
    d->background.clear();   // a new format starts learning again
    d->w = d->h = 0;
    d->haveAlerted = false;
}

// Rows are read in memory order, every second row and column, averaged per block and compared with
// the background; the first picture of a geometry only seeds the background and gives level 0.
void dn_OnSample(dn_handle h, const uint8_t* bits, const kv::BitmapInfoHeader* fmt, int64_t time100ns, void* user)
{
    (void)user;
    if (!bits || !fmt || fmt->biBitCount != 24 || !kv::ValidPictureSize(fmt->biWidth, fmt->biHeight)) return;
    std::shared_ptr<Detector> d;
    {
        std::lock_guard<std::mutex> lock(gTable);
        if (h <= 0 || size_t(h) > gDetectors.size() || !gDetectors[size_t(h) - 1]) return;
        d = gDetectors[size_t(h) - 1];
        // Counted in the same locked step as the lookup, so a dn_UnInit that empties the slot
        // afterwards still waits for this sample.
        ++d->inflight;
    }
    double level = 0;
    bool raise = false;
    dn_level_proc levelProc = nullptr;
    dn_alert_proc alertProc = nullptr;
    void *levelUser = nullptr, *alertUser = nullptr;
    {
        std::lock_guard<std::mutex> lock(d->m);
        const int w = fmt->biWidth, ht = std::abs(fmt->biHeight);
        const bool bottomUp = fmt->biHeight > 0;
        if (w != d->w || ht != d->h || bottomUp != d->bottomUp) {
            d->w = w;
            d->h = ht;
            d->bottomUp = bottomUp;
            d->bw = (w + kBlock - 1) / kBlock;
            d->bh = (ht + kBlock - 1) / kBlock;
            d->background.clear();
            d->areaDirty = true;
        }
        if (d->areaDirty) ComputeArea(*d);
        const size_t stride = kv::DibStride(w);
        std::vector<double> cur(size_t(d->bw) * size_t(d->bh), 0.0);
        std::vector<int> cnt(cur.size(), 0);
        for (int y = 0; y < ht; y += 2) {
            const uint8_t* row = bits + size_t(y) * stride;
            const size_t rowBase = size_t(y / kBlock) * size_t(d->bw);
            for (int x = 0; x < w; x += 2) {
                const uint8_t* p = row + size_t(x) * 3;
                const size_t b = rowBase + size_t(x / kBlock);
                cur[b] += (p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8;
                ++cnt[b];
            }
        }
        // Every block starts on an even row and column, so each has at least one sample; the guard
        // only avoids a division by zero.
        for (size_t i = 0; i < cur.size(); ++i) cur[i] = cnt[i] ? cur[i] / cnt[i] : 0.0;
        if (d->background.size() != cur.size()) {
            d->background = cur;
        } else {
            int area = 0, changed = 0;
            for (size_t i = 0; i < cur.size(); ++i) {
                if (d->inArea[i]) {
                    ++area;
                    if (std::fabs(cur[i] - d->background[i]) > kNoiseFloor) ++changed;
                }
                // Every block learns, in or out of the area, so the background is current when the
                // mask changes.
                d->background[i] += (cur[i] - d->background[i]) * kLearnRate;
            }
            // e.g. 50 changed out of 200 area blocks gives 25; with no area block the level is 0.
            level = area ? 100.0 * changed / area : 0.0;
        }
        levelProc = d->level;
        levelUser = d->levelUser;
        // Alert when detecting and level x 10 is above the threshold, if no alert came yet, a
        // second of picture time passed, or time went backwards as after a seek. Level 25 against
        // 180: 250 > 180.
        if (d->state == 2 && level * 10 > d->threshold &&
            (!d->haveAlerted || time100ns - d->lastAlert >= kAlertHoldOff || time100ns < d->lastAlert)) {
            raise = d->alert != nullptr;
            alertProc = d->alert;
            alertUser = d->alertUser;
            // The hold-off starts even when no alert callback is set.
            d->haveAlerted = true;
            d->lastAlert = time100ns;
        }
    }
    // Callbacks run outside the detector's lock: they may call back into this interface.
    Detector* outer = tCurrent;
    // Saved and restored rather than cleared, so a callback that feeds another detector a sample
    // leaves this marker right.
    tCurrent = d.get();
    if (levelProc) levelProc(level, levelUser);
    // The level callback may have freed the detector: then nothing more is called.
    if (raise && alertProc && !d->freed) alertProc(level, 0, 0, 0, alertUser);
    tCurrent = outer;
    {
        // Decremented under gTable to pair with dn_UnInit's wait.
        std::lock_guard<std::mutex> lock(gTable);
        --d->inflight;
    }
    gIdle.notify_all();
}

void dn_SetThreshold(dn_handle h, int32_t threshold)
{
    if (auto d = Find(h)) {
        std::lock_guard<std::mutex> lock(d->m);
        d->threshold = threshold;
    }
}

// Answers the previous state, or -1 for an unknown handle; any state other than 2 clears
// haveAlerted.
int32_t dn_SetDetectState(dn_handle h, int32_t state)
{
    auto d = Find(h);
    if (!d) return -1;
    std::lock_guard<std::mutex> lock(d->m);
    const int old = d->state;
    d->state = state;
    if (state != 2) d->haveAlerted = false;
    return old;
}

void dn_SetOnAlertCallBack(dn_handle h, dn_alert_proc proc, void* user)
{
    if (auto d = Find(h)) {
        std::lock_guard<std::mutex> lock(d->m);
        d->alert = proc;
        d->alertUser = user;
    }
}

void dn_SetOnGetThresholdCallBack(dn_handle h, dn_level_proc proc, void* user)
{
    if (auto d = Find(h)) {
        std::lock_guard<std::mutex> lock(d->m);
        d->level = proc;
        d->levelUser = user;
    }
}

// Only marks the area stale; the next sample rebuilds it.
void dn_SetAreaApply(dn_handle h, int32_t apply)
{
    if (auto d = Find(h)) {
        std::lock_guard<std::mutex> lock(d->m);
        d->apply = apply != 0;
        d->areaDirty = true;
    }
}

// The file is read before taking the detector's lock; a null or empty path, or a file that fails
// to load, leaves no mask, so every block counts.
void dn_SetAreaFile(dn_handle h, const char* path)
{
    auto d = Find(h);
    if (!d) return;
    Mask mask;
    const bool ok = path && *path && LoadMask(path, mask);
    std::lock_guard<std::mutex> lock(d->m);
    d->haveMask = ok;
    d->mask = std::move(mask);
    d->areaDirty = true;
}

}  // extern "C"
