/*
 * Converts 4:2:0 planes into bottom-up rows of blue, green and red bytes, one row at a time.
 * ConvertRow does runs of 16 pixels with SSSE3 or SSE2 when built with SSE2, then finishes the row
 * with the scalar tables; both paths give the same bytes. Each pixel pair shares one Cr and one Cb
 * sample, and each row pair shares a chroma row.
 */
#include "yuv_convert.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace {

// Each entry is one term, floor(K (c - 128) / 256) for chroma value c: t1 is red from Cr, t2 and
// t3 are green from Cr and Cb, and t4 is blue from Cb.
struct Tables {
    std::array<int, 256> t1, t2, t3, t4;
    Tables()
    {
        for (int c = 0; c < 256; ++c) {
            // Arithmetic shift of a negative value rounds towards minus infinity, as required.
            t1[c] = (359 * (c - 128)) >> 8;
            t2[c] = (183 * (c - 128)) >> 8;
            t3[c] = (88 * (c - 128)) >> 8;
            t4[c] = (454 * (c - 128)) >> 8;
        }
    }
};
const Tables& T()
{
    // Built on the first call; a function-local static is initialized once, even when several
    // threads call at the same time.
    static const Tables tables;
    return tables;
}

inline uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

#if defined(__SSE2__)
// Blue, green and red of 16 pixels by the tables' arithmetic: (c - 128) << 8 times K, high half,
// is exactly floor(K (c - 128) / 256).
inline void Block16(const uint8_t* y, const uint8_t* cr, const uint8_t* cb, __m128i& bv, __m128i& gv, __m128i& rv)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    // Chroma is widened to 16 bits, less 128, times 256, giving -32768 to 32512, which still fits
    // a signed 16-bit lane for the multiply.
    const __m128i crv = _mm_slli_epi16(
        _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)), zero), bias), 8);
    const __m128i cbv = _mm_slli_epi16(
        _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)), zero), bias), 8);
    const __m128i tr = _mm_mulhi_epi16(crv, _mm_set1_epi16(359));
    const __m128i tg = _mm_add_epi16(_mm_mulhi_epi16(crv, _mm_set1_epi16(183)), _mm_mulhi_epi16(cbv, _mm_set1_epi16(88)));
    const __m128i tb = _mm_mulhi_epi16(cbv, _mm_set1_epi16(454));
    // Each chroma term is duplicated for the two pixels that share it; the 16-bit sums cannot
    // overflow, and packus clamps them to 0..255 as Clamp does.
    const __m128i ylo = _mm_unpacklo_epi8(yv, zero), yhi = _mm_unpackhi_epi8(yv, zero);
    bv = _mm_packus_epi16(_mm_add_epi16(ylo, _mm_unpacklo_epi16(tb, tb)), _mm_add_epi16(yhi, _mm_unpackhi_epi16(tb, tb)));
    gv = _mm_packus_epi16(_mm_sub_epi16(ylo, _mm_unpacklo_epi16(tg, tg)), _mm_sub_epi16(yhi, _mm_unpackhi_epi16(tg, tg)));
    rv = _mm_packus_epi16(_mm_add_epi16(ylo, _mm_unpacklo_epi16(tr, tr)), _mm_add_epi16(yhi, _mm_unpackhi_epi16(tr, tr)));
}

// Byte k of the 48 interleaved bytes comes from channel k % 3, pixel k / 3.
struct InterleaveMasks {
    alignas(16) int8_t m[3][3][16];   // [output vector][channel][byte]
    constexpr InterleaveMasks() : m{}
    {
        for (int j = 0; j < 3; ++j)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 16; ++k) {
                    const int g = 16 * j + k;
                    // A mask byte of -128 has its high bit set, so the shuffle writes zero there,
                    // and ORing the three channel shuffles fills each byte once. For example,
                    // vector 1 byte 0 is byte 16, which is green of pixel 5.
                    m[j][c][k] = (g % 3 == c) ? static_cast<int8_t>(g / 3) : static_cast<int8_t>(-128);
                }
    }
};
constexpr InterleaveMasks kMasks;

