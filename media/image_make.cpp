/*
 * Turns a QImage into export files and printed pages. SaveScaledImage asks FitThumbnail for a size
 * that keeps the aspect ratio, scales the picture, then hands it to the 1-bit, JPEG or GIF writer.
 * The BMP, GIF and 1-bit writers build their bytes in memory and pass them to kv::WriteFileAtomic,
 * while the JPEG writer hands its rows to kv::SaveJpeg. PrintRect places the picture on a page for
 * PrintPicture. DibToImage turns a packed 24-bit DIB buffer, bottom-up or top-down, into an RGB888
 * QImage.
 */
#include "image_make.h"

#include <QBuffer>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>

#include <gif_lib.h>

#include <cstring>

#include "codec/jpeg.h"
#include "platform/paths.h"

namespace {

// An empty name is refused before any write. Otherwise the bytes are copied into a std::string for
// kv::WriteFileAtomic.
bool WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
    if (file.empty()) return false;
    return kv::WriteFileAtomic(file, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Returns the picture itself when it is already RGB888, so no conversion is made. MakeBitsFile
// relies on exactly 3 bytes per pixel in each scan line.
QImage Rgb888(const QImage& img) {
    return img.format() == QImage::Format_RGB888 ? img : img.convertToFormat(QImage::Format_RGB888);
}

// Output callback given to EGifOpen, whose UserData is the vector passed there. Each block giflib
// emits is appended, so the whole file collects in memory. Returning len reports every byte as
// taken.
int GifWrite(GifFileType* gif, const GifByteType* data, int len) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + len);
    return len;
}

}  // namespace

bool FitThumbnail(int W, int H, int MaxWidth, int MaxHeight, int& Width, int& Height) {
    if (W <= 0 || H <= 0 || MaxWidth <= 0 || MaxHeight <= 0) return false;
    const int64_t w = W, h = H, mw = MaxWidth, mh = MaxHeight;
    // Aspect ratios are compared by cross multiplication in 64 bits, so large sides cannot
    // overflow. A picture as wide or wider than the box fills the width. Example: 3x2 into 100x100
    // gives 300 >= 200, so Width is 100 and Height is (400 + 3) / 6 = 67, with 66.67 rounded.
    if (w * mh >= h * mw) {
        Width = MaxWidth;
        Height = static_cast<int>((2 * mw * h + w) / (2 * w));   // rounded, exactly
    } else {
        Height = MaxHeight;
        // The taller case truncates instead. Example: 2x3 into 100x100 gives 200 < 300, so Height
        // is 100 and Width is 200 / 3 = 66.
        Width = static_cast<int>(mh * w / h);                     // truncated
    }
    // An extreme ratio can shrink the short side to 0. Example: 1000x1 into 10x10 gives Height (20
    // + 1000) / 2000 = 0, so the call fails.
    return Width >= 1 && Height >= 1;
}

bool SaveBitmapAsJpeg(const QImage& Bitmap, const std::string& FileName) {
    if (Bitmap.isNull() || Bitmap.width() <= 0 || Bitmap.height() <= 0 || FileName.empty()) return false;
    // The rows are passed with bytesPerLine as the stride, because Qt pads each scan line to 4
    // bytes.
    const QImage bgr = Bitmap.convertToFormat(QImage::Format_BGR888);
    return kv::SaveJpeg(FileName, bgr.constBits(), bgr.width(), bgr.height(),
                        static_cast<size_t>(bgr.bytesPerLine()), false);
}

bool SaveBitmapAsBmp(const QImage& Bitmap, const std::string& FileName) {
    if (Bitmap.isNull() || FileName.empty()) return false;
    QByteArray bytes;
    QBuffer buf(&bytes);
    // The BMP is encoded into the in-memory buffer first, so the file is only written once
    // encoding has succeeded.
    if (!buf.open(QIODevice::WriteOnly)) return false;
    // A 32-bit picture is written as 24-bit uncompressed rows.
    if (!Bitmap.convertToFormat(QImage::Format_RGB32).save(&buf, "BMP")) return false;
    return kv::WriteFileAtomic(FileName, bytes.toStdString());
}

