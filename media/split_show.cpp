/*
 * Lays out a wall of video panes inside a host widget from a named section of Layout.ini, and
 * pages devices through those panes. Device groups come from a tree. In turn-page mode 1 each pane
 * shows one group's current device, and turning steps those current devices; otherwise devices run
 * flat, one page at a time from pageOffset_. ApplyLayout needs its order: read the layout, create,
 * place, then fill. An optional key cell takes the device meant for the key slot, and the slot
 * stays empty. lock_ is recursive because selection helpers nest under it.
 */
#include "media/split_show.h"

#include <QEvent>
#include <QTreeWidget>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "devices/remote_dev_base.h"
#include "platform/ini_file.h"
#include "platform/paths.h"

namespace {

// Trims surrounding whitespace and then needs the whole rest to be a base-10 int. " 12 " gives 12.
// "12a", "", and anything beyond int range fail.
bool ParseInt(std::string s, int& out) {
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    // errno catches overflow of long itself, and *end != 0 rejects trailing characters.
    if (errno != 0 || *end != 0 || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// One entry: eight integers separated by commas.
bool ParseBlock(const std::string& text, TLayoutBlock& b) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // Empty pieces are kept, so "1,,2" or a trailing comma yields an empty field. That field,
        // or a ninth one, makes the whole entry fail.
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (parts.size() != 8) return false;
    int v[8];
    for (int i = 0; i < 8; ++i)
        if (!ParseInt(parts[i], v[i])) return false;
    b = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    return true;
}

// Halves round upward: 2.5 gives 3, and -2.5 gives -2 because trunc(-2.0) is -2.
int Round(double v) { return static_cast<int>(std::trunc(v + 0.5)); }

}  // namespace

std::string FindLayoutFile(const std::string& Folder) { return kv::FindFileNoCase(Folder, "Layout.ini"); }

TWallLayout ReadWallLayout(const std::string& FileName, const std::string& Section) {
    TWallLayout l;
    // A missing file gives a default-constructed layout with no blocks. CreatePanes then makes no
    // panes.
    if (!kv::FileExists(FileName)) return l;
    kv::IniFile ini(FileName);
    l.W = ini.ReadInteger(Section, "w", 0);
    l.H = ini.ReadInteger(Section, "h", 0);
    l.Key = ini.ReadInteger(Section, "key", -1);
    // Entries are keyed "1", "2", and so on, and are read in order. The first one that is missing
    // or malformed ends the list, so later numbers are never seen.
    for (int i = 1; i <= TSplitShow::kMaxBlocks; ++i) {
        const std::string text = ini.ReadString(Section, std::to_string(i), "");
        TLayoutBlock b;
        if (text.empty() || !ParseBlock(text, b)) break;
        // A block without cells, or one that would make more cells than a wall can hold, ends
        // the layout like a malformed entry.
        if (b.Columns < 1 || b.Rows < 1) break;
        const long long cells = static_cast<long long>(b.Columns) * b.Rows;
        // Checking against the room left keeps CellCount at or below kMaxCells. cells is 64-bit,
        // so Columns * Rows cannot overflow.
        if (cells > TSplitShow::kMaxCells - l.CellCount) break;
        l.Blocks.push_back(b);
        l.CellCount += static_cast<int>(cells);
    }
    return l;
}

std::vector<std::string> ReadLayoutNames(const std::string& Folder) {
    const std::string file = FindLayoutFile(Folder);
    if (!kv::FileExists(file)) return {};
    kv::IniFile ini(file);
    return ini.ReadSections();
}

namespace {
// Passes each resize of the host to UpdateLayout. It returns false so the host still handles the
// event itself.
class HostWatch : public QObject {
public:
    explicit HostWatch(TSplitShow* wall) : wall_(wall) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Resize) wall_->UpdateLayout();
        return false;
    }

private:
    TSplitShow* wall_;
};
}  // namespace

TSplitShow::TSplitShow(QWidget* HostPanel) : host_(HostPanel) {
    if (host_) {
        hostWatch_ = std::make_unique<HostWatch>(this);
        // The filter exists only when there is a host, which is why the destructor checks both.
        host_->installEventFilter(hostWatch_.get());
    }
}

TSplitShow::~TSplitShow() {
    // The filter is removed before the panes go, so no resize reaches a wall that is being
    // destroyed.
    if (host_ && hostWatch_) host_->removeEventFilter(hostWatch_.get());
    hostWatch_.reset();
    groups_.clear();
    FreePanes();
}

