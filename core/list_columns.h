#pragma once
// Lists whose columns show their titles and rows whole, in any language and font.

class QTreeWidget;

namespace kv {
// Widens each column of List (never narrows one) to its title and, whenever rows come or change, to
// what its rows need; the last column too, which otherwise stretches only over the room the others
// leave (with none left, the list scrolls to it). The fitting runs once the event loop is back,
// however many rows came. Calling it again changes nothing.
void KeepColumnsWhole(QTreeWidget* List);
}  // namespace kv