bool SaveBitmapAsGif(const QImage& Bitmap, const std::string& FileName) {
    if (Bitmap.isNull() || Bitmap.width() <= 0 || Bitmap.height() <= 0 || FileName.empty()) return false;
    // The GIF screen and image descriptors store 16-bit sizes.
    if (Bitmap.width() > 65535 || Bitmap.height() > 65535) return false;
    // Qt reduces the picture to an 8-bit palette with error diffusion. An empty table, or one
    // above 256 entries, is refused below.
    const QImage idx = Bitmap.convertToFormat(QImage::Format_Indexed8, Qt::DiffuseDither);
    if (idx.isNull()) return false;
    const QList<QRgb> table = idx.colorTable();
    if (table.isEmpty() || table.size() > 256) return false;

    std::vector<uint8_t> out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, GifWrite, &err);
    if (!gif) return false;
    // The palette is padded to 256 zeroed entries. This gives GifMakeMapObject a power-of-two
    // count that matches the 8 bits per pixel in the screen descriptor.
    GifColorType colors[256];
    std::memset(colors, 0, sizeof colors);
    for (int i = 0; i < table.size(); ++i)
        colors[i] = GifColorType{static_cast<GifByteType>(qRed(table[i])), static_cast<GifByteType>(qGreen(table[i])),
                                 static_cast<GifByteType>(qBlue(table[i]))};
    ColorMapObject* map = GifMakeMapObject(256, colors);
    bool ok = map != nullptr;
    if (ok) {
        // true selects the GIF89 header.
        EGifSetGifVersion(gif, true);
        ok = EGifPutScreenDesc(gif, idx.width(), idx.height(), 8, 0, map) == GIF_OK &&
             EGifPutImageDesc(gif, 0, 0, idx.width(), idx.height(), false, nullptr) == GIF_OK;
        // Rows are written top to bottom and stop at the first failure. The const_cast is there
        // because EGifPutLine takes a non-const row pointer.
        for (int y = 0; ok && y < idx.height(); ++y)
            ok = EGifPutLine(gif, const_cast<GifPixelType*>(idx.constScanLine(y)), idx.width()) == GIF_OK;
        GifFreeMapObject(map);
    }
    // The close runs even after a failure, so gif is always released. A failed close fails the
    // whole save, and nothing reaches the file.
    if (EGifCloseFile(gif, &err) != GIF_OK) ok = false;
    return ok && WriteBytes(FileName, out);
}

// Two passes over the picture. The first sums every channel byte. The second sets one bit per
// pixel, row by row, with the most significant bit first. Bytes 0 and 1 stay zero.
bool MakeBitsFile(const QImage& Bitmap, std::vector<uint8_t>& Out) {
    if (Bitmap.isNull() || Bitmap.width() <= 0 || Bitmap.height() <= 0) return false;
    // The header has one byte for each: refuse what it cannot hold.
    if (Bitmap.width() > 255 || Bitmap.height() > 255) return false;
    const QImage img = Rgb888(Bitmap);
    const int w = img.width(), h = img.height();
    uint64_t sum = 0;
    for (int y = 0; y < h; ++y) {
        const uchar* p = img.constScanLine(y);
        for (int x = 0; x < 3 * w; ++x) sum += p[x];
    }
    const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    // n pixels need (n + 7) / 8 bytes after the 4-byte header. Example: 10x10 is 100 pixels, so 13
    // bytes, 17 in all.
    Out.assign(4 + (n + 7) / 8, 0);
    Out[2] = static_cast<uint8_t>(w);
    Out[3] = static_cast<uint8_t>(h);
    uint64_t k = 0;
    for (int y = 0; y < h; ++y) {
        const uchar* p = img.constScanLine(y);
        for (int x = 0; x < w; ++x, ++k) {
            // Example: two pixels with channel sums 30 and 60 give sum 90 and n 2. Then 60 * 2 =
            // 120 > 90 sets the bit, and 30 * 2 = 60 does not.
            const uint64_t own = static_cast<uint64_t>(p[3 * x]) + p[3 * x + 1] + p[3 * x + 2];
            // "own mean above the picture's mean", exactly: own / 3 > sum / (3 n).
            if (own * n > sum) Out[4 + k / 8] |= static_cast<uint8_t>(0x80u >> (k % 8));
        }
    }
    return true;
}

