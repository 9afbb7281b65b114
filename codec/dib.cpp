/*
 * Helpers for 24-bit BGR pictures with rows padded to 4 bytes: a size check, a left-right row
 * reversal, a 180-degree turn and a zero-filled 64-byte aligned allocation. MirrorDib swaps rows
 * end for end, then calls MirrorDibRows, which reverses each row through ReversePixelRows.
 */
#include "dib.h"

#include <algorithm>
#include <cstring>

namespace kv {

bool ValidPictureSize(int width, int height)
{
    // Widening before negating keeps a height of INT_MIN from overflowing.
    const int64_t h = height < 0 ? -int64_t(height) : int64_t(height);
    return width > 0 && width <= kMaxPictureSide && h > 0 && h <= kMaxPictureSide;
}

void MirrorDibRows(uint8_t* bits, int width, int height)
{
    if (!bits || !ValidPictureSize(width, height)) return;
    ReversePixelRows(bits, width, height < 0 ? -height : height, DibStride(width));
}

void ReversePixelRows(uint8_t* bits, int width, int rows, size_t stride)
{
    if (!bits || width <= 1 || rows <= 0) return;
    for (int r = 0; r < rows; ++r) {
        uint8_t* a = bits + size_t(r) * stride;
        uint8_t* b = a + size_t(width - 1) * 3;
        while (a < b) {
            for (int k = 0; k < 3; ++k) std::swap(a[k], b[k]);
            a += 3;
            b -= 3;
        }
    }
}

void MirrorDib(uint8_t* bits, int width, int height)
{
    if (!bits || !ValidPictureSize(width, height)) return;
    const size_t stride = DibStride(width);
    const int rows = height < 0 ? -height : height;
    const size_t rowBytes = size_t(width) * 3;
    for (int r = 0; r < rows / 2; ++r) {
        uint8_t* a = bits + size_t(r) * stride;
        std::swap_ranges(a, a + rowBytes, bits + size_t(rows - 1 - r) * stride);
    }
    MirrorDibRows(bits, width, height);
}

AlignedBuffer AllocAligned(size_t size)
{
    // aligned_alloc needs a size that is a multiple of the alignment: 100 becomes 128, and 0
    // becomes 64.
    const size_t rounded = (std::max<size_t>(size, 1) + 63) & ~size_t(63);
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, rounded));
    if (p) std::memset(p, 0, rounded);
    return AlignedBuffer(p);
}

}  // namespace kv
