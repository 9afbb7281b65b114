// Records the renderer, the cells and the audio classes share.
#pragma once

#include <cstdint>

#include "dev_api.h"  // BITMAPINFOHEADER, WAVEFORMATEX

#pragma pack(push, 1)
// The 60-byte logical font record of the overlay font.
struct TLogFont {
    int32_t lfHeight;        // < 0: character height in pixels; > 0: cell height
    int32_t lfWidth;
    int32_t lfEscapement;
    int32_t lfOrientation;
    int32_t lfWeight;        // 400 normal, 700 bold
    uint8_t lfItalic;
    uint8_t lfUnderline;
    uint8_t lfStrikeOut;
    uint8_t lfCharSet;
    uint8_t lfOutPrecision;
    uint8_t lfClipPrecision;
    uint8_t lfQuality;
    uint8_t lfPitchAndFamily;
    char lfFaceName[32];
};
#pragma pack(pop)
static_assert(sizeof(TLogFont) == 60);

namespace kv {
// Bytes of one row of a DIB: rows padded to 4 bytes.
inline int DibStride(int width, int bitCount) { return ((width * bitCount + 31) / 32) * 4; }
// Byte size of the pixels a header describes (|height| rows of the padded stride); 0 when unusable.
inline int64_t DibImageSize(const BITMAPINFOHEADER& h) {
    const int32_t w = h.biWidth;
    const int64_t ht = h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight;
    if (w <= 0 || ht <= 0 || (h.biBitCount != 24 && h.biBitCount != 32)) return 0;
    return static_cast<int64_t>(DibStride(w, h.biBitCount)) * ht;
}
}  // namespace kv
