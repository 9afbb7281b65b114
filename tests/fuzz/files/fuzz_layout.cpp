// "Layout.ini": the wall layouts a user may edit. Every section is read as a layout; no layout
// may hold more cells than a wall can show.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_folder.h"
#include "media/split_show.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const std::string& dir = kvfuzz::Folder("layout");
    if (!kvfuzz::WriteInput(dir + "Layout.ini", data, size)) return 0;
    for (const std::string& name : ReadLayoutNames(dir)) {
        TWallLayout l = ReadWallLayout(FindLayoutFile(dir), name);
        int cells = 0;
        for (const TLayoutBlock& b : l.Blocks) {
            if (b.Columns < 1 || b.Rows < 1) __builtin_trap();
            cells += b.Columns * b.Rows;
        }
        if (cells != l.CellCount || cells > TSplitShow::kMaxCells) __builtin_trap();
    }
    return 0;
}
