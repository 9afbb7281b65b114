#include "devices/dev_planes.h"

#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

bool TPlanesView::Valid() const {
    return Y && U && V && Width > 0 && Height > 0 && YStride >= Width && UVStride >= (Width + 1) / 2;
}

TDevPlanes::TDevPlanes(const TDevPlanes& Other) { *this = Other; }

TDevPlanes& TDevPlanes::operator=(const TDevPlanes& Other) {
    if (this == &Other) return *this;
    if (Other.Kept()) {
        CopyPlanes(Other.View(), *this, false);
    } else {
        LetGo();
        Width = Other.Width;
        Height = Other.Height;
        Data = Other.Data;
    }
    return *this;
}

TDevPlanes::~TDevPlanes() { LetGo(); }

void TDevPlanes::LetGo() {
    if (!FRef) return;
    if (FRelease) FRelease(FRef);
    FRef = nullptr;
    FRelease = nullptr;
    FLibrary.reset();   // after the release: the library may unload now
    FKept = TPlanesView();
}

bool TDevPlanes::Keep(const TPlanesView& Src) {
    const TPlanesKeeper* k = Src.Keeper;
    if (!Src.Valid() || !k || !k->Retain || !k->Release || !k->Handle) return false;
    void* ref = k->Retain(k->Handle);
    if (!ref) return false;
    LetGo();
    FRef = ref;
    FRelease = k->Release;
    FLibrary = k->Library;
    FKept = Src;
    FKept.Keeper = nullptr;
    Width = Src.Width;
    Height = Src.Height;
    return true;
}

TPlanesView TDevPlanes::View() const {
    if (FRef) return FKept;
    TPlanesView v;
    if (Width <= 0 || Height <= 0 || Data.empty()) return v;
    const size_t luma = static_cast<size_t>(Width) * Height;
    const size_t chroma = static_cast<size_t>((Width + 1) / 2) * ((Height + 1) / 2);
    v.Y = Data.data();
    v.U = v.Y + luma;
    v.V = v.U + chroma;
    v.YStride = Width;
    v.UVStride = (Width + 1) / 2;
    v.Width = Width;
    v.Height = Height;
    return v;
}

void TDevPlanes::Resize(int W, int H) {
    LetGo();
    if (W <= 0 || H <= 0) {
        Width = Height = 0;
        Data.clear();
        return;
    }
    // Vector scalers may read a few bytes past the last row they are given: room for them.
    const size_t bytes = static_cast<size_t>(W) * H + 2 * static_cast<size_t>((W + 1) / 2) * ((H + 1) / 2) + 64;
    Width = W;
    Height = H;
    if (Data.size() != bytes) Data.resize(bytes);
}

namespace {

void CopyPlane(const uint8_t* src, int srcStride, uint8_t* dst, int width, int rows, bool turn) {
    for (int r = 0; r < rows; ++r) {
        const uint8_t* s = src + static_cast<size_t>(r) * srcStride;
        if (!turn) {
            std::memcpy(dst + static_cast<size_t>(r) * width, s, static_cast<size_t>(width));
            continue;
        }
        uint8_t* d = dst + static_cast<size_t>(rows - 1 - r) * width + width - 1;
        for (int x = 0; x < width; ++x) *(d - x) = s[x];
    }
}

}  // namespace

void CopyPlanes(const TPlanesView& Src, TDevPlanes& Dst, bool Turn) {
    if (!Src.Valid()) {
        Dst.Resize(0, 0);
        return;
    }
    Dst.Resize(Src.Width, Src.Height);
    const TPlanesView d = Dst.View();
    const int cw = (Src.Width + 1) / 2, ch = (Src.Height + 1) / 2;
    CopyPlane(Src.Y, Src.YStride, const_cast<uint8_t*>(d.Y), Src.Width, Src.Height, Turn);
    CopyPlane(Src.U, Src.UVStride, const_cast<uint8_t*>(d.U), cw, ch, Turn);
    CopyPlane(Src.V, Src.UVStride, const_cast<uint8_t*>(d.V), cw, ch, Turn);
}

void SetPlanesColorspace(SwsContext* Ctx) {
    if (!Ctx) return;
    const int* coefs = sws_getCoefficients(SWS_CS_ITU601);
    // Source full range (the plug-in takes luma as it is), output full range.
    sws_setColorspaceDetails(Ctx, coefs, 1, coefs, 1, 0, 1 << 16, 1 << 16);
}

std::shared_ptr<TDevPicture> PlanesToPicture(const TPlanesView& Planes, const BITMAPINFOHEADER& Header) {
    if (!Planes.Valid()) return nullptr;
    const int32_t hw = Header.biWidth, hh = Header.biHeight;
    const int rows = hh < 0 ? -hh : hh;
    if (hw != Planes.Width || rows != Planes.Height || Header.biBitCount != 24) return nullptr;
    SwsContext* ctx = sws_getContext(Planes.Width, Planes.Height, AV_PIX_FMT_YUV420P, Planes.Width, Planes.Height,
                                     AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
    if (!ctx) return nullptr;
    SetPlanesColorspace(ctx);
    auto pic = std::make_shared<TDevPicture>();
    pic->Header = Header;
    pic->Header.biCompression = 0;
    // Rows of width x 3 bytes, as the plug-in's pictures are.
    const size_t stride = static_cast<size_t>(Planes.Width) * 3;
    pic->Header.biSizeImage = static_cast<uint32_t>(stride * Planes.Height);
    pic->Bits.assign(stride * Planes.Height, 0);
    const uint8_t* src[4] = {Planes.Y, Planes.U, Planes.V, nullptr};
    const int srcStride[4] = {Planes.YStride, Planes.UVStride, Planes.UVStride, 0};
    // Bottom-up unless the header says top-down: the first row written is the last one in memory.
    uint8_t* dst[4] = {pic->Bits.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(stride), 0, 0, 0};
    if (hh > 0) {
        dst[0] = pic->Bits.data() + (Planes.Height - 1) * stride;
        dstStride[0] = -static_cast<int>(stride);
    }
    sws_scale(ctx, src, srcStride, 0, Planes.Height, dst, dstStride);
    sws_freeContext(ctx);
    return pic;
}
