#pragma once
// The main window: the one form made at start and the owner of nearly everything else. Its
// create handler builds the parts in a fixed order and gates the start on the login; its close
// and destroy handlers tear them down in a fixed order. Each step is one named member function,
// called in that order; a step whose object belongs to later work is an empty function in its
// place until that work fills it. Every close and destroy step copes with a create that ended
// early (login refused).

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMainWindow>

#include "platform/qt/messages.h"

class QAction;
class QDockWidget;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeWidget;
class TfrmMain;
class TSplitShow;

// The login gate of the create handler: true lets the start go on; false (or an exception) ends
// the program before any device exists. Tests inject their own; the default is set by the
// program's entry (the cloud login once it exists).
using TLoginGate = std::function<bool(TfrmMain& form)>;

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    // Builds the designed components only; FormCreate runs the create handler.
    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;  // runs the close handler when it has not run, then the destroy handler

    // The create handler. False when the login was refused: the caller does not show the window
    // and does not enter the event loop.
    bool FormCreate();

    static void SetLoginGate(TLoginGate gate);
    static TLoginGate LoginGate();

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

    // ---- fields ----
    std::unique_ptr<TSplitShow> FSplitShow;  // the video wall on plShow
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
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void Timer1Timer();

private:
    void BuildComponents();
    intptr_t WndProc(const kv::Message& message);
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
    void CreateAlarmDM();                 // 17
    void CreateLoadDeviceTree();          // 18
    void CreateLoadLayoutMenu();          // 19
    void CreateLayout();                  // 20
    void CreateSelectPane();              // 21
    void CreateTimer();                   // 22
    void CreateUpdateCheck();             // 23
    void CreateClientAlarmReg();          // 24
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
    void CloseSettings();                 // 9  storage manager's timer stopped; settings live on
    void CloseNetTypeCheck();             // 11
    void CloseImportDevIniFiles();        // 12
    void CloseAuthData();                 // 13

    // ---- destroy handler, in order ----
    void DestroyGroups();                 // 1
    void DestroyCloudClient();            // 2
    void DestroyAlarmDM();                // 3
    void DestroyLangCache();              // 4
    void DestroyDevDll925();              // 5

    void ApplySkinStyleSheet(const std::string& styleSheet);
    void FitDevManager();

    kv::MsgReceiver receiver_;
    std::vector<std::string> trace_;
    bool created_ = false;       // the create handler ran to its end
    bool devListMade_ = false;   // create step 14 ran (the show handler's test)
    bool closed_ = false;
    bool destroyed_ = false;
    bool firstShow_ = true;
};

// The main window while it exists (device look-ups of other parts go through it).
extern TfrmMain* GMainForm;
