// MJPEG pictures to 24-bit BGR through libturbojpeg.
#pragma once

#include <cstdint>

class CJpegDec {
public:
    CJpegDec();
    ~CJpegDec();
    CJpegDec(const CJpegDec&) = delete;
    CJpegDec& operator=(const CJpegDec&) = delete;

    // Decodes into a picture of Width x Height, rows of Width x 3 bytes (bottom-up when BottomUp).
    // A smaller JPEG goes to the top-left corner with the rest black; a larger one is refused
    // (false) and nothing is written. A decoder warning counts as success; grey is expanded.
    bool Decode(const uint8_t* Data, int Len, uint8_t* Out, int Width, int Height, bool BottomUp);

private:
    void Renew();
    void* handle_ = nullptr;
};
