// List columns that show a date and time ("yyyy-MM-dd hh:mm:ss"): wide enough for a whole one.
#pragma once

class QTreeWidget;

namespace kv {
// Widens Column of List (never narrows it) to a whole date and time in the list's font as it shows
// (the language and the skin set it), whatever digits the dates hold, and to its title; once the
// list has rows, to what the view needs for them too (a check box, an icon beside the text, a
// skin's padding).
void FitDateTimeColumn(QTreeWidget* List, int Column);
}  // namespace kv
