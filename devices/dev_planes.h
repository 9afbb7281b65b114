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
    // Set only during the call that hands a plug-in's picture over: it can be kept from there.
    const TPlanesKeeper* Keeper = nullptr;
    bool Valid() const;
};

// Planes owned in one buffer (Y, then U, then V, rows packed, a little room after them), or a
// plug-in's picture kept without a copy. Shared read-only once handed out.
struct TDevPlanes {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Data;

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
    bool Kept() const { return FRef != nullptr; }

private:
    void LetGo();
    void* FRef = nullptr;
    void (*FRelease)(void*) = nullptr;
    std::shared_ptr<void> FLibrary;
    TPlanesView FKept;
};

// Copies a picture into Dst (no allocation when Dst already has its size), turned by 180
// degrees when Turn: the last pixel of the last row comes first. Dst lets go of a kept picture.
void CopyPlanes(const TPlanesView& Src, TDevPlanes& Dst, bool Turn);

// The colour conversion of every planes-to-RGB path: ITU-R BT.601 with luma taken full range,
// as the plug-in converts its 24-bit pictures.
void SetPlanesColorspace(SwsContext* Ctx);

// The 24-bit bottom-up picture of the planes (the format of Header, which must be their size);
// null when the sizes differ or the conversion fails.
std::shared_ptr<TDevPicture> PlanesToPicture(const TPlanesView& Planes, const BITMAPINFOHEADER& Header);
