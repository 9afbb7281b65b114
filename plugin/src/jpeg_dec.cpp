#include "jpeg_dec.h"

#include <turbojpeg.h>

#include <cstring>

CJpegDec::CJpegDec() : handle_(tjInitDecompress()) {}

CJpegDec::~CJpegDec()
{
    if (handle_) tjDestroy(handle_);
}

void CJpegDec::Renew()
{
    // After a failed call the handle may refuse every later picture: a damaged frame must not
    // blank the rest of the stream.
    if (handle_) tjDestroy(handle_);
    handle_ = tjInitDecompress();
}

bool CJpegDec::Decode(const uint8_t* Data, int Len, uint8_t* Out, int Width, int Height, bool BottomUp)
{
    if (!handle_) Renew();
    if (!handle_ || !Data || Len <= 0 || !Out || Width <= 0 || Height <= 0) return false;
    int jw = 0, jh = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle_, Data, static_cast<unsigned long>(Len), &jw, &jh, &subsamp, &colorspace) != 0) {
        Renew();
        return false;
    }
    if (jw <= 0 || jh <= 0 || jw > Width || jh > Height) return false;
    const size_t pitch = static_cast<size_t>(Width) * 3;
    const bool fits = (jw == Width && jh == Height);
    if (!fits) std::memset(Out, 0, pitch * Height);
    // Bottom-up, the picture's top-left corner lies in the buffer's last rows.
    uint8_t* dst = BottomUp ? Out + pitch * (Height - jh) : Out;
    const int flags = BottomUp ? TJFLAG_BOTTOMUP : 0;
    if (tjDecompress2(handle_, Data, static_cast<unsigned long>(Len), dst, jw, static_cast<int>(pitch), jh, TJPF_BGR,
                      flags) != 0) {
        const bool warning = tjGetErrorCode(handle_) == TJERR_WARNING;
        Renew();
        return warning;
    }
    return true;
}
