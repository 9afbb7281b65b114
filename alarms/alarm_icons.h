#pragma once
// The 16 x 16 icons of the alarm items, drawn rather than shipped: a coloured badge with a short
// sign per item, on red, the colour the entry dialog treats as transparent.

#include <QImage>

#include <string>

namespace kv {
// Null for a name that has no icon.
QImage DrawAlarmIcon(const std::string& IconName);
}