bool SaveBitmapAsBits(const QImage& Bitmap, const std::string& FileName) {
    std::vector<uint8_t> bytes;
    // Short-circuit order: no file is touched when the name is empty or the bits cannot be made.
    return !FileName.empty() && MakeBitsFile(Bitmap, bytes) && WriteBytes(FileName, bytes);
}

bool SaveScaledImage(const QImage& Bitmap, int Kind, int MaxWidth, int MaxHeight, const std::string& FileName) {
    // A Kind outside 0..2 is refused before any scaling work.
    if (Bitmap.isNull() || Kind < 0 || Kind > 2) return false;
    int w = 0, h = 0;
    if (!FitThumbnail(Bitmap.width(), Bitmap.height(), MaxWidth, MaxHeight, w, h)) return false;
    // The aspect ratio is ignored here because FitThumbnail already kept it. Fast scaling picks
    // the nearest pixels.
    const QImage scaled = Bitmap.scaled(w, h, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (scaled.isNull()) return false;
    switch (Kind) {
    case 0: return SaveBitmapAsBits(scaled, FileName);
    case 1: return SaveBitmapAsJpeg(scaled, FileName);
    // Only Kind 2 reaches here, because the check above already refused any other value.
    default: return SaveBitmapAsGif(scaled, FileName);
    }
}

// Example: a page 1000 wide and a 400x300 picture give right 980 and bottom 300 * 1000 / 400 - 20
// = 730. The result is QRect(50, 50, 930, 680).
QRect PrintRect(int PageWidth, QSize Picture) {
    if (Picture.width() <= 0 || Picture.height() <= 0) return {};
    const int right = PageWidth - 20;
    const int bottom = static_cast<int>(static_cast<int64_t>(Picture.height()) * PageWidth / Picture.width()) - 20;
    return QRect(50, 50, right - 50, bottom - 50);
}

bool PrintPicture(const QImage& Picture, QWidget* Parent, bool Ask, const QString* PdfFile) {
    if (Picture.isNull()) return false;
    QPrinter printer(QPrinter::HighResolution);
    if (PdfFile) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(*PdfFile);
    }
    // Without the dialog, the printer's current settings are used, or the PDF file when one was
    // given.
    if (Ask) {
        QPrintDialog dlg(&printer, Parent);
        if (dlg.exec() != QDialog::Accepted) return false;
    }
    QPainter painter;
    if (!painter.begin(&printer)) return false;
    // printer.width() is in device pixels, the unit PrintRect expects.
    painter.drawImage(PrintRect(printer.width(), Picture.size()), Picture);
    return painter.end();
}

QImage DibToImage(const uint8_t* Bits, size_t Length, int Width, int Height) {
    // A height of 0 is refused. A negative height marks top-down rows.
    if (!Bits || Width <= 0 || Height == 0) return {};
    const int h = Height < 0 ? -Height : Height;
    // Rows are padded to 4 bytes. Example: width 5 gives 15 bytes, rounded up to 16.
    const size_t stride = (static_cast<size_t>(Width) * 3 + 3) & ~size_t(3);
    if (Length < stride * static_cast<size_t>(h)) return {};
    // This QImage reads Bits in place. The mirror or conversion below produces a new image that
    // does not refer to the buffer.
    QImage img(Bits, Width, h, static_cast<qsizetype>(stride), QImage::Format_BGR888);
    return Height > 0 ? img.mirrored(false, true).convertToFormat(QImage::Format_RGB888)
                      : img.convertToFormat(QImage::Format_RGB888);
}
