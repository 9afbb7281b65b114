// The video wall of the main window: a named layout of "Layout.ini" made into cells on a host
// panel, the device groups of the tree, pages of devices (or rotating groups), one selected cell
// and an optional key cell. UI thread only.
#pragma once

#include <QObject>
#include <QRect>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/frm_remote_paint.h"

class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class TRemote_Dev_Base;

// One block of a layout: Columns x Rows cells of CellWidth x CellHeight design units at (X, Y).
struct TLayoutBlock {
    int X = 0, Y = 0, CellWidth = 0, CellHeight = 0, A = 0, B = 0, Columns = 0, Rows = 0;
};

// A parsed layout section.
struct TWallLayout {
    int W = 0, H = 0;
    int Key = -1;
    std::vector<TLayoutBlock> Blocks;
    int CellCount = 0;
};

// Reads one section of a layout file; a missing file or section gives no cells.
TWallLayout ReadWallLayout(const std::string& FileName, const std::string& Section);
// The layout file in Folder, found without regard to case ("Layout.ini", "layout.ini").
std::string FindLayoutFile(const std::string& Folder);
// The section names of the layout file (the layouts the user may pick), in file order.
std::vector<std::string> ReadLayoutNames(const std::string& Folder);

// A device group of the wall.
struct TDevGroupRec {
    int Current = 0;       // the group's device shown in rotation mode
    uint8_t Flag = 0;      // 1 while a device of the group is alarming
    std::vector<std::shared_ptr<TRemote_Dev_Base>> Devices;
};

// A node of the device tree as the wall sees it: a device, or a group with children.
struct TWallTreeNode {
    std::shared_ptr<TRemote_Dev_Base> Device;  // null for a group node
    std::vector<TWallTreeNode> Children;
};

class TSplitShow {
public:
    static constexpr int kMaxBlocks = 360;
    static constexpr int kMaxCells = 360;   // a layout never makes more cells than this

    explicit TSplitShow(QWidget* HostPanel);
    ~TSplitShow();
    TSplitShow(const TSplitShow&) = delete;
    TSplitShow& operator=(const TSplitShow&) = delete;

    // Folder holds the layout file (the program folder, with or without a trailing "/").
    void ApplyLayout(const std::string& Folder, const std::string& Name);
    void LoadLayout(const std::string& FileName);
    void CreatePanes(int Count, QWidget* Parent);
    void FreePanes();
    void PlacePanes();
    void UpdateLayout();
    void FillPanes(bool Ignored, bool ResetOffset);
    void ClearPanes();

    void LoadGroups(const std::vector<TWallTreeNode>& TopLevel);
    // The tree's top-level items; DeviceOf answers the device of a device node, null for a group.
    void LoadGroups(QTreeWidget* Tree, const std::function<std::shared_ptr<TRemote_Dev_Base>(QTreeWidgetItem*)>& DeviceOf);
    void GetPageDevices(std::vector<std::shared_ptr<TRemote_Dev_Base>>& List);
    void SetGroupFlag(const TRemote_Dev_Base* Device, uint8_t Value);
    void SetTurnPageMode(int Mode) { turnPageMode_ = Mode; }
    int GetTurnPageMode() const { return turnPageMode_; }

    void TurnPage(bool Forward, uint8_t Mask);
    void CanTurnPage(bool& Previous, bool& Next);
    void ShowDevicePage(const TRemote_Dev_Base* Device, int Index);

    void DoSelectPane(TfrmRemote_Paint* Cell, bool OnlyIfChanged);
    void SelectPane(int Index);
    void SelectNextPane(bool Forward);
    void SelectDevicePane(const TRemote_Dev_Base* Device);
    void PaneClick(TfrmRemote_Paint* Cell);
    TfrmRemote_Paint* GetSelectedPane();
    std::shared_ptr<TRemote_Dev_Base> GetSelectedDevice();
    TfrmRemote_Paint* FindPane(const TRemote_Dev_Base* Device);
    TfrmRemote_Paint* GetFullScreenPane();

    void SetOnSelect(TPaneSelectEvent E) { onSelect_ = std::move(E); }
    void SetOnPaneMouseDown(TPaneMouseEvent E) { onMouseDown_ = std::move(E); }
    bool HasPaneMouseDownHandler() const { return static_cast<bool>(onMouseDown_); }
    void SetOnFullScreen(TPaneNotifyEvent E) { onFullScreen_ = std::move(E); }

    // Sends a message to every cell (WM_PANE_SETTINGS_CHANGED after the options dialog).
    void BroadcastMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam);
    void UpdatePaneBars(int Flag);

    // ---- state ----
    const std::string& LayoutName() const { return layoutName_; }
    int PaneCount() const { return static_cast<int>(panes_.size()); }
    TfrmRemote_Paint* Pane(int Index) const;
    int KeyPane() const { return key_; }
    int KeySlot() const { return keySlot_; }
    int HighIndex() const { return highIndex_; }
    int PageOffset() const { return pageOffset_; }
    const std::vector<TDevGroupRec>& Groups() const { return groups_; }
    QWidget* Host() const { return host_; }

private:
    int DeviceTotal() const;
    int PageSize() const;  // cells that show devices: one fewer with a key cell
    void PaneSelected(TfrmRemote_Paint* Cell, int Flag);
    void PaneMouseDown(TfrmRemote_Paint* Cell, Qt::MouseButton B, Qt::KeyboardModifiers S, int X, int Y);

    QWidget* host_;
    std::unique_ptr<QObject> hostWatch_;  // places the cells again when the host changes size
    std::vector<TfrmRemote_Paint*> panes_;
    int key_ = -1;
    int keySlot_ = 0;
    int pageOffset_ = 0;
    std::string layoutName_;
    std::recursive_mutex lock_;   // the cell array against walks while cells are replaced
    TWallLayout layout_;
    int highIndex_ = -1;
    TPaneSelectEvent onSelect_;
    TPaneMouseEvent onMouseDown_;
    TPaneNotifyEvent onFullScreen_;
    std::vector<TDevGroupRec> groups_;
    int turnPageMode_ = 0;
};
