#pragma once
// Decoded pictures as 4:2:0 planes: the live path hands these to the cells, which scale them
// straight into their own picture; the 24-bit picture is made from them only when asked for
// (snapshots, alarm pictures, the last-picture buffer).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/yuv_picture.h"
#include "dev_api.h"
#include "devices/dev_types.h"

struct SwsContext;
namespace kv {
class JpegPlanesDecoder;
class VideoDecoder;
}  // namespace kv

// Planes owned in one buffer (Y, then U, then V, rows packed, a little room after them), a
// plug-in's picture kept without a copy, or a decoder's picture moved in. Shared read-only once
// handed out.
struct TDevPlanes {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Data;
    bool FullRange = true;   // 0..255, as the plug-in's pictures; false: the video range
    bool Turn = false;

    TDevPlanes() = default;
    // A copy owns its planes: a kept picture is copied into Data.
    TDevPlanes(const TDevPlanes& Other);
    TDevPlanes& operator=(const TDevPlanes& Other);
    ~TDevPlanes();

    kv::YuvView View() const;
    // Makes room for Width x Height; keeps the storage when the size is the same. Lets go of a
    // kept picture.
    void Resize(int W, int H);
    // Keeps the picture of a view handed over with a keeper, without copying it; false (and
    // nothing changed) when it cannot be kept.
    bool Keep(const kv::YuvView& Src);
    bool Kept() const { return FRef != nullptr || !FPicture.Empty(); }
    // The last picture of a decoder of ours, moved in without a copy (what was held is let go).
    bool Take(kv::VideoDecoder& Decoder);
    bool Take(kv::JpegPlanesDecoder& Decoder);

private:
    void LetGo();
    bool Took();   // after a decoder's picture moved into FPicture
    kv::YuvPicture FPicture;
    void* FRef = nullptr;
    void (*FRelease)(void*) = nullptr;
    std::shared_ptr<void> FLibrary;
    kv::YuvView FKept;
};

// Copies a picture into Dst (no allocation when Dst already has its size), turned by 180
// degrees when Turn: the last pixel of the last row comes first. Dst lets go of a kept picture.
void CopyPlanes(const kv::YuvView& Src, TDevPlanes& Dst, bool Turn);

// The colour conversion of every planes-to-RGB path: ITU-R BT.601, luma taken full range (as the
// plug-in converts its 24-bit pictures, and JPEG is coded) or in the video range.
void SetPlanesColorspace(SwsContext* Ctx, bool FullRange = true);

// The 24-bit bottom-up picture of the planes (the format of Header, which must be their size),
// turned when the view says so; rows of width x 3 bytes, or padded to 4 bytes (a DIB) when
// Padded. Null when the sizes differ or the conversion fails.
std::shared_ptr<TDevPicture> PlanesToPicture(const kv::YuvView& Planes, const BITMAPINFOHEADER& Header,
                                             bool Padded = false);