TfrmRemote_Paint* TSplitShow::Pane(int Index) const {
    return Index >= 0 && Index < static_cast<int>(panes_.size()) ? panes_[Index] : nullptr;
}

void TSplitShow::ApplyLayout(const std::string& Folder, const std::string& Name) {
    layoutName_ = Name;
    LoadLayout(FindLayoutFile(Folder));
    CreatePanes(layout_.CellCount, host_);
    PlacePanes();
    // A new layout always starts at the first page, and FillPanes resets the offset again.
    pageOffset_ = 0;
    FillPanes(false, true);
}

void TSplitShow::LoadLayout(const std::string& FileName) {
    key_ = -1;
    keySlot_ = -1;
    layout_ = ReadWallLayout(FileName, layoutName_);
    // highIndex_ is the last cell index, or -1 when there are no cells. Most methods test that
    // value before touching panes_.
    highIndex_ = layout_.CellCount - 1;
    key_ = layout_.Key;
    // The key must lie below the last cell. With 9 cells, key 8 is rejected and becomes -1.
    if (key_ < 0 || key_ >= highIndex_) key_ = -1;
    // The key slot is cell 0, or cell 1 when the key itself is cell 0.
    keySlot_ = key_ >= 0 ? (key_ == 0 ? 1 : 0) : 0;
}

void TSplitShow::CreatePanes(int Count, QWidget* Parent) {
    FreePanes();
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (int i = 0; i < Count; ++i) {
        auto* cell = new TfrmRemote_Paint(Parent);
        // Panes stay hidden until PlacePanes gives them geometry. Tag records each pane's index.
        cell->hide();
        cell->setProperty("Tag", i);
        cell->SetOnSelect([this](TfrmRemote_Paint* c, int f) { PaneSelected(c, f); });
        cell->SetOnMouseDown([this](TfrmRemote_Paint* c, Qt::MouseButton b, Qt::KeyboardModifiers s, int x, int y) {
            PaneMouseDown(c, b, s, x, y);
        });
        cell->SetOnFullScreen([this](TfrmRemote_Paint* c) {
            if (onFullScreen_) onFullScreen_(c);
        });
        cell->SetOnClick([this](TfrmRemote_Paint* c) { PaneClick(c); });
        panes_.push_back(cell);
    }
}

void TSplitShow::FreePanes() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (TfrmRemote_Paint* cell : panes_) {
        try {
            // Each pane's device is dropped before the pane is deleted. A throw from one pane is
            // swallowed so the rest are still freed.
            cell->SetDevice(nullptr);
            delete cell;
        } catch (...) {
        }
    }
    panes_.clear();
}

void TSplitShow::PlacePanes() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (highIndex_ < 0 || !host_) return;
    const int cw = host_->width(), ch = host_->height();
    // Layout units are mapped onto the host's size less a 1-pixel border on each side. max(1, …)
    // keeps the scale from being zero or dividing by zero.
    const double sx = std::max(1, layout_.W) / static_cast<double>(std::max(1, cw - 2));
    const double sy = std::max(1, layout_.H) / static_cast<double>(std::max(1, ch - 2));
    size_t index = 0;
    for (const TLayoutBlock& b : layout_.Blocks) {
        // Layout W 1920 on a 962-pixel host gives sx = 1920/960 = 2. A block at X 960 with cells
        // 480 wide lands at 480, with cells 240 wide. Its column c then starts at 480 + 240*c + 1.
        const int x = Round(b.X / sx), y = Round(b.Y / sy);
        const int w = Round(b.CellWidth / sx), h = Round(b.CellHeight / sy);
        for (int r = 0; r < b.Rows; ++r)
            for (int c = 0; c < b.Columns; ++c) {
                // Placement stops once every pane has been placed.
                if (index >= panes_.size()) return;
                const int left = x + w * c + 1, top = y + h * r + 1;
                // Width and height are clipped so a cell stays 2 pixels inside the host's right
                // and bottom edges, and never go below 0.
                const int width = std::max(0, std::min(cw - left - 2, w));
                const int height = std::max(0, std::min(ch - top - 2, h));
                panes_[index++]->setGeometry(left, top, width, height);
            }
    }
    for (TfrmRemote_Paint* cell : panes_) cell->show();
}

void TSplitShow::UpdateLayout() {
    PlacePanes();
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // Each pane's video is invalidated after it has been re-placed, so it redraws at its new size.
    for (TfrmRemote_Paint* cell : panes_) cell->InvalidateVideo();
}

int TSplitShow::PageSize() const {
    if (highIndex_ < 0) return 0;
    // A key cell costs the page one device. 9 cells with a key hold 8 devices per page.
    return key_ >= 0 ? highIndex_ : highIndex_ + 1;
}

