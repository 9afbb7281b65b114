/*
 * Holds one decoded 4:2:0 picture in one of three ways: a plug-in's picture kept through its
 * retain/release keeper, a picture moved in from one of our decoders, or planes owned in Data.
 * View presents whichever is held as a single YuvView, in that order of preference. LetGo must run
 * before the storage changes, so Resize, Keep and Take all start with it. CopyPlanes fills the
 * owned buffer, and PlanesToPicture converts any view into the 24-bit picture.
 */
#include "devices/dev_planes.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "codec/jpeg.h"
#include "codec/video_decoder.h"

TDevPlanes::TDevPlanes(const TDevPlanes& Other) { *this = Other; }

// A held source is copied plane by plane, so the copy owns its bytes and never calls the source's
// release function.
TDevPlanes& TDevPlanes::operator=(const TDevPlanes& Other) {
    if (this == &Other) return *this;
    if (Other.Kept()) {
        CopyPlanes(Other.View(), *this, false);
    } else {
        // This object's own kept or moved picture is released before Data is overwritten.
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
    // The release callback runs before FLibrary is reset, because the library that supplies the
    // callback may unload once its last reference goes.
    if (FRelease) FRelease(FRef);
    FRef = nullptr;
    FRelease = nullptr;
    FLibrary.reset();   // after the release: the library may unload now
    FKept = kv::YuvView();
}

bool TDevPlanes::Keep(const kv::YuvView& Src) {
    const kv::PlanesKeeper* k = Src.keeper;
    // All of retain, release and handle must be present, otherwise the view is refused.
    if (!Src.Valid() || !k || !k->retain || !k->release || !k->handle) return false;
    void* ref = k->retain(k->handle);
    if (!ref) return false;
    // LetGo runs only after retain succeeds, so a failed Keep leaves the old picture untouched.
    LetGo();
    FRef = ref;
    FRelease = k->release;
    FLibrary = k->library;
    FKept = Src;
    // The stored view drops keeper and frame, so a View of this object carries no keeper and Keep
    // on it returns false.
    FKept.keeper = nullptr;
    FKept.frame = nullptr;
    Width = Src.width;
    Height = Src.height;
    FullRange = Src.fullRange;
    Turn = Src.turn;
    return true;
}

bool TDevPlanes::Take(kv::VideoDecoder& Decoder) {
    LetGo();
    // Took runs only when TakePicture succeeded.
    return Decoder.TakePicture(FPicture) && Took();
}

bool TDevPlanes::Take(kv::JpegPlanesDecoder& Decoder) {
    LetGo();
    return Decoder.TakePicture(FPicture) && Took();
}

// Turn is left as it was; only the size and range come from the decoder's view.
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

kv::YuvView TDevPlanes::View() const {
    kv::YuvView v;
    if (FRef) {
        v = FKept;
    } else if (!FPicture.Empty()) {
        v = FPicture.View();
    } else {
        if (Width <= 0 || Height <= 0 || Data.empty()) return v;
        const size_t luma = static_cast<size_t>(Width) * Height;
        // Example: 5 x 3 gives luma 15 and chroma 3 x 2 = 6, so U starts at 15, V at 21, and the
        // chroma stride is 3.
        const size_t chroma = static_cast<size_t>((Width + 1) / 2) * ((Height + 1) / 2);
        v = kv::YuvView::Of(Data.data(), Width, Data.data() + luma, Data.data() + luma + chroma, (Width + 1) / 2, Width,
                            Height, FullRange);
    }
    v.turn = Turn;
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

// Rows are written packed at width. When turned, source row r goes reversed into destination row
// rows-1-r. Example: width 3, rows 2: source row 0 [a,b,c] becomes destination row 1 [c,b,a].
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

void CopyPlanes(const kv::YuvView& Src, TDevPlanes& Dst, bool Turn) {
    if (!Src.Valid()) {
        Dst.Resize(0, 0);
        return;
    }
    Dst.Resize(Src.width, Src.height);
    Dst.FullRange = Src.fullRange;
    Dst.Turn = Src.turn;
    // After Resize, Dst holds nothing else, so its view points into Data and the const_cast writes
    // into Dst's own buffer.
    const kv::YuvView d = Dst.View();
    // Chroma sizes are rounded up, matching the layout Resize made.
    const int cw = (Src.width + 1) / 2, ch = (Src.height + 1) / 2;
    CopyPlane(Src.y, Src.yStride, const_cast<uint8_t*>(d.y), Src.width, Src.height, Turn);
    CopyPlane(Src.u, Src.uvStride, const_cast<uint8_t*>(d.u), cw, ch, Turn);
    CopyPlane(Src.v, Src.uvStride, const_cast<uint8_t*>(d.v), cw, ch, Turn);
}

void SetPlanesColorspace(SwsContext* Ctx, bool FullRange) {
    if (!Ctx) return;
    // BT.601 coefficients are used for source and destination. Brightness is 0; contrast and
    // saturation are 1 << 16, which is 1.0 in 16.16 fixed point.
    const int* coefs = sws_getCoefficients(SWS_CS_ITU601);
    // Output full range; the source as the picture says.
    sws_setColorspaceDetails(Ctx, coefs, FullRange ? 1 : 0, coefs, 1, 0, 1 << 16, 1 << 16);
}

std::shared_ptr<TDevPicture> PlanesToPicture(const kv::YuvView& Planes, const BITMAPINFOHEADER& Header, bool Padded) {
    if (!Planes.Valid()) return nullptr;
    const int32_t hw = Header.biWidth, hh = Header.biHeight;
    // A negative biHeight marks a top-down picture; only its magnitude is compared with the
    // planes.
    const int rows = hh < 0 ? -hh : hh;
    if (hw != Planes.width || rows != Planes.height || Header.biBitCount != 24) return nullptr;
    auto pic = std::make_shared<TDevPicture>();
    pic->Header = Header;
    // biCompression 0 is BI_RGB, uncompressed.
    pic->Header.biCompression = 0;
    // Rows of width x 3 bytes, as the plug-in's pictures are, or padded as a DIB's.
    const size_t stride = Padded ? kv::DibStride(Planes.width) : static_cast<size_t>(Planes.width) * 3;
    // Example: width 5 unpadded gives 15 bytes per row.
    pic->Header.biSizeImage = static_cast<uint32_t>(stride * Planes.height);
    pic->Bits.assign(stride * Planes.height, 0);
    kv::YuvToBgr convert;
    // A positive biHeight asks the converter for bottom-up rows; if the conversion fails, null is
    // returned and the picture is dropped.
    if (!convert.Convert(Planes, pic->Bits.data(), stride, hh > 0)) return nullptr;
    return pic;
}
