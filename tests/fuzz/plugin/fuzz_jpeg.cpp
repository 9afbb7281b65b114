// Camera JPEG pictures through both decoders: the plug-in's live decoder (into a picture of the
// announced size) and the shared one of snapshots and alarm pictures. The first two bytes pick
// the announced size; after a failed picture the next one must still decode as before.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/jpeg.h"
#include "jpeg_dec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 20) return 0;
    const int w = 8 + (data[0] % 64) * 8;
    const int h = 8 + (data[1] % 64) * 8;
    std::vector<uint8_t> jpeg(data + 2, data + size);
    const int len = static_cast<int>(jpeg.size());
    const uint8_t* p = jpeg.empty() ? nullptr : jpeg.data();

    static CJpegDec live;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
    live.Decode(p, len, out.data(), w, h, (data[0] & 1) != 0);

    kv::BitmapInfoHeader fmt{};
    if (ReadJpegFormat(p, len, fmt) && fmt.biWidth > 0 && fmt.biWidth <= 2048 && fmt.biHeight > 0 &&
        fmt.biHeight <= 2048) {
        // Capacity from the header; the decoder must keep inside it whatever the data says.
        std::vector<uint8_t> dib(static_cast<size_t>(fmt.biSizeImage ? fmt.biSizeImage : 1));
        DecodeJpegToDib(p, len, dib.data(), dib.size(), (data[1] & 1) != 0);
        std::vector<uint8_t> bgr;
        kv::BitmapInfoHeader f2{};
        kv::DecodeJpegToBgr(p, jpeg.size(), bgr, f2);
    }
    return 0;
}