int TSplitShow::DeviceTotal() const {
    int total = 0;
    for (const TDevGroupRec& g : groups_) total += static_cast<int>(g.Devices.size());
    return total;
}

// Trace with 9 cells (highIndex_ 8), key 3 and key slot 0: device 0 goes to cell 3, and cell 0 is
// emptied. Devices 1 and 2 go to cells 1 and 2. From device 3 on, skip shifts each device one cell
// up, so device 3 goes to cell 4.
void TSplitShow::FillPanes(bool, bool ResetOffset) {
    if (ResetOffset) pageOffset_ = 0;
    std::lock_guard<std::recursive_mutex> lk(lock_);
    try {
        if (highIndex_ < 0 || panes_.empty()) return;
        std::vector<std::shared_ptr<TRemote_Dev_Base>> devices;
        GetPageDevices(devices);
        const bool hasKey = key_ >= 0;
        // With a key cell the key slot stays empty, so a page holds one device fewer than cells.
        const int last = std::min(hasKey ? highIndex_ - 1 : highIndex_, static_cast<int>(devices.size()) - 1);
        int skip = 0;
        for (int d = 0; d <= last; ++d) {
            if (hasKey && d == key_) skip = 1;
            int target = d + skip;
            if (hasKey && target == keySlot_) {
                panes_[keySlot_]->SetDevice(nullptr);
                target = key_;
            }
            if (target < 0 || target > highIndex_) continue;
            panes_[target]->SetDevice(devices[d]);
        }
        int i = last + 1;
        if (hasKey && i > keySlot_) ++i;
        // Remaining cells lose their devices, except the key cell, which keeps the device placed
        // above.
        for (; i <= highIndex_; ++i)
            if (!(hasKey && i == key_)) panes_[i]->SetDevice(nullptr);
    } catch (...) {
    }
}

void TSplitShow::ClearPanes() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (TfrmRemote_Paint* cell : panes_) cell->SetDevice(nullptr);
}

// Each top-level node becomes one group, holding the devices beneath it at any depth in
// depth-first order. A node that has a device is a leaf, and its children are not visited. Groups
// with no devices are dropped, so groups_ never holds an empty group.
void TSplitShow::LoadGroups(const std::vector<TWallTreeNode>& TopLevel) {
    groups_.clear();
    std::function<void(const TWallTreeNode&, TDevGroupRec&)> collect = [&](const TWallTreeNode& n, TDevGroupRec& g) {
        for (const TWallTreeNode& child : n.Children) {
            if (child.Device)
                g.Devices.push_back(child.Device);
            else
                collect(child, g);
        }
    };
    for (const TWallTreeNode& node : TopLevel) {
        TDevGroupRec g;
        if (node.Device)
            g.Devices.push_back(node.Device);
        else
            collect(node, g);
        if (!g.Devices.empty()) groups_.push_back(std::move(g));
    }
}

void TSplitShow::LoadGroups(QTreeWidget* Tree,
                            const std::function<std::shared_ptr<TRemote_Dev_Base>(QTreeWidgetItem*)>& DeviceOf) {
    // An item that DeviceOf maps to a device becomes a leaf, and its child items are ignored.
    std::function<TWallTreeNode(QTreeWidgetItem*)> build = [&](QTreeWidgetItem* item) {
        TWallTreeNode n;
        n.Device = DeviceOf(item);
        if (!n.Device)
            for (int i = 0; i < item->childCount(); ++i) n.Children.push_back(build(item->child(i)));
        return n;
    };
    std::vector<TWallTreeNode> top;
    if (Tree)
        for (int i = 0; i < Tree->topLevelItemCount(); ++i) top.push_back(build(Tree->topLevelItem(i)));
    LoadGroups(top);
}

// In mode 1 the list has one device per group: up to highIndex_ + 1 groups from pageOffset_, each
// giving its current device. Otherwise it is every device after the first pageOffset_, in group
// order, and FillPanes uses only as many as fit.
void TSplitShow::GetPageDevices(std::vector<std::shared_ptr<TRemote_Dev_Base>>& List) {
    List.clear();
    if (turnPageMode_ == 1) {
        const int groups = static_cast<int>(groups_.size());
        // An offset past the groups, for example after reloading fewer groups, restarts at the
        // first group.
        if (pageOffset_ < 0 || pageOffset_ >= groups) pageOffset_ = 0;
        const int last = std::min(pageOffset_ + highIndex_, groups - 1);
        for (int i = pageOffset_; i <= last; ++i) {
            TDevGroupRec& g = groups_[i];
            if (g.Current < 0 || g.Current >= static_cast<int>(g.Devices.size())) g.Current = 0;
            List.push_back(g.Devices[g.Current]);
        }
        return;
    }
    int skip = pageOffset_;
    for (const TDevGroupRec& g : groups_)
        for (const auto& d : g.Devices) {
            if (skip > 0) {
                --skip;
                continue;
            }
            List.push_back(d);
        }
}

