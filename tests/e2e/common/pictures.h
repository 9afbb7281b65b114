// What end-to-end tests look for in a grabbed cell.
#pragma once

#include <QColor>
#include <QImage>

namespace e2e {

// Hue buckets (of twelve) holding at least 40 clearly coloured pixels: the simulator's colour bars
// give many, a blank cell with its grey bars next to none.
inline int ColourfulHues(const QImage& image) {
    int counts[12] = {};
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < img.height(); y += 2)
        for (int x = 0; x < img.width(); x += 2) {
            const QColor c = QColor::fromRgb(img.pixel(x, y));
            if (c.hsvSaturation() > 120 && c.value() > 60 && c.hsvHue() >= 0) ++counts[c.hsvHue() / 30];
        }
    int hues = 0;
    for (int n : counts)
        if (n >= 40) ++hues;
    return hues;
}

}  // namespace e2e
