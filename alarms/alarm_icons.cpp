/*
 * Draws the 16 x 16 alarm item icons on demand from a fixed table that maps each icon name to a
 * badge colour and a short sign. The table is built once, on the first call.
 */
#include "alarms/alarm_icons.h"

#include <QFont>
#include <QPainter>

#include <map>

namespace kv {

QImage DrawAlarmIcon(const std::string& IconName) {
    struct Look {
        QColor colour;
        const char* sign;
    };
    static const std::map<std::string, Look> looks = {
        {"AlarmIcon_Snd", {QColor(0x2E, 0x7D, 0x32), "\u266A"}},   {"AlarmIcon_SaveVideo", {QColor(0xC6, 0x28, 0x28), "R"}},
        {"AlarmIcon_SavePic", {QColor(0x6A, 0x1B, 0x9A), "P"}},    {"AlarmIcon_JiShu", {QColor(0x4A, 0x14, 0x8C), "#"}},
        {"AlarmIcon_DevSnd", {QColor(0x00, 0x69, 0x5C), "S"}},     {"AlarmIcon_Email", {QColor(0x15, 0x65, 0xC0), "@"}},
        {"AlarmIcon_FTP", {QColor(0x28, 0x35, 0x93), "F"}},        {"AlarmIcon_USBGPIO", {QColor(0x37, 0x47, 0x4F), "U"}},
        {"AlarmIcon_SMS", {QColor(0xEF, 0x6C, 0x00), "M"}},        {"AlarmIcon_Tel", {QColor(0x55, 0x8B, 0x2F), "T"}},
        {"AlarmIcon_SMSModem", {QColor(0xE6, 0x51, 0x00), "G"}},   {"AlarmIcon_Skype", {QColor(0x02, 0x88, 0xD1), "S"}},
        {"AlarmIcon_Preset", {QColor(0x5D, 0x40, 0x37), "\u25CE"}}, {"AlarmIcon_CallApp", {QColor(0x42, 0x42, 0x42), ">"}},
        {"AlarmIcon_CallUrl", {QColor(0x00, 0x83, 0x8F), "W"}},
    };
    const auto it = looks.find(IconName);
    // An icon name missing from the table yields a null image.
    if (it == looks.end()) return {};
    QImage img(16, 16, QImage::Format_RGB32);
    // The whole image is filled red first, so the one-pixel frame around the 14 x 14 badge stays
    // in the transparent colour.
    img.fill(QColor(0xFF, 0, 0));
    QPainter p(&img);
    // Antialiasing is off so that no blended pixels appear between the badge and the red frame.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(it->second.colour);
    p.drawRect(1, 1, 14, 14);
    QFont f = p.font();
    f.setPixelSize(11);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    // The sign is drawn white, bold and 11 pixels high, centred within the badge area.
    p.drawText(QRect(1, 1, 14, 14), Qt::AlignCenter, QString::fromUtf8(it->second.sign));
    return img;
}

}  // namespace kv