// The flag goes to every group holding the device, since a device may appear in more than one
// group.
void TSplitShow::SetGroupFlag(const TRemote_Dev_Base* Device, uint8_t Value) {
    for (TDevGroupRec& g : groups_)
        for (const auto& d : g.Devices)
            if (d.get() == Device) g.Flag = Value;
}

void TSplitShow::TurnPage(bool Forward, uint8_t Mask) {
    if (turnPageMode_ == 1) {
        const int groups = static_cast<int>(groups_.size());
        const int last = std::min(pageOffset_ + highIndex_, groups - 1);
        // Only groups on the current page whose Flag shares no bit with Mask are stepped. Backward
        // from Current 0 in a 3-device group gives (0 - 1 + 3) % 3 = 2.
        for (int i = std::max(0, pageOffset_); i <= last; ++i) {
            TDevGroupRec& g = groups_[i];
            if ((g.Flag & Mask) != 0 || g.Devices.empty()) continue;
            const int n = static_cast<int>(g.Devices.size());
            g.Current = Forward ? (g.Current + 1) % n : (g.Current - 1 + n) % n;
            if (g.Current < 0 || g.Current >= n) g.Current = 0;
        }
        FillPanes(false, false);
    } else {
        const int n = key_ >= 0 ? highIndex_ - 1 : highIndex_;
        const int total = DeviceTotal();
        const int old = pageOffset_;
        if (Forward) {
            // With 9 cells and no key, n is 8 and a page is 9 devices. Forward moves only while
            // devices remain beyond this page, and backward stops at offset 0.
            if (n + pageOffset_ < total - 1) pageOffset_ += n + 1;
        } else if (pageOffset_ > 0) {
            pageOffset_ = std::max(0, pageOffset_ - n - 1);
        }
        if (pageOffset_ != old) FillPanes(false, false);
    }
    // This always re-selects the selected pane, so onSelect_ fires again for the pane's new
    // device.
    DoSelectPane(GetSelectedPane(), false);
}

void TSplitShow::CanTurnPage(bool& Previous, bool& Next) {
    if (turnPageMode_ == 1) {
        Previous = Next = true;
        return;
    }
    Previous = pageOffset_ > 0;
    // Uses the same test as TurnPage, so Next is true exactly when a forward turn would move.
    Next = pageOffset_ + (key_ >= 0 ? highIndex_ - 1 : highIndex_) < DeviceTotal() - 1;
}

namespace {
// The cell FillPanes gives the d-th device of a page.
int CellOfPageIndex(int d, int key, int keySlot) {
    if (key < 0) return d;
    // This mirrors FillPanes. With key 3 and slot 0, page index 0 maps to cell 3, 1 to cell 1, and
    // 3 to cell 4.
    const int target = d + (d >= key ? 1 : 0);
    return target == keySlot ? key : target;
}
}  // namespace

void TSplitShow::ShowDevicePage(const TRemote_Dev_Base* Device, int Index) {
    const int page = PageSize();
    if (page <= 0) return;
    const int old = pageOffset_;
    if (turnPageMode_ == 1) {
        for (int gi = 0; gi < static_cast<int>(groups_.size()); ++gi) {
            TDevGroupRec& g = groups_[gi];
            for (int di = 0; di < static_cast<int>(g.Devices.size()); ++di)
                if (g.Devices[di].get() == Device) {
                    g.Current = di;
                    // The offset moves to the start of the page holding the group. With 8 groups
                    // per page, group 11 gives offset 8. The panes are refilled even if that page
                    // was already showing, because Current changed.
                    pageOffset_ = page * (gi / page);
                    FillPanes(false, false);
                    return;
                }
        }
        return;
    }
    if (Index < 0) return;
    // Index is the device's flat position. With 8 per page, Index 20 gives offset 16.
    pageOffset_ = page * (Index / page);
    if (pageOffset_ != old) FillPanes(false, false);
}

