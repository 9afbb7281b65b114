/*
 * Keeps a device's last picture as shared planes and makes its 24-bit picture only on demand. Each
 * new picture (DecodeJpeg, TakeDecoded, KeepPlanes) is written into planes from WritablePlanes,
 * which swaps in fresh planes once the current ones were handed out or held. Fresh then marks a
 * picture as present and the 24-bit picture as stale. MakePicture builds that picture from the
 * kept JPEG bytes, from the planes, or as zeros for a blank, and reuses FPicture unless Picture()
 * handed it out. Planes() first decodes a JPEG that was decoded smaller again at full size.
 */
#include "devices/last_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/video_decoder.h"

TLastPicture::TLastPicture() = default;
TLastPicture::~TLastPicture() = default;

void TLastPicture::SetFormat(const BITMAPINFOHEADER& Format, bool Padded) {
    FFormat = Format;
    FPadded = Padded;
    Clear();
}

void TLastPicture::Clear() {
    // The planes go at once: a plug-in's picture kept here must not hold its library.
    FPlanes.reset();
    FPlanesShared = false;
    FPicture.reset();
    FPictureShared = false;
    FPictureMade = false;
    FJpegLast = false;
    FScaled = false;
    FHave = false;
    FBlank = false;
}

void TLastPicture::Blank() {
    FPlanes.reset();
    FPlanesShared = false;
    FJpegLast = false;
    FScaled = false;
    FHave = true;
    FBlank = true;
    FPictureMade = false;
}

TDevPlanes& TLastPicture::WritablePlanes() {
    // Held planes are let go under the owner's lock, so their count is exact here.
    if (!FPlanes || FPlanesShared || FPlanes.use_count() > 1) {
        FPlanes = std::make_shared<TDevPlanes>();
        FPlanesShared = false;
    }
    return *FPlanes;
}

void TLastPicture::Fresh(bool Turn) {
    FTurn = Turn;
    FHave = true;
    FBlank = false;
    // Clearing FPictureMade makes the next MakePicture convert again instead of returning the
    // previous picture.
    FPictureMade = false;
}

bool TLastPicture::DecodeJpeg(const uint8_t* Data, size_t Len, bool Turn, double Detail) {
    const int w = FFormat.biWidth;
    // A negative biHeight (rows stored top-down) counts by its absolute value.
    const int rows = FFormat.biHeight < 0 ? -FFormat.biHeight : FFormat.biHeight;
    int leastW = 0, leastH = 0;
    // With width 1280 and Detail 0.5 the decoder may go down to 640 wide; a Detail of 1 or more
    // leaves both bounds at 0.
    if (Detail > 0 && Detail < 1) {
        leastW = static_cast<int>(std::ceil(w * Detail));
        leastH = static_cast<int>(std::ceil(rows * Detail));
    }
    kv::YuvView planes;
    // Only a picture of the announced size; another size is a format change, not a picture.
    if (w <= 0 || rows <= 0 || !Data || !FJpegDecoder.Decode(Data, Len, planes, w, rows, leastW, leastH)) return false;
    TDevPlanes& p = WritablePlanes();
    if (!p.Take(FJpegDecoder)) return false;
    p.Turn = Turn;
    // A smaller decode makes View report the full size and makes Planes() decode again at full
    // size.
    FScaled = p.Width != w || p.Height != rows;
    FJpeg.assign(Data, Data + Len);
    FJpegLast = true;
    Fresh(Turn);
    return true;
}

bool TLastPicture::TakeDecoded(kv::VideoDecoder& Decoder, const kv::YuvView& Planes, bool Turn) {
    const int rows = FFormat.biHeight < 0 ? -FFormat.biHeight : FFormat.biHeight;
    if (Planes.width != FFormat.biWidth || Planes.height != rows) return false;
    TDevPlanes& p = WritablePlanes();
    if (!p.Take(Decoder)) return false;
    p.Turn = Turn;
    FJpegLast = false;
    FScaled = false;
    Fresh(Turn);
    return true;
}

