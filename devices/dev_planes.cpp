#include "devices/dev_planes.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "codec/jpeg.h"
#include "codec/video_decoder.h"

bool TPlanesView::Valid() const {
    return Y && U && V && Width > 0 && Height > 0 && YStride >= Width && UVStride >= (Width + 1) / 2;
}

kv::YuvView ToYuvView(const TPlanesView& Planes) {
    kv::YuvView v;
    v.y = Planes.Y;
    v.u = Planes.U;
    v.v = Planes.V;
    v.yStride = Planes.YStride;
    v.uvStride = Planes.UVStride;
    v.width = Planes.Width;
    v.height = Planes.Height;
    v.fullRange = Planes.FullRange;
    return v;
}

TPlanesView FromYuvView(const kv::YuvView& Planes, bool Turn) {
    TPlanesView p;
    p.Y = Planes.y;
    p.U = Planes.u;
    p.V = Planes.v;
    p.YStride = Planes.yStride;
    p.UVStride = Planes.uvStride;
    p.Width = Planes.width;
    p.Height = Planes.height;
    p.FullRange = Planes.fullRange;
    p.Turn = Turn;
    return p;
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
    FullRange = Other.FullRange;
    Turn = Other.Turn;
    return *this;
}

TDevPlanes::~TDevPlanes() { LetGo(); }

void TDevPlanes::LetGo() {
    FPicture.Reset();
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
    FullRange = Src.FullRange;
    Turn = Src.Turn;
    return true;
}

bool TDevPlanes::Take(kv::VideoDecoder& Decoder) {
    LetGo();
    return Decoder.TakePicture(FPicture) && Took();
}

bool TDevPlanes::Take(kv::JpegPlanesDecoder& Decoder) {
    LetGo();
    return Decoder.TakePicture(FPicture) && Took();
}

bool TDevPlanes::Took() {
    const kv::YuvView& v = FPicture.View();
    if (!v.Valid()) {
        FPicture.Reset();
        return false;
    }
    Width = v.width;
    Height = v.height;
    FullRange = v.fullRange;
    return true;
}

TPlanesView TDevPlanes::View() const {
    if (FRef) {
        TPlanesView v = FKept;
        v.Turn = Turn;
        return v;
    }
    if (!FPicture.Empty()) return FromYuvView(FPicture.View(), Turn);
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
    v.FullRange = FullRange;
    v.Turn = Turn;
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
    Dst.FullRange = Src.FullRange;
    Dst.Turn = Src.Turn;
    const TPlanesView d = Dst.View();
    const int cw = (Src.Width + 1) / 2, ch = (Src.Height + 1) / 2;
    CopyPlane(Src.Y, Src.YStride, const_cast<uint8_t*>(d.Y), Src.Width, Src.Height, Turn);
    CopyPlane(Src.U, Src.UVStride, const_cast<uint8_t*>(d.U), cw, ch, Turn);
    CopyPlane(Src.V, Src.UVStride, const_cast<uint8_t*>(d.V), cw, ch, Turn);
}

void SetPlanesColorspace(SwsContext* Ctx, bool FullRange) {
    if (!Ctx) return;
    const int* coefs = sws_getCoefficients(SWS_CS_ITU601);
    // Output full range; the source as the picture says.
    sws_setColorspaceDetails(Ctx, coefs, FullRange ? 1 : 0, coefs, 1, 0, 1 << 16, 1 << 16);
}

namespace {
// Reverses each row of 24-bit pixels in place.
void ReversePixels(uint8_t* Bits, int Width, int Rows, size_t Stride) {
    if (!Bits || Width <= 1 || Rows <= 0) return;
    for (int r = 0; r < Rows; ++r) {
        uint8_t* a = Bits + static_cast<size_t>(r) * Stride;
        uint8_t* b = a + static_cast<size_t>(Width - 1) * 3;
        for (; a < b; a += 3, b -= 3) {
            std::swap(a[0], b[0]);
            std::swap(a[1], b[1]);
            std::swap(a[2], b[2]);
        }
    }
}
}  // namespace

std::shared_ptr<TDevPicture> PlanesToPicture(const TPlanesView& Planes, const BITMAPINFOHEADER& Header, bool Padded) {
    if (!Planes.Valid()) return nullptr;
    const int32_t hw = Header.biWidth, hh = Header.biHeight;
    const int rows = hh < 0 ? -hh : hh;
    if (hw != Planes.Width || rows != Planes.Height || Header.biBitCount != 24) return nullptr;
    auto pic = std::make_shared<TDevPicture>();
    pic->Header = Header;
    pic->Header.biCompression = 0;
    // Rows of width x 3 bytes, as the plug-in's pictures are, or padded as a DIB's.
    const size_t stride = Padded ? kv::DibStride(Planes.Width) : static_cast<size_t>(Planes.Width) * 3;
    pic->Header.biSizeImage = static_cast<uint32_t>(stride * Planes.Height);
    pic->Bits.assign(stride * Planes.Height, 0);
    kv::YuvToBgr convert;
    if (!ConvertPlanes(convert, Planes, pic->Bits.data(), stride, hh > 0)) return nullptr;
    return pic;
}

bool ConvertPlanes(kv::YuvToBgr& Convert, const TPlanesView& Planes, uint8_t* Bits, size_t Stride, bool BottomUp) {
    // A turned picture is the other row order with each row reversed.
    if (!Convert.Convert(ToYuvView(Planes), Bits, Stride, Planes.Turn ? !BottomUp : BottomUp)) return false;
    if (Planes.Turn) ReversePixels(Bits, Planes.Width, Planes.Height, Stride);
    return true;
}
