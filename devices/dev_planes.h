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

// What keeps a plug-in's picture past the call that hands it over: the library's retain and
// release calls, with the library held loaded while a kept picture needs it.
struct TPlanesKeeper {
    void* (*Retain)(TDevHandle) = nullptr;
    void (*Release)(void*) = nullptr;
    TDevHandle Handle = nullptr;
    std::shared_ptr<void> Library;
};

// Planes of one picture, top row first; chroma ((Width + 1) / 2) x ((Height + 1) / 2). Borrowed:
// valid while the caller holds what they point into.
struct TPlanesView {
    const uint8_t* Y = nullptr;
    const uint8_t* U = nullptr;
    const uint8_t* V = nullptr;
    int YStride = 0;
    int UVStride = 0;
    int Width = 0;
    int Height = 0;
    // Luma and chroma span 0..255 (the plug-in's pictures, JPEG pictures); false: the video range
    // of the MPEG-4 and H.264 decoders of the devices and players.
    bool FullRange = true;
    // The picture is shown (and its 24-bit picture made) turned by 180 degrees: the device's
    // "TurnImage" rule, applied by whoever draws or converts rather than by a copy of the planes.
    bool Turn = false;
    // Set only during the call that hands a plug-in's picture over: it can be kept from there.
    const TPlanesKeeper* Keeper = nullptr;
    // The picture's own size when these planes are the picture decoded smaller (0: they are of
    // its own size). Only the cells, which asked for it, take such planes.
    int FullWidth = 0;
    int FullHeight = 0;
    bool Valid() const;
};

// The same planes in the codecs' terms, and back (no keeper, no turn).
kv::YuvView ToYuvView(const TPlanesView& Planes);
TPlanesView FromYuvView(const kv::YuvView& Planes, bool Turn = false);

// Planes owned in one buffer (Y, then U, then V, rows packed, a little room after them), a
// plug-in's picture kept without a copy, or a decoder's picture moved in. Shared read-only once
// handed out.
struct TDevPlanes {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Data;
    bool FullRange = true;   // as TPlanesView's
    bool Turn = false;

    TDevPlanes() = default;
    // A copy owns its planes: a kept picture is copied into Data.
    TDevPlanes(const TDevPlanes& Other);
    TDevPlanes& operator=(const TDevPlanes& Other);
    ~TDevPlanes();

    TPlanesView View() const;
    // Makes room for Width x Height; keeps the storage when the size is the same. Lets go of a
    // kept picture.
    void Resize(int W, int H);
    // Keeps the picture of a view handed over with a keeper, without copying it; false (and
    // nothing changed) when it cannot be kept.
    bool Keep(const TPlanesView& Src);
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
    TPlanesView FKept;
};

// Copies a picture into Dst (no allocation when Dst already has its size), turned by 180
// degrees when Turn: the last pixel of the last row comes first. Dst lets go of a kept picture.
void CopyPlanes(const TPlanesView& Src, TDevPlanes& Dst, bool Turn);

// The colour conversion of every planes-to-RGB path: ITU-R BT.601, luma taken full range (as the
// plug-in converts its 24-bit pictures, and JPEG is coded) or in the video range.
void SetPlanesColorspace(SwsContext* Ctx, bool FullRange = true);

// The 24-bit bottom-up picture of the planes (the format of Header, which must be their size),
// turned when the view says so; rows of width x 3 bytes, or padded to 4 bytes (a DIB) when
// Padded. Null when the sizes differ or the conversion fails.
std::shared_ptr<TDevPicture> PlanesToPicture(const TPlanesView& Planes, const BITMAPINFOHEADER& Header,
                                             bool Padded = false);
// The 24-bit picture of planes into Bits (rows Stride bytes apart, the last row first when
// BottomUp), turned when the view says so, through a conversion kept by the caller.
bool ConvertPlanes(kv::YuvToBgr& Convert, const TPlanesView& Planes, uint8_t* Bits, size_t Stride, bool BottomUp);

