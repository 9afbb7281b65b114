// 4:2:0 planes to the 24-bit bottom-up picture the host draws (bytes blue, green, red).
#pragma once

#include <cstdint>

// `Y` holds Width x Height luma samples, rows of Width bytes; `C1` (Cr) and `C2` (Cb) hold
// ((Width + 1) / 2) x ((Height + 1) / 2) samples each. Source row r goes to output row
// Height - 1 - r; output rows are Width x 3 bytes with no padding. BT.601 in steps of 1/256 with
// luma taken full range: B = y + 454(Cb-128)/256, G = y - 183(Cr-128)/256 - 88(Cb-128)/256,
// R = y + 359(Cr-128)/256, each term rounded down and the sum clamped to 0..255.
// Nothing is written for a nil pointer, Width x Height <= 0 or Width < 2.
void YUV420ToRGB24(const uint8_t* Y, const uint8_t* C1, const uint8_t* C2, uint8_t* Out, int Width, int Height);

// The same with explicit strides (luma and chroma rows) for planes inside a larger picture.
void YUV420ToRGB24Strided(const uint8_t* Y, int YStride, const uint8_t* C1, const uint8_t* C2, int CStride,
                          uint8_t* Out, int Width, int Height);
