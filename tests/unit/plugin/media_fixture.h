// Pictures and streams the plug-in tests feed in, made at run time.
#pragma once

#include <cstdint>
#include <vector>

namespace kvtest {

// Annex B access units from libx264 (ultrafast, zerolatency, one thread): SPS and PPS in
// front of every IDR picture. A moving gradient, so P frames carry data.
// `interlaced` codes the pictures as fields (MBAFF), which the decoder reports as interlaced.
std::vector<std::vector<uint8_t>> EncodeH264(int width, int height, int frames, int gop = 25, bool interlaced = false);

// A baseline JPEG of a solid colour with its top row red (B,G,R given), or grey when `grey`.
std::vector<uint8_t> EncodeJpeg(int width, int height, bool grey);

}  // namespace kvtest