bool TLastPicture::KeepPlanes(const kv::YuvView& Planes, bool Turn) {
    if (!Planes.Valid()) return false;
    TDevPlanes& p = WritablePlanes();
    // The plug-in's picture itself when it can be kept; a copy when it cannot.
    if (!p.Keep(Planes)) CopyPlanes(Planes, p, false);
    p.Turn = Turn;
    FJpegLast = false;
    FScaled = false;
    Fresh(Turn);
    return true;
}

kv::YuvView TLastPicture::View() const {
    if (!FHave || FBlank || !FPlanes) return kv::YuvView();
    kv::YuvView v = FPlanes->View();
    if (FScaled) {
        v.fullWidth = FFormat.biWidth;
        v.fullHeight = FFormat.biHeight < 0 ? -FFormat.biHeight : FFormat.biHeight;
    }
    return v;
}

TDevPicture* TLastPicture::MakePicture() {
    if (FPictureMade && FPicture) return FPicture.get();
    if (!FHave) return nullptr;
    const int w = FFormat.biWidth;
    const int rows = FFormat.biHeight < 0 ? -FFormat.biHeight : FFormat.biHeight;
    if (w <= 0 || rows <= 0 || !kv::ValidPictureSize(w, rows)) return nullptr;
    // A width of 10 gives 30-byte rows when unpadded.
    const size_t stride = FPadded ? kv::DibStride(w) : static_cast<size_t>(w) * 3;
    const size_t bytes = stride * static_cast<size_t>(rows);
    // A picture handed out is never written again.
    if (!FPicture || FPictureShared || FPicture->Bits.size() != bytes) {
        FPicture = std::make_shared<TDevPicture>();
        FPictureShared = false;
        FPicture->Bits.assign(bytes, 0);
    }
    FPicture->Header = FFormat;
    // A biCompression of 0 marks the made picture as uncompressed, whatever FFormat carried.
    FPicture->Header.biCompression = 0;
    uint8_t* bits = FPicture->Bits.data();
    bool ok = false;
    if (FBlank) {
        std::fill(FPicture->Bits.begin(), FPicture->Bits.end(), 0);
        ok = true;
    } else if (FJpegLast) {
        // The picture's own bytes, decoded as they were before planes: the same 24-bit picture.
        ok = DecodeJpegToDib(FJpeg.data(), static_cast<int>(FJpeg.size()), bits, bytes, !FTurn, w, rows);
    } else if (FPlanes) {
        // The last argument is true for a positive biHeight, that is, bottom-up rows.
        ok = FToBgr.Convert(FPlanes->View(), bits, stride, FFormat.biHeight > 0);
    }
    // FPictureMade stays false here, so the next call tries again.
    if (!ok) return nullptr;
    FPictureMade = true;
    return FPicture.get();
}

std::shared_ptr<const TDevPicture> TLastPicture::Picture() {
    if (!MakePicture()) return nullptr;
    // Once it is shared, the next MakePicture allocates a new buffer rather than overwrite the
    // caller's picture.
    FPictureShared = true;
    return FPicture;
}

const TDevPicture* TLastPicture::PictureInPlace() { return MakePicture(); }

std::shared_ptr<const TDevPlanes> TLastPicture::Planes() {
    if (!FHave || FBlank || !FPlanes) return nullptr;
    if (FScaled) {
        // Whoever takes the planes may show them larger than the cells did: the full picture.
        kv::YuvView planes;
        const int rows = FFormat.biHeight < 0 ? -FFormat.biHeight : FFormat.biHeight;
        // Without the JPEG bytes a scaled picture cannot be brought back to full size, so nothing
        // is handed out.
        if (!FJpegLast || !FJpegDecoder.Decode(FJpeg.data(), FJpeg.size(), planes, FFormat.biWidth, rows))
            return nullptr;
        TDevPlanes& p = WritablePlanes();
        if (!p.Take(FJpegDecoder)) return nullptr;
        p.Turn = FTurn;
        FScaled = false;
    }
    // Marking the planes shared makes the next picture go into new planes.
    FPlanesShared = true;
    return FPlanes;
}
