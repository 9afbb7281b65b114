#pragma once
// The main window: the one form made at start and the owner of nearly everything else. Its
// create handler builds the parts in a fixed order and gates the start on the login; its close
// and destroy handlers tear them down in a fixed order. Each step is one named member function,
// called in that order; a step whose object belongs to later work is an empty function in its
// place until that work fills it. Every close and destroy step copes with a create that ended
// early (login refused).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QColor>
#include <QMainWindow>

#include "alarms/alarm_mgr.h"
#include "devices/discovery/lan_search.h"
#include "online/tavik.h"
#include "platform/qt/messages.h"

namespace kv {
class IniFile;
}
class QTreeWidgetItem;
class TDevGroup;
class TRemote_Dev_Base;
class TVideoThread_Base;
class TfrmRemote_Paint;
struct TDevRow;

class QAction;
class QDialog;
class QDockWidget;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QToolBar;
class QToolButton;
class QKeyEvent;
class QTreeWidget;
class TfrmMain;
class TSplitShow;
class TSendDevInfoThread;
class TToAudio_638;
class TfrmPTZCtrlPanel;

// The login gate of the create handler: true lets the start go on; false (or an exception) ends
// the program before any device exists. Tests inject their own; the default is set by the
// program's entry (the cloud login once it exists).
using TLoginGate = std::function<bool(TfrmMain& form)>;

