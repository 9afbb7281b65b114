#pragma once
// Decoded pictures as 4:2:0 planes: the live path hands these to the cells, which scale them
// straight into their own picture; the 24-bit picture is made from them only when asked for
// (snapshots, alarm pictures, the last-picture buffer).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dev_api.h"
#include "devices/dev_types.h"

struct SwsContext;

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
    bool Valid() const;
};

// Planes owned in one buffer (Y, then U, then V, rows packed, a little room after them). Shared
// read-only once handed out.
struct TDevPlanes {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Data;
    TPlanesView View() const;
    // Makes room for Width x Height; keeps the storage when the size is the same.
    void Resize(int W, int H);
};

// Copies a picture into Dst (no allocation when Dst already has its size), turned by 180
// degrees when Turn: the last pixel of the last row comes first.
void CopyPlanes(const TPlanesView& Src, TDevPlanes& Dst, bool Turn);

// The colour conversion of every planes-to-RGB path: ITU-R BT.601 with luma taken full range,
// as the plug-in converts its 24-bit pictures.
void SetPlanesColorspace(SwsContext* Ctx);

// The 24-bit bottom-up picture of the planes (the format of Header, which must be their size);
// null when the sizes differ or the conversion fails.
std::shared_ptr<TDevPicture> PlanesToPicture(const TPlanesView& Planes, const BITMAPINFOHEADER& Header);
