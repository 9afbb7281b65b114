/*
 * Builds one progressive frame from each pair of fields. Each field's luma goes into a ring of
 * four buffers, and a first field's chroma is kept. A second field then produces the frame: even
 * lines are the first field's lines, and odd lines are filled per pixel pair, either by averaging
 * F0 and F2 where that spot has stayed still, or by interpolating along edges between neighbouring
 * first-field lines. Init must succeed before AddField, and it resets the ring and every stillness
 * counter.
 */
#include "deinterlacer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

bool CDeinterlacer::Init(int Width, int FieldHeight)
{
    // The sizes are checked before anything is assigned, so a rejected call leaves any earlier
    // setup intact.
    if (Width < 128 || FieldHeight < 4) return false;
    width_ = Width;
    fieldHeight_ = FieldHeight;
    head_ = 0;
    const size_t luma = static_cast<size_t>(Width) * FieldHeight;
    // The history starts mid-grey, so the first frames compare against flat fields rather than
    // stale memory.
    for (auto& h : history_) h.assign(luma, 128);
    const size_t chroma = static_cast<size_t>(Width / 2) * (FieldHeight / 2);
    chromaU_.assign(chroma, 128);
    chromaV_.assign(chroma, 128);
    // There is one counter per pixel pair (Width / 2) for each field line; 0 means not yet still.
    still_.assign(static_cast<size_t>(Width / 2) * FieldHeight, 0);
    return true;
}

bool CDeinterlacer::AddField(const uint8_t* Y, int YStride, const uint8_t* U, const uint8_t* V, int UVStride,
                             bool Second, uint8_t* OutY, uint8_t* OutU, uint8_t* OutV)
{
    if (width_ == 0 || !Y || !U || !V) return false;
    const int w = width_, fh = fieldHeight_, cw = w / 2, ch = fh / 2;
    if (YStride < w || UVStride < cw) return false;

    // The new field becomes F0: it takes the buffer of the oldest one.
    head_ = (head_ + 3) % 4;
    // Moving the head back one step turns the old F0 into F1, F1 into F2 and F2 into F3, and
    // reuses the oldest buffer; for example, a head of 0 becomes 3.
    uint8_t* f0 = Field(0);
    for (int i = 0; i < fh; ++i) std::memcpy(f0 + static_cast<size_t>(i) * w, Y + static_cast<size_t>(i) * YStride, w);

    // A first field keeps only its chroma here; its luma stays in F0 and becomes F1 when the
    // second field arrives, and the output buffers are not touched.
    if (!Second) {
        for (int i = 0; i < ch; ++i) {
            std::memcpy(chromaU_.data() + static_cast<size_t>(i) * cw, U + static_cast<size_t>(i) * UVStride, cw);
            std::memcpy(chromaV_.data() + static_cast<size_t>(i) * cw, V + static_cast<size_t>(i) * UVStride, cw);
        }
        return false;
    }
    if (!OutY || !OutU || !OutV) return false;

    // Each stored chroma line is written twice, stretching ch lines to fh lines.
    for (int i = 0; i < ch; ++i) {
        for (int k = 0; k < 2; ++k) {
            std::memcpy(OutU + static_cast<size_t>(2 * i + k) * cw, chromaU_.data() + static_cast<size_t>(i) * cw, cw);
            std::memcpy(OutV + static_cast<size_t>(2 * i + k) * cw, chromaV_.data() + static_cast<size_t>(i) * cw, cw);
        }
    }

    const uint8_t* F0 = Field(0);
    const uint8_t* F1 = Field(1);
    const uint8_t* F2 = Field(2);
    const uint8_t* F3 = Field(3);
    auto line = [w](const uint8_t* f, int i) { return f + static_cast<size_t>(i) * w; };
    auto out = [w, OutY](int row) { return OutY + static_cast<size_t>(row) * w; };

    // The top and bottom output lines are doubled because the interpolation loop covers only i = 1
    // to fh - 2.
    std::memcpy(out(0), line(F1, 0), w);
    std::memcpy(out(1), line(F1, 0), w);
    for (int i = 1; i <= fh - 2; ++i) {
        std::memcpy(out(2 * i), line(F1, i), w);
        uint8_t* o = out(2 * i + 1);
        const uint8_t* above = line(F1, i);
        const uint8_t* below = line(F1, i + 1);
        o[0] = above[0];
        o[1] = above[1];
        o[w - 2] = above[w - 2];
        o[w - 1] = above[w - 1];
        uint8_t* counters = still_.data() + static_cast<size_t>(i) * cw;
        // With w = 128, k runs from 1 to 62, so x runs from 2 to 124 and covers pixels 2 to 125;
        // pixels 0, 1, 126 and 127 were copied from the line above.
        for (int k = 1; 2 * k + 1 <= w - 3; ++k) {
            const int x = 2 * k;
            const uint8_t* fields[4] = {F0, F1, F2, F3};
            int sums[4];
            int detail = 0;
            for (int f = 0; f < 4; ++f) {
                const uint8_t* a0 = line(fields[f], i) + x;
                const uint8_t* a1 = line(fields[f], i + 1) + x;
                sums[f] = a0[0] + a0[1] + a1[0] + a1[1];
                detail = std::max(detail, std::abs(a0[0] - a1[0]) + std::abs(a0[0] - a0[1]));
            }
            // Each field is compared with the one two steps older, which has the same parity; a
            // 2x2 sum ranges from 0 to 1020. For example, sums of 400 against 430 and 210 against
            // 200 give a motion of 30, which is quiet when the detail is under 45.
            const int motion = std::max(std::abs(sums[0] - sums[2]), std::abs(sums[1] - sums[3]));
            const int threshold = detail < 45 ? 40 : 130;
            const bool quiet = motion < threshold;
            // The counter is read before it is updated, so it reaches 1, 2 and 3 over three quiet
            // frames, and only the fourth quiet frame in a row averages in time; any motion resets
            // it to 0.
            const int s = quiet ? counters[k] : 0;
            counters[k] = static_cast<uint8_t>((quiet && s < 3) ? s + 1 : s);
            for (int px = x; px <= x + 1; ++px) {
                if (s == 3) {
                    o[px] = static_cast<uint8_t>((line(F0, i)[px] + line(F2, i)[px] + 1) >> 1);
                    continue;
                }
                const int vA = above[px], vB = below[px];
                const int rA = above[px + 1], rB = below[px - 1];
                const int lA = above[px - 1], lB = below[px + 1];
                const int dv = std::abs(vA - vB), dr = std::abs(rA - rB), dl = std::abs(lA - lB);
                int sum;
                // On equal differences, vertical wins, then the right diagonal.
                if (dv <= dr && dv <= dl) sum = vA + vB;
                else if (dr <= dl) sum = rA + rB;
                else sum = lA + lB;
                o[px] = static_cast<uint8_t>((sum + 1) >> 1);
            }
        }
    }
    std::memcpy(out(2 * fh - 2), line(F1, fh - 1), w);
    std::memcpy(out(2 * fh - 1), line(F1, fh - 1), w);
    return true;
}
