// Picture export: a picture fitted into a box and saved as JPEG, GIF or the 1-bit picture file,
// and the BMP of the snapshot tools. Every writer answers False on any error and never leaves a
// half-written picture: it writes a temporary file beside the target and renames it.
#pragma once

#include <QImage>
#include <QRect>

#include <cstdint>
#include <string>
#include <vector>

// Kind 0: 1-bit file; 1: JPEG; 2: GIF; any other: False. A null or empty picture: False.
bool SaveScaledImage(const QImage& Bitmap, int Kind, int MaxWidth, int MaxHeight, const std::string& FileName);
// Baseline JPEG, quality 90, 4:2:0.
bool SaveBitmapAsJpeg(const QImage& Bitmap, const std::string& FileName);
// At most 256 colours (diffused), one GIF89a picture.
bool SaveBitmapAsGif(const QImage& Bitmap, const std::string& FileName);
// 24-bit uncompressed BMP.
bool SaveBitmapAsBmp(const QImage& Bitmap, const std::string& FileName);
// The 1-bit file: 0, 0, width, height (one byte each), then one bit per pixel from the top left,
// set for pixels brighter than the picture's mean. The header holds a width and a height up to
// 255 only: larger pictures are refused (False, no file).
bool SaveBitmapAsBits(const QImage& Bitmap, const std::string& FileName);
// The bytes of the 1-bit file; False for an empty or too large picture.
bool MakeBitsFile(const QImage& Bitmap, std::vector<uint8_t>& Out);

// Fits W x H into MaxWidth x MaxHeight keeping the aspect ratio; False for an empty picture or a
// result below 1 pixel.
bool FitThumbnail(int W, int H, int MaxWidth, int MaxHeight, int& Width, int& Height);

// Where a picture goes on a printed page of that width (device pixels): from (50, 50) to the page
// width - 20 across, the height following the picture's aspect ratio.
QRect PrintRect(int PageWidth, QSize Picture);
// One page with the picture, through the printer dialog unless `Ask` is false; False on cancel.
// A PdfFile prints into that file instead of a printer.
class QWidget;
class QString;
bool PrintPicture(const QImage& Picture, QWidget* Parent, bool Ask = true, const QString* PdfFile = nullptr);

// A picture from a 24-bit DIB (rows padded to 4, bottom-up for a positive height); null when the
// buffer is too short.
QImage DibToImage(const uint8_t* Bits, size_t Length, int Width, int Height);
