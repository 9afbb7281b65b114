/*
 * Builds a textured landscape once per picture size and renders numbered frames from it into 4:2:0
 * planes. The constructor fills a luma texture larger than the picture by kMargin on every side,
 * plus a half-size chroma texture, from value noise. Draw copies a window whose offset follows the
 * frame index, adds grain, then paints four moving discs. A frame depends only on its index, so
 * frames can be drawn in any order and a loop repeats exactly. The picture-kind name parser and
 * the bit-rate rule live here too.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace camsim {

namespace {

// Draw's offsets stay inside this margin: ox ranges from 18 to 172 and oy from 48 to 144, so the
// copied window never leaves the texture.
constexpr int kMargin = 96;   // pan range of the texture beyond the picture, each way

// Mixes a lattice point and a seed into 32 bits; equal inputs always give equal output, which is
// what makes every texture repeatable.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u ^ seed * 0xCB1AB31Fu;
    h ^= h >> 13;
    h *= 0x5BD1E995u;
    h ^= h >> 15;
    return h;
}

// Value noise: random values on a lattice of `cell` pixels, smoothly interpolated; 0..255.
int Noise(int x, int y, int cell, uint32_t seed) {
    // Arguments must be non-negative, or / and % would give negative fractions. Example: cell 32,
    // x 40 gives gx 1 and fx 64, so sx = 64*64*640/65536 = 40.
    const int gx = x / cell, gy = y / cell;
    const int fx = (x % cell) * 256 / cell, fy = (y % cell) * 256 / cell;
    // Smoothstep weights in 1/256.
    const int sx = fx * fx * (768 - 2 * fx) / 65536, sy = fy * fy * (768 - 2 * fy) / 65536;
    const int a = Hash(gx, gy, seed) & 255, b = Hash(gx + 1, gy, seed) & 255;
    const int c = Hash(gx, gy + 1, seed) & 255, d = Hash(gx + 1, gy + 1, seed) & 255;
    // Fixed-point bilinear mix: rows are scaled by 256, the blend by 65536, and >> 16 brings the
    // result back to 0..255.
    const int top = a * 256 + (b - a) * sx, bottom = c * 256 + (d - c) * sx;
    return (top * 256 + (bottom - top) * sy) >> 16;
}

// Several octaves: broad shapes with finer and finer detail, like foliage, ground and walls.
int Fractal(int x, int y, uint32_t seed) {
    // The octave weights 8, 4, 3, 2 and 1 add up to 18, so dividing by 18 keeps the sum within
    // 0..255.
    const int v = Noise(x, y, 96, seed) * 8 + Noise(x, y, 32, seed + 1) * 4 + Noise(x, y, 11, seed + 2) * 3 +
                  Noise(x, y, 4, seed + 3) * 2 + Noise(x, y, 2, seed + 4);
    return v / 18;
}

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

PictureKind PictureKindOf(const char* name) {
    // A null name gives the scene.
    return name && std::strcmp(name, "bars") == 0 ? PictureKind::Bars : PictureKind::Scene;
}

int64_t SceneBitRate(int width, int height) {
    // Example: 640 x 360 is a quarter of 1280 x 720, so 750000; 320 x 180 would give 187500, which
    // is raised to 250000.
    const double area = static_cast<double>(width) * height / (1280.0 * 720.0);
    return std::max<int64_t>(250000, static_cast<int64_t>(3000000.0 * area));
}

// Texture sides are rounded up to even so the chroma halves are exact: a 352 x 288 picture gives a
// 544 x 480 texture.
Scene::Scene(int width, int height)
    : w_(width), h_(height), tw_((width + 2 * kMargin + 1) & ~1), th_((height + 2 * kMargin + 1) & ~1) {
    luma_.resize(static_cast<size_t>(tw_) * th_);
    for (int y = 0; y < th_; ++y)
        for (int x = 0; x < tw_; ++x) {
            // Contrast stretched around the middle, a lighter "sky" towards the top.
            int v = (Fractal(x, y, 7) - 128) * 2 + 128 + (th_ / 2 - y) * 40 / th_;
            luma_[static_cast<size_t>(y) * tw_ + x] = Clamp(v);
        }
    const int cw = tw_ / 2, ch = th_ / 2;
    cb_.resize(static_cast<size_t>(cw) * ch);
    cr_.resize(static_cast<size_t>(cw) * ch);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            // Greens and browns below, a bluish sky above.
            const int n = Noise(x, y, 40, 21) - 128, m = Noise(x, y, 13, 22) - 128;
            // The sky tint covers the top third of chroma rows, falling from 60 to 0; max(1, …)
            // avoids dividing by zero on tiny pictures.
            const int sky = std::max(0, ch / 3 - y) * 60 / std::max(1, ch / 3);
            cb_[static_cast<size_t>(y) * cw + x] = Clamp(112 + n / 4 + m / 8 + sky);
            cr_[static_cast<size_t>(y) * cw + x] = Clamp(124 + n / 5 - m / 6 - sky / 2);
        }
}

void Scene::Draw(int index, uint8_t* y, int yStride, uint8_t* u, uint8_t* v, int cStride) const {
    // The camera drifts slowly along an ellipse (even offsets keep chroma aligned).
    const double t = index / 25.0;
    const int ox = kMargin + (static_cast<int>(std::lround(kMargin * 0.8 * std::sin(t * 0.9))) & ~1);
    const int oy = kMargin + (static_cast<int>(std::lround(kMargin * 0.5 * std::cos(t * 0.7))) & ~1);
    // Grain is seeded from the index, so a frame always gets the same grain; (grain >> 24) & 7
    // minus 3 adds -3..+4 per pixel.
    uint32_t grain = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
    for (int r = 0; r < h_; ++r) {
        const uint8_t* src = &luma_[static_cast<size_t>(r + oy) * tw_ + ox];
        uint8_t* dst = y + static_cast<size_t>(r) * yStride;
        for (int x = 0; x < w_; ++x) {
            grain = grain * 1664525u + 1013904223u;
            dst[x] = Clamp(src[x] + static_cast<int>((grain >> 24) & 7) - 3);
        }
    }
    // cw and ch round up for odd sizes; ox / 2 and oy / 2 are exact because both offsets are even.
    const int cw = (w_ + 1) / 2, ch = (h_ + 1) / 2, tcw = tw_ / 2;
    for (int r = 0; r < ch; ++r) {
        std::memcpy(u + static_cast<size_t>(r) * cStride, &cb_[static_cast<size_t>(r + oy / 2) * tcw + ox / 2], cw);
        std::memcpy(v + static_cast<size_t>(r) * cStride, &cr_[static_cast<size_t>(r + oy / 2) * tcw + ox / 2], cw);
    }
    // Objects crossing the view: textured discs at their own speeds, with their own colours.
    const int objects = 4;
    for (int i = 0; i < objects; ++i) {
        // Later discs are smaller: at height 288 the radii are 48, 36, 28 and 24.
        const int radius = std::max(6, h_ / (6 + 2 * i));
        const int span = w_ + 2 * radius;
        // Disc i moves (3 + 2i) * w_ / 640 pixels per frame and wraps over w_ + 2 * radius, so it
        // fully enters and leaves; i * span / 4 staggers the discs.
        const int cx = (index * (3 + 2 * i) * w_ / 640 + i * span / objects) % span - radius;
        const int cy = h_ * (2 + i) / (objects + 3) + static_cast<int>(radius / 3 * std::sin(t * (1.3 + i)));
        // Clips the disc's bounding box to the picture; a disc that is off-screen leaves an empty
        // range.
        const int y0 = std::max(0, cy - radius), y1 = std::min(h_ - 1, cy + radius);
        const int x0 = std::max(0, cx - radius), x1 = std::min(w_ - 1, cx + radius);
        for (int py = y0; py <= y1; ++py)
            for (int px = x0; px <= x1; ++px) {
                const int dx = px - cx, dy = py - cy;
                if (dx * dx + dy * dy > radius * radius) continue;
                // Adding 4096 keeps Noise's arguments positive; texture is taken relative to the
                // centre, so it travels with the disc.
                const int tex = Noise(px - cx + 4096, py - cy + 4096, 5, 40 + i) - 128;
                y[static_cast<size_t>(py) * yStride + px] = Clamp(60 + 40 * i + tex / 2);
                // Chroma is written only at even coordinates, once per 2 x 2 block.
                if (!(px & 1) && !(py & 1)) {
                    u[static_cast<size_t>(py / 2) * cStride + px / 2] = Clamp(90 + 40 * i);
                    v[static_cast<size_t>(py / 2) * cStride + px / 2] = Clamp(200 - 35 * i);
                }
            }
    }
}

}  // namespace camsim
