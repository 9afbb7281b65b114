#pragma once
// The last picture of a device, kept the way its decoder gave it: planes (a plug-in's picture or
// one of our decoders' pictures, kept without a copy), with a JPEG picture's own bytes beside its
// planes. The cells draw the planes; the full-size 24-bit picture is made only when something
// reads it (a snapshot, message 1314, alarm pictures, motion detection, a re-encoded recording),
// exactly as the decoder's 24-bit picture was made before.
//
// Every call under the owner's lock. A picture or planes once handed out are never written
// again, nor planes held while they are drawn: the next picture goes into new ones. Nothing is
// allocated per picture while nobody takes one out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/jpeg.h"
#include "codec/yuv_picture.h"
#include "devices/dev_planes.h"

namespace kv {
class VideoDecoder;
}

class TLastPicture {
public:
    TLastPicture();
    ~TLastPicture();
    TLastPicture(const TLastPicture&) = delete;
    TLastPicture& operator=(const TLastPicture&) = delete;

    // The 24-bit format pictures are made in; rows of width x 3 bytes, or padded to 4 bytes (a
    // DIB) when Padded. Lets the picture go.
    void SetFormat(const BITMAPINFOHEADER& Format, bool Padded);
    void Clear();
    // A black picture of the format in place of the last one (a camera that went silent).
    void Blank();

    // A JPEG picture of the format's size, decoded to planes; its bytes are kept for the 24-bit
    // picture. False, with the last picture unchanged, for another size or a broken picture.
    // Turn: shown and made turned by 180 degrees. Detail (0..1]: the share of the full size the
    // cells need (TDeviceView::PictureDetail); the planes may then be decoded smaller. What is
    // handed out (Planes, Picture) is always of the full size.
    bool DecodeJpeg(const uint8_t* Data, size_t Len, bool Turn, double Detail = 1.0);
    // The picture a decoder of the owner just gave (Planes are its DecodePlanes result), moved in.
    bool TakeDecoded(kv::VideoDecoder& Decoder, const kv::YuvView& Planes, bool Turn);
    // Planes handed over by a plug-in (valid during the call): kept by reference when its keeper
    // allows it, copied otherwise.
    bool KeepPlanes(const kv::YuvView& Planes, bool Turn);

    // Planes of the last picture for the cells (valid under the owner's lock until the next
    // picture, or while held), possibly decoded smaller (see kv::YuvView::fullWidth); not Valid()
    // without one.
    kv::YuvView View() const;
    // Keeps the planes of View() as they are while the owner draws them outside its lock: until
    // the holder lets go (under the owner's lock again), the next picture goes into other planes.
    std::shared_ptr<const TDevPlanes> Hold() const { return FPlanes; }
    bool HasPicture() const { return FHave; }
    // The 24-bit picture, made now unless it was made since the last picture; null without one.
    std::shared_ptr<const TDevPicture> Picture();
    // The same, for reading under the owner's lock only (no hand-out: it may be written again by
    // the next picture's conversion).
    const TDevPicture* PictureInPlace();
    // The planes, handed out (never written again); null without a picture.
    std::shared_ptr<const TDevPlanes> Planes();

private:
    TDevPlanes& WritablePlanes();   // a new TDevPlanes once the current one was handed out
    TDevPicture* MakePicture();
    void Fresh(bool Turn);

    BITMAPINFOHEADER FFormat{};
    bool FPadded = false;
    std::shared_ptr<TDevPlanes> FPlanes;
    bool FPlanesShared = false;
    kv::JpegPlanesDecoder FJpegDecoder;
    std::vector<uint8_t> FJpeg;   // the last picture's bytes when it came as a JPEG
    bool FJpegLast = false;
    bool FScaled = false;         // the planes were decoded smaller than the format
    bool FTurn = false;
    bool FHave = false;
    bool FBlank = false;
    std::shared_ptr<TDevPicture> FPicture;
    bool FPictureShared = false;
    bool FPictureMade = false;   // FPicture is the last picture's
    kv::YuvToBgr FToBgr;
};
