// The default picture of the simulated cameras: natural-looking moving content (a drifting
// textured landscape, objects crossing it and sensor grain) that costs a decoder what a real
// scene costs, unlike flat colour bars.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace camsim {

// The pictures a camera can send.
enum class PictureKind { Scene, Bars };

// "scene" (default) or "bars"; anything else is the scene.
PictureKind PictureKindOf(const char* name);

// Target bit rate of an H.264 loop of the scene at this size: 3 Mbit/s at 1280 x 720, in
// proportion to the picture area, at least 250 kbit/s.
int64_t SceneBitRate(int width, int height);

// Draws picture `index` (25 per second) of the scene into 4:2:0 planes. The texture is made once
// per Scene object; pictures are independent of each other's order.
class Scene {
public:
    Scene(int width, int height);
    void Draw(int index, uint8_t* y, int yStride, uint8_t* u, uint8_t* v, int cStride) const;

private:
    int w_, h_, tw_, th_;
    std::vector<uint8_t> luma_;      // tw_ x th_ texture
    std::vector<uint8_t> cb_, cr_;   // (tw_ / 2) x (th_ / 2)
};

}  // namespace camsim
