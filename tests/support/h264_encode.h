#pragma once
// H.264 test streams from libx264 as the tests' cameras would send them: ultrafast, zero
// latency, one thread, no B frames, one access unit per picture. The binaries that use it link
// ktestsupport_media (FFmpeg).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVFrame;

namespace kvtest {

struct H264Encoding {
    int Width = 0;
    int Height = 0;
    int Frames = 0;
    int Gop = 25;                  // a key frame every Gop pictures
    std::string X264Params{};      // libx264's own parameters
    bool AnnounceRate = false;     // the stream names its rate (25 pictures a second)
};

// Fill draws picture I into the 4:2:0 frame; each access unit (Annex B) is appended to Out.
// False when no H.264 encoder opens (libx264 by name, else FFmpeg's default one).
bool EncodeH264Stream(const H264Encoding& E, const std::function<void(AVFrame& Frame, int I)>& Fill,
                      std::vector<std::vector<uint8_t>>& Out);

}  // namespace kvtest