// Node icons of the device tree (the image index of a node).
enum TNodeIcon : int {
    NODE_GROUP = 0,
    NODE_IDLE = 1,        // not started (also at load when allowed)
    NODE_ERROR = 2,       // started, in error; alternates with NODE_STARTED
    NODE_CONNECTING = 3,
    NODE_ALARM = 4,       // alarming; alternates with NODE_STARTED
    NODE_RECORD = 5,      // normal recording
    NODE_RECORD2 = 6,     // other recording
    NODE_STARTED = 7,
    NODE_DENIED = 8,      // the operator may not use it (at load)
};

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    // Builds the designed components only; FormCreate runs the create handler. `cloudTimeouts`
    // are the cloud client's (GTavik) that the create handler makes, `managers` those of every
    // device's recording and alarm managers, `lanSearch` where its LAN searches go.
    explicit TfrmMain(QWidget* parent = nullptr, const TTavikTimeouts& cloudTimeouts = {},
                      const TDeviceManagerOptions& managers = {}, const TLanSearchNet& lanSearch = {});
    ~TfrmMain() override;  // runs the close handler when it has not run, then the destroy handler

    // The create handler. False when the login was refused: the caller does not show the window
    // and does not enter the event loop.
    bool FormCreate();

    static void SetLoginGate(TLoginGate gate);
    static TLoginGate LoginGate();
    // Runs the small modal forms of the window (password change); null: exec().
    // How long the timer waits after it found itself re-entered before it closes the window.
    static void SetReentryCloseDelay(int ms);

    // ---- device list and look-ups (any thread; each walk holds the device-list lock) ----
    std::recursive_mutex& DevListLock() { return FDevListLock; }
    // A copy of the list (empty before create step 14 and after close).
    std::vector<std::shared_ptr<TRemote_Dev_Base>> Devices();
    std::shared_ptr<TRemote_Dev_Base> FindDevByID(const std::string& ID);
    std::shared_ptr<TRemote_Dev_Base> FindDevByName(const std::string& Name);
    std::shared_ptr<TRemote_Dev_Base> FindDevByAddr(const std::string& Key);
    // The device addressed by host or IP address whose key stands in Text as a whole address
    // (not as part of a longer one); the longest such key wins.
    std::shared_ptr<TRemote_Dev_Base> FindDevInText(const std::string& Text);
    void GetDevAddrList(std::string& Text);
    void FindGroupDevices(const std::string& Key, std::vector<std::shared_ptr<TRemote_Dev_Base>>& List);
    // True when Device is (still) one of the list.
    bool HasDevice(const TRemote_Dev_Base* Device);

    // ---- device tree (UI thread) ----
    void LoadDeviceTree();
    void NumberDevices();
    void SaveTreeOrder();
    void RefreshDevNode(TRemote_Dev_Base* Device);
    void RefreshDevNodeText(TRemote_Dev_Base* Device);
    QTreeWidgetItem* FindDevNode(const TRemote_Dev_Base* Device) const;
    std::shared_ptr<TRemote_Dev_Base> DeviceOfNode(QTreeWidgetItem* Node) const;
    TDevGroup* GroupOfNode(QTreeWidgetItem* Node) const;
    int NodeIcon(QTreeWidgetItem* Node) const;
    std::string NewDeviceName();

    // ---- device commands (UI thread) ----
    void StartAll(bool Quiet);
    void StopAll(bool CheckAccess);
    bool DeleteDeviceNode(QTreeWidgetItem* Node, bool Confirm = true);
    bool DeleteGroupNode(QTreeWidgetItem* Node, bool Confirm = true);
    void DeleteDevice(const std::shared_ptr<TRemote_Dev_Base>& Device);
    void ConnectNode(QTreeWidgetItem* Node);      // the device, or every device at and below a group
    void DisconnectNode(QTreeWidgetItem* Node);
    void TreeViewDblClick(QTreeWidgetItem* Node);
    // The change of account: login dialog, then the new account's devices. False when nothing changed.
    bool ChangeUser();
    // Frees every device object (close, account change). With WaitForThreads (the close) their
    // stream threads are waited for (bounded) before anything they use goes.
    void FreeDevices(bool WaitForThreads = true);

    // ---- buttons, layouts and pages ----
    void ApplyRights();
    void SetLayout(const std::string& Name);
    void LoadLayoutMenu();
    QAction* FindLayoutItem(const std::string& Name) const;
    void ClearLayoutMenuChecks();
    void UpdatePageButtons();
    void TurnPage(bool Forward);
    // Full screen of the whole wall (also the F key); the wall returns when that form closes.
    void spbFullScrnClick();
    QDialog* FullScreenForm() const { return fullForm_; }
    void PaneSelected(TfrmRemote_Paint* Cell, int Flag);
    void PaneMouseDown(TfrmRemote_Paint* Cell, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    void PaneFullScreenChanged(TfrmRemote_Paint* Cell);

    // ---- add and change commands, PTZ panel and talk-back (frm_main_devcmds.cpp) ----
    void spbDev_AddClick();
    void mnuAddMultiDev2Click();   // batch add of devices found on the LAN
    void AppendNewDevice(const std::shared_ptr<TRemote_Dev_Base>& dev, QTreeWidgetItem* parent);
    void AddDeviceNode(const std::shared_ptr<TRemote_Dev_Base>& dev, QTreeWidgetItem* parent);   // list and tree
    // A camera the signed-in account kept a row for, added again: that row back under Parent, as
    // the device the window runs (in *Device). False when the account keeps no row of Added's camera.
    bool BringBackKeptDevice(const TRemote_Dev_Base& Added, QTreeWidgetItem* Parent,
                             std::shared_ptr<TRemote_Dev_Base>* Device);
    // A device new to this computer: its ID (one no device ever had) and its registration with the
    // cloud account (16 when the account holds it; else the account's result and its message key).
    static std::string NewDeviceID(const std::string& Name);
    int RegisterNewDevice(TRemote_Dev_Base& Device, std::string& Key);
    QTreeWidgetItem* NewDeviceParent();   // the group node a device added now goes into; null: top level
    void spbGroup_AddClick();
    void mnuDev_SetClick();
    void ShowDevListInfo();
    void PaneMouseEvent(TfrmRemote_Paint* Cell, Qt::MouseButton Button);
    void PlacePTZPanel(TfrmPTZCtrlPanel* Panel, TfrmRemote_Paint* Cell, QPoint Pos);
    void PaneTalkFollow(TfrmRemote_Paint* Cell);
    // Talk-back of the selected pane follows its device's connection.
    void TalkFollowStatus(TRemote_Dev_Base* Device);
    // Talk-back to Device stops and a PTZ panel showing it hides (null: whatever they serve).
    void ReleaseTalkAndPanel(TRemote_Dev_Base* Device);
    TToAudio_638* ToAudio();
    TfrmPTZCtrlPanel* CurPTZPanel();

    // Runs one step of the housekeeping timer now (the timer calls it every 500 ms).
    void TimerTick() { Timer1Timer(); }
    // Window messages of this form (also reached through Handle()).
    intptr_t Perform(const kv::Message& message) { return WndProc(message); }

    // The window-message receiver of this form (also the target of kv_PostMessageToMain).
    kv::MsgHandle Handle() const { return receiver_.Handle(); }

    void GoToTray();
    void RestoreFromTray();
    // Runs the close handler once (window close, tray "close" and the timer's re-entrance path).
    void CloseMainWindow();

    bool Created() const { return created_; }
    bool Closed() const { return closed_; }
    int TickCount() const { return FTickCount; }
    // Names of the steps run so far, in order (the start/stop order is pinned by a test).
    const std::vector<std::string>& StepTrace() const { return trace_; }
    // Also appends every step to sink (null = none); the destroy steps outlive the form there.
    static void SetTraceSink(std::vector<std::string>* sink);

    // ---- designed components (objectName = the name) ----
    QTimer* Timer1 = nullptr;
    QWidget* plRoot = nullptr;
    QToolBar* plTools = nullptr;
    QWidget* plShowParent = nullptr;
    QWidget* plShow = nullptr;           // host of the video wall
    QDockWidget* dockDevices = nullptr;  // holds the tree and its buttons
    QWidget* plTreeHost = nullptr;
    QWidget* plDevManager = nullptr;     // over the tree while it is empty
    QToolButton* spbAddDev = nullptr;
    QTreeWidget* TreeView = nullptr;
    QLabel* imgLogo = nullptr;
    QToolButton* btnConnectAll = nullptr;
    QToolButton* btnDisConnectAll = nullptr;
    QToolButton* btnRecordMgr = nullptr;
    QToolButton* btnOption = nullptr;
    QToolButton* btnAlarmRec = nullptr;
    QToolButton* spbOthers = nullptr;
    QToolButton* spbFullScrn = nullptr;
    QToolButton* spbTemplate1 = nullptr;
    QToolButton* spbTemplate2 = nullptr;
    QToolButton* spbTemplate9 = nullptr;
    QToolButton* spbTemplate16 = nullptr;
    QToolButton* spbTemplateOther = nullptr;
    QToolButton* spbAddDev2 = nullptr;
    QToolButton* spbDelNode = nullptr;
    QToolButton* spbDevSet = nullptr;
    QToolButton* spbPrePage = nullptr;
    QToolButton* spbNextPage = nullptr;
    QLabel* lblStatus = nullptr;         // status bar text
    QMenu* pmpTreeView = nullptr;
    QMenu* pmpDev = nullptr;
    QMenu* pmpReg = nullptr;
    QMenu* pmpSplit = nullptr;
    QMenu* pmpTray = nullptr;            // the tray icon itself is kv::Desktop()'s
    QAction* mnuShow = nullptr;
    QAction* mnuHide = nullptr;
    QAction* mnuClose = nullptr;
    // pmpTreeView
    QAction* mnuGroup_Connect = nullptr;
    QAction* mnuGroup_Disconnect = nullptr;
    QAction* mnuDev_Add = nullptr;
    QAction* mnuAddMultiDev = nullptr;
    QAction* mnuGroup_Add = nullptr;
    QAction* mnuGroup_Modify = nullptr;
    QAction* mnuGroup_Del = nullptr;
    // pmpDev
    QAction* mnuDev_Connect = nullptr;
    QAction* mnuDev_Disconnect = nullptr;
    QAction* mnuStopAlarm = nullptr;
    QAction* mnuPauseErrAlarm = nullptr;
    QAction* mnuSD = nullptr;
    QAction* mnuDev_Set = nullptr;
    QAction* mnuDev_Del2 = nullptr;
    QAction* mnuGroup_Add2 = nullptr;
    QAction* mnuDev_Add2 = nullptr;
    QAction* mnuAddMultiDev2 = nullptr;
    // pmpReg
    QAction* mnuDevListInfo = nullptr;
    QAction* mnuUserMgr = nullptr;
    QAction* mnuLogMgr = nullptr;
    QAction* mnuTool_Brennick = nullptr;
    QAction* mnuChangeUser = nullptr;
    QAction* mnuChangePwd = nullptr;
    QAction* mnuAbout = nullptr;
    QAction* mnuHelp = nullptr;
    QAction* mnuUpdateCheck = nullptr;
    // The "More" menu's visibility rules, also run before it pops up.
    void pmpRegPopup();
    // Enabled states of the tree's menus for a node (also run before they pop up).
    void UpdateTreeMenus(QTreeWidgetItem* Node);
    // The main window's keys (also the short-cut hook of the full-screen wall); True when handled.
    bool HandleShortcut(QKeyEvent* key);
    // The help file (program path + program name + ".chm") and the LAN device finder.
    std::string HelpFile() const;
    void mnuHelpClick();
    void mnuTool_BrennickClick();
    void mnuChangePwdClick();
    // The hide command (menu and Ctrl+Alt+GShowKey): its action is not settled, so it does nothing.
    void HideCommand() {}
    // The main buttons' font colours: the skin's "MainBtn_Enable" / "MainBtn_Disable".
    static QColor MainButtonColor(bool Enabled);
    // The general forms of the tool bar and the "More" menu.
    void btnOptionClick();
    void mnuAboutClick();
    void mnuUserMgrClick();
    void mnuLogMgrClick();
    // The device-information report (one edition), while it runs.
    TSendDevInfoThread* SendDevInfoThread() const { return FSendDevInfoThread.get(); }

    // ---- fields ----
    std::unique_ptr<TSplitShow> FSplitShow;  // the video wall on plShow
    // Devices of one wall group stopped while a pane is in full screen.
    std::vector<std::weak_ptr<TRemote_Dev_Base>> FGroupDevs;
    int FTickCount = 0;
    int FTimerEntries = 0;
    bool FTrayChecked = false;
    int FLastLeft = 0;
    int FLastTop = 0;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void Timer1Timer();

private:
    void BuildComponents();
    // The started devices, with CheckAccess only those the user may reach (a refusal is shown).
    std::vector<std::shared_ptr<TRemote_Dev_Base>> StartedDevices(bool CheckAccess);
    // Every stream of the devices stops decoding (no thread is woken); their threads come back.
    std::vector<std::shared_ptr<TVideoThread_Base>> StopDecoding(
        const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices);
    intptr_t WndProc(const kv::Message& message);
    void EmptySlot(const char* name);
    void Step(const char* name);

    // ---- create handler, in order ----
    void CreateFormatSettings();          // 1
    void CreateDevDll925();               // 2  plug-in of type 925, kept loaded
    void CreateLocalize();                // 3
    void CreateTitle();                   // 4
    void CreateSkin();                    // 5
    void CreateLogo();                    // 6
    void CreateSkinLayout();              // 7  skin companion layout
    void CreateCloudClient();             // 8  GTavik
    bool CreateAuthData();                // 9  GAuthData; false: database unusable
    bool CreateLoginGate();               // 10
    void CreateUserRights();              // 11
    void CreateApplyRights();             // 12
    void CreateNetTypeCheck();            // 13 UPnP port mapping keeper
    void CreateDevList();                 // 14
    void CreateSplitShow();               // 15 video wall on plShow
    void CreateTalkAndPtz();              // 16 talk-back controller and PTZ panels
    bool CreateAlarmDM();                 // 17
    void CreateLoadDeviceTree();          // 18
    void CreateLoadLayoutMenu();          // 19
    void CreateLayout();                  // 20
    void CreateSelectPane();              // 21
    void CreateTimer();                   // 22
    void CreateUpdateCheck();             // 23
    void CreateClientAlarmReg();          // 24
    void CreateAlarmCentreClient();
    void CreatePublisherForm();
    void CreateUpdateCommand();
    void StartUpdateCheck();
    void ShowUpdateCheck();
    void UpdateTipClicked();
    intptr_t WMUpdateCheckDone(const kv::Message& m);
    void FreePublisherForm();
    void StopAlarmCentreClient();
    void FreeAlarmCentreClient();
    void CreateRestoreEvent();            // 25
    void CreateTrayChecked();             // 26
    void CreateCenterOnMonitor();         // 27
    void CreateDevManagerBounds();        // 28
    void CreateAviPublisher();            // 29
    void CreateSendDevInfoThread();       // 30
    void CreateSkinColors();              // 31
    void CreateTreeChange();              // 32

    // ---- close handler, in order ----
    void CloseTimer();                    // 1
    void CloseAviPublisher();             // 2
    void CloseSaveLayout();               // 3
    void CloseSendDevInfoThread();        // 10, run before the devices stop (it reads their list)
    void CloseStopTalk();                 // 4
    void CloseStopAll();                  // 5
    void CloseUnbindPanes();              // 6
    void CloseFreeDevices();              // 7
    void CloseFreeLists();                // 8
    void CloseSettings();                 // 9  alarm channels ended; storage timer stopped; settings live on
    void CloseNetTypeCheck();             // 11
    void CloseImportDevIniFiles();        // 12
    void CloseAuthData();                 // 13

    // ---- destroy handler, in order ----
    void DestroyGroups();                 // 1
    void DestroyCloudClient();            // 2
    void DestroyAlarmDM();                // 3
    void DestroyLangCache();              // 4
    void DestroyDevDll925();              // 5

    void InstallDevCommands();
    void CreateDevCmdState();
    void FreeDevCmdState();
    struct TMainDevCmdState* FDevCmd = nullptr;   // talk-back and PTZ panels, freed at close

    void ApplySkinStyleSheet(const std::string& styleSheet);
    void FitDevManager();
    void BuildMenus();
    void BuildTreeLevel(QTreeWidgetItem* Node);
    // The device of a row of Devs, made from its settings file in DevsFolder; null without a file
    // or for a type without a device class.
    std::shared_ptr<TRemote_Dev_Base> DeviceOfRow(const TDevRow& row, const std::string& DevsFolder,
                                                  const std::string& GroupId);
    void CollectNodeDevices(QTreeWidgetItem* Node, std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices,
                            std::vector<QTreeWidgetItem*>* Groups);
    void BindDevice(const std::shared_ptr<TRemote_Dev_Base>& Device);
    void RemoveFromList(const std::shared_ptr<TRemote_Dev_Base>& Device);
    void RefillWall(bool ResetOffset);
    void ReloadWallGroups();
    void ClearTree();
    void TreeSelectionChanged();
    void TreeContextMenu(const QPoint& pos);
    void DevStarted(TRemote_Dev_Base* Device);
    void DevStopped(TRemote_Dev_Base* Device);
    // An alarm pushed by the alarm centre (its client's thread); Device null: found by the ID.
    bool ServerAlarm(const struct TServerAlarmInfo& Info, TRemote_Dev_Base* Device);
    bool StartDevice(const std::shared_ptr<TRemote_Dev_Base>& Device);
    void StopDevice(const std::shared_ptr<TRemote_Dev_Base>& Device);
    std::shared_ptr<TRemote_Dev_Base> DeviceOfMessage(const kv::Message& m);
    intptr_t WMDeviceStatus(const kv::Message& m);
    intptr_t WMDeviceAlarm(const kv::Message& m);
    intptr_t WMStorageLow(const kv::Message& m);
    intptr_t WMSaveDeviceSnapshot(const kv::Message& m);
    intptr_t WMExternalAlarm(const kv::Message& m);
    intptr_t WMSetDeviceExtOSD(const kv::Message& m);
    void WaitForDeviceThreads();
    // Devices the window has let go (deleted, or freed with the list) that may live on: a thread
    // of a device's own (an alarm picture, a stream handler) may hold one a while longer, and
    // hands it to this thread as it lets it go. The close waits for them while such a thread runs.
    std::vector<std::weak_ptr<const void>> letGo_;   // their lifetimes
    void NoteLetGo(const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices);
    // Frees what was handed over; True once every device let go is gone, or no thread of a
    // device's own is left to let one go (waits up to WaitMs).
    bool LetGoDevicesFreed(int WaitMs);
    // From the close on, the end of every wait for device threads (none before).
    std::chrono::steady_clock::time_point closeWaitEnd_ = std::chrono::steady_clock::time_point::max();
    // Waits, serving the sends of stream threads, until Ended(ms) (a wait of up to ms) says they
    // are done, or Deadline.
    void WaitServingSends(const std::function<bool(int)>& Ended, std::chrono::steady_clock::time_point Deadline);

    const TTavikTimeouts FCloudTimeouts;   // given to the cloud client of create step 8
    const TDeviceManagerOptions FManagerOptions;   // given to the device factories of create step 2
    const TLanSearchNet FLanSearchNet;             // given to the batch add and the settings dialogs
    std::recursive_mutex FDevListLock;
    std::vector<std::shared_ptr<TRemote_Dev_Base>> FDevList;   // under FDevListLock
    std::vector<std::unique_ptr<TDevGroup>> groups_;           // data of the group nodes
    std::map<const QTreeWidgetItem*, std::shared_ptr<TRemote_Dev_Base>> nodeDev_;
    std::map<const QTreeWidgetItem*, TDevGroup*> nodeGroup_;
    bool walking_ = false;       // the timer's device walk runs
    bool reentered_ = false;     // the walk was entered again: the window closes
    bool plugin925_ = false;     // the resident type-925 plug-in is loaded
    // What every device this window makes is given: filled by create steps 2 and 16, before any
    // device exists, and not changed after (devices and their threads keep it).
    std::shared_ptr<TDeviceFactories> FDeviceFactories = std::make_shared<TDeviceFactories>();
    QDialog* fullForm_ = nullptr;
    kv::MsgReceiver receiver_;
    std::vector<std::string> trace_;
    bool created_ = false;       // the create handler ran to its end
    bool devListMade_ = false;   // create step 14 ran (the show handler's test)
    bool closed_ = false;
    bool destroyed_ = false;
    bool firstShow_ = true;
    bool autoStartPending_ = false;   // the first show asked for every device; the first paint starts them
    static constexpr int kAutoStartFallbackMs = 2000;
    // The close's bound on the alarm channels' workers (each sees the stop within a second).
    static constexpr uint32_t kAlarmChannelsCloseMs = 10000;
    void AutoStartDevices();
    std::unique_ptr<TSendDevInfoThread> FSendDevInfoThread;
    void ConnectGeneralForms();
};

// The main window while it exists (device look-ups of other parts go through it).
extern TfrmMain* GMainForm;