__attribute__((target("ssse3"))) int RowSsse3(const uint8_t* y, const uint8_t* cr, const uint8_t* cb, uint8_t* out,
                                              int width)
{
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i ch[3];
        // Reads 16 luma bytes and 8 chroma bytes starting at x / 2; because x + 16 <= width, the
        // chroma read ends within (width + 1) / 2.
        Block16(y + x, cr + x / 2, cb + x / 2, ch[0], ch[1], ch[2]);
        uint8_t* o = out + x * 3;
        for (int j = 0; j < 3; ++j) {
            __m128i v = _mm_setzero_si128();
            for (int c = 0; c < 3; ++c)
                v = _mm_or_si128(v, _mm_shuffle_epi8(ch[c], _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.m[j][c]))));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * j), v);
        }
    }
    // The count of pixels done is a multiple of 16; for width 20 it is 16, and ConvertRow's scalar
    // loop does the last 4.
    return x;
}

int RowSse2(const uint8_t* y, const uint8_t* cr, const uint8_t* cb, uint8_t* out, int width)
{
    alignas(16) uint8_t b[16], g[16], r[16];
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i bv, gv, rv;
        Block16(y + x, cr + x / 2, cb + x / 2, bv, gv, rv);
        _mm_store_si128(reinterpret_cast<__m128i*>(b), bv);
        _mm_store_si128(reinterpret_cast<__m128i*>(g), gv);
        _mm_store_si128(reinterpret_cast<__m128i*>(r), rv);
        uint8_t* o = out + x * 3;
        for (int i = 0; i < 16; ++i) {
            o[3 * i] = b[i];
            o[3 * i + 1] = g[i];
            o[3 * i + 2] = r[i];
        }
    }
    return x;
}

// Checked once at load; CPUs without SSSE3 take RowSse2, which stores the three channels and
// interleaves them byte by byte.
const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");
#endif

void ConvertRow(const uint8_t* y, const uint8_t* cr, const uint8_t* cb, uint8_t* out, int width)
{
    const Tables& t = T();
    int x = 0;
#if defined(__SSE2__)
    x = kHaveSsse3 ? RowSsse3(y, cr, cb, out, width) : RowSse2(y, cr, cb, out, width);
#endif
    for (; x < width; ++x) {
        const int yy = y[x];
        const int c1 = cr[x / 2], c2 = cb[x / 2];
        uint8_t* o = out + x * 3;
        o[0] = Clamp(yy + t.t4[c2]);
        o[1] = Clamp(yy - t.t2[c1] - t.t3[c2]);
        o[2] = Clamp(yy + t.t1[c1]);
    }
}

}  // namespace

void YUV420ToRGB24Strided(const uint8_t* Y, int YStride, const uint8_t* C1, const uint8_t* C2, int CStride,
                          uint8_t* Out, int Width, int Height)
{
    if (!Y || !C1 || !C2 || !Out || Width < 2 || Height <= 0) return;
    const size_t rowBytes = static_cast<size_t>(Width) * 3;
    for (int r = 0; r < Height; ++r) {
        const size_t c = static_cast<size_t>(r / 2) * CStride;
        // Source rows 2k and 2k + 1 share chroma row k; source row 0 lands in the last output row,
        // which gives the bottom-up order.
        ConvertRow(Y + static_cast<size_t>(r) * YStride, C1 + c, C2 + c, Out + (Height - 1 - r) * rowBytes, Width);
    }
}

void YUV420ToRGB24(const uint8_t* Y, const uint8_t* C1, const uint8_t* C2, uint8_t* Out, int Width, int Height)
{
    // Packed planes have chroma rows of (Width + 1) / 2 bytes, for example 3 for Width 5.
    YUV420ToRGB24Strided(Y, Width, C1, C2, (Width + 1) / 2, Out, Width, Height);
}
