// Small media made by the tests themselves: H.264 through libavcodec, JPEG through turbojpeg,
// synthetic BGR pictures, temp folders and a way to run ffprobe.
#pragma once

#include "codec/dib.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

// A 24-bit bottom-up BGR picture: gradient with a bright bar at a position that moves with `n`.
std::vector<uint8_t> Picture(int w, int h, int n);

// H.264 Annex B access units (key frame every `gop`), encoded once per process and size.
const std::vector<std::vector<uint8_t>>& H264Frames(int w, int h, int count, int gop = 10);

std::vector<uint8_t> Jpeg(int w, int h, int n, bool grey = false);

// ffprobe's view of a file: "stream=codec_name,..." values, one line per stream.
std::string Probe(const std::string& path, const std::string& entries, int* status = nullptr);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace kvtest
