// Pre-encoded picture loops and audio for the simulated cameras. Each loop is encoded once per
// process on first use and then shared read-only by every session, so many cameras stay cheap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scene.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace camsim {

enum class VideoCodec { H264, Mjpeg };

struct EncodedFrame {
    std::vector<uint8_t> data;   // H.264: one Annex B access unit, an I frame starting with the SPS
    bool key = false;
};

struct MediaLoop {
    VideoCodec codec = VideoCodec::H264;
    int width = 0;
    int height = 0;
    int gop = 25;
    std::vector<EncodedFrame> frames;   // starts with an I frame; replays seamlessly
};

// Opens the encoder `c` (its codec, size, 4:2:0 format and rates set) and encodes `count`
// pictures, a key frame every `gop`: draw fills picture i, take gets each packet. Frees `c`
// whatever happens; false when encoding failed.
bool EncodePictures(AVCodecContext* c, int count, int gop, const std::function<void(int, AVFrame*)>& draw,
                    const std::function<void(const AVPacket*)>& take);

// The loop for a codec, picture size and picture kind; null when encoding failed. Each loop is
// encoded once per process, by its first caller; callers of a loop being made wait for it.
std::shared_ptr<const MediaLoop> GetLoop(VideoCodec codec, int width, int height, int gop,
                                         PictureKind kind = PictureKind::Scene);
// That loop when it is already made, else null at once (never waits, never encodes).
std::shared_ptr<const MediaLoop> ReadyLoop(VideoCodec codec, int width, int height, int gop, PictureKind kind);

// The picture size a camera's frames announce, by codec, marker and size code. For H.264 frames
// that take their size from the SPS, a size outside the tables (352 x 288).
void AnnouncedSize(VideoCodec codec, int marker, int sizeCode, int& width, int& height);

// One block of camera audio: IMA ADPCM of a 440 Hz tone, `bytes` long (2 samples per byte);
// phase carries the tone from block to block.
std::vector<uint8_t> AudioBlock(int bytes, uint64_t& phase);

}  // namespace camsim