// At most one pane is selected at a time. A null Cell is ignored. onSelect_ runs on every
// selection unless OnlyIfChanged finds the pane already selected.
void TSplitShow::DoSelectPane(TfrmRemote_Paint* Cell, bool OnlyIfChanged) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    try {
        if (!Cell) return;
        if (Cell->IsSelected() && OnlyIfChanged) return;
        for (TfrmRemote_Paint* c : panes_)
            if (c != Cell && c->IsSelected()) c->SetSelected(false);
        Cell->SetSelected(true);
        if (onSelect_) onSelect_(Cell, 1);
    } catch (...) {
    }
}

void TSplitShow::PaneSelected(TfrmRemote_Paint* Cell, int Flag) { DoSelectPane(Cell, Flag != 0); }

void TSplitShow::PaneMouseDown(TfrmRemote_Paint* Cell, Qt::MouseButton B, Qt::KeyboardModifiers S, int X, int Y) {
    if (onMouseDown_) onMouseDown_(Cell, B, S, X, Y);
}

void TSplitShow::SelectPane(int Index) {
    // The index must name both a layout cell and a created pane.
    if (Index < 0 || Index > highIndex_ || Index >= PaneCount()) return;
    DoSelectPane(panes_[Index], true);
}

void TSplitShow::SelectNextPane(bool Forward) {
    if (panes_.empty()) return;
    int i = 0;
    for (int k = 0; k < PaneCount(); ++k)
        if (panes_[k]->IsSelected()) {
            i = k;
            break;
        }
    // With no pane selected, the search starts from 0, so forward selects pane 1. Forward stops at
    // highIndex_ and backward at 0.
    const int target = Forward ? std::min(i + 1, highIndex_) : std::max(0, i - 1);
    DoSelectPane(panes_[target], true);
}

void TSplitShow::SelectDevicePane(const TRemote_Dev_Base* Device) {
    const int page = PageSize();
    if (page <= 0) return;
    int p = 0;
    if (turnPageMode_ == 1) {
        for (int gi = 0; gi < static_cast<int>(groups_.size()); ++gi)
            for (const auto& d : groups_[gi].Devices)
                if (d.get() == Device) {
                    // In mode 1 the position within a page is the group's index modulo the page
                    // size.
                    p = gi % page;
                    goto found;
                }
    } else {
        int pos = 0;
        for (const TDevGroupRec& g : groups_)
            for (const auto& d : g.Devices) {
                if (d.get() == Device) {
                    p = pos % page;
                    goto found;
                }
                ++pos;
            }
        // A device that is not found gives the total device count modulo the page size. In mode 1
        // it stays 0.
        p = pos % page;
    }
found:
    // Page positions are turned into cells with the same key mapping FillPanes used.
    const int cell = CellOfPageIndex(p, key_, keySlot_);
    if (TfrmRemote_Paint* c = Pane(cell)) DoSelectPane(c, true);
}

void TSplitShow::PaneClick(TfrmRemote_Paint* Cell) {
    // Empty panes cannot be selected by clicking. Unlike DoSelectPane, a click does not call
    // onSelect_.
    if (!Cell || !Cell->GetDevice()) return;
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (TfrmRemote_Paint* sel = GetSelectedPane(); sel && sel != Cell) sel->SetSelected(false);
    Cell->SetSelected(true);
}

TfrmRemote_Paint* TSplitShow::GetSelectedPane() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (TfrmRemote_Paint* c : panes_)
        if (c->IsSelected()) return c;
    return nullptr;
}

std::shared_ptr<TRemote_Dev_Base> TSplitShow::GetSelectedDevice() {
    TfrmRemote_Paint* c = GetSelectedPane();
    return c ? c->GetDevice() : nullptr;
}

TfrmRemote_Paint* TSplitShow::FindPane(const TRemote_Dev_Base* Device) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // A null Device never matches, not even the empty panes.
    for (TfrmRemote_Paint* c : panes_)
        if (c->GetDevice().get() == Device && Device) return c;
    return nullptr;
}

TfrmRemote_Paint* TSplitShow::GetFullScreenPane() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (TfrmRemote_Paint* c : panes_)
        if (c->IsFullScreen()) return c;
    return nullptr;
}

void TSplitShow::BroadcastMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    kv::Message m;
    m.msg = Msg;
    m.wParam = WParam;
    m.lParam = LParam;
    // Each pane handles the message synchronously, in order, while lock_ is held.
    for (TfrmRemote_Paint* c : panes_) c->WndProc(m);
}

void TSplitShow::UpdatePaneBars(int Flag) {
    // Only Flag 0 rearranges the bars. Any other value does nothing.
    if (Flag != 0) return;
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (TfrmRemote_Paint* c : panes_) c->ArrangeBars();
}
