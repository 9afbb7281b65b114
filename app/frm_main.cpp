#include "app/frm_main.h"
#include "app/playback_forms.h"
#include "app/send_dev_info_thread.h"
#include "core/skin_layout.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QPainter>
#include <QCloseEvent>
#include <QDialog>
#include <QDockWidget>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "alarms/alarm_mgr.h"
#include "alarms/channel_queue.h"
#include "core/alarm_dm.h"
#include "devices/dev_dll.h"
#include "devices/dev_group.h"
#include "devices/device_services.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/frm_remote_paint.h"
#include "media/full_screen_with_tool_bar.h"
#include "core/auth_data.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/messages_ids.h"
#include "core/rec_disk_manager.h"
#include "core/settings.h"
#include "media/split_show.h"
#include "online/frm_modify_tavik_pwd.h"
#include "online/net_type_check.h"
#include "online/tavik.h"
#include "platform/clock.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"

TfrmMain* GMainForm = nullptr;

namespace {

TLoginGate g_loginGate;
std::vector<std::string>* g_traceSink = nullptr;

QToolButton* MakeToolButton(QWidget* parent, const char* name, const char* text, QStyle::StandardPixmap icon,
                            bool checkable = false) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    if (icon != QStyle::SP_CustomBase) b->setIcon(parent->style()->standardIcon(icon));
    b->setCheckable(checkable);
    b->setAutoRaise(true);
    kv::SetDesignClass(b, "TTeSpeedButton");
    return b;
}

}  // namespace

void TfrmMain::SetLoginGate(TLoginGate gate) { g_loginGate = std::move(gate); }
TLoginGate TfrmMain::LoginGate() { return g_loginGate; }

TfrmMain::TfrmMain(QWidget* parent, const TTavikTimeouts& cloudTimeouts, const TDeviceManagerOptions& managers,
                   const TLanSearchNet& lanSearch)
    : QMainWindow(parent), FCloudTimeouts(cloudTimeouts), FManagerOptions(managers), FLanSearchNet(lanSearch) {
    setObjectName("frmMain");
    setWindowTitle("Korvelin2");
    BuildComponents();
    receiver_.Register([this](const kv::Message& m) { return WndProc(m); });
    GMainForm = this;
}

TfrmMain::~TfrmMain() {
    if (created_ && !closed_) CloseMainWindow();
    if (!destroyed_) {
        destroyed_ = true;
        DestroyGroups();
        DestroyCloudClient();
        DestroyAlarmDM();
        DestroyLangCache();
        DestroyDevDll925();
    }
    if (kv::MainWindowHandle() == receiver_.Handle()) kv::SetMainWindowHandle(0);
    receiver_.Unregister();
    kv::Desktop().TraySetActivated(nullptr);
    kv::Desktop().TraySetMenu(nullptr);
    kv::Desktop().TraySetVisible(false);
    if (GMainForm == this) GMainForm = nullptr;
}

void TfrmMain::BuildComponents() {
    resize(1280, 800);
    setMinimumSize(800, 520);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, &TfrmMain::Timer1Timer);

    // Tool bar with the main commands.
    plTools = new QToolBar(this);
    plTools->setObjectName("plTools");
    plTools->setMovable(false);
    plTools->setFloatable(false);
    plTools->setIconSize(QSize(20, 20));
    addToolBar(Qt::TopToolBarArea, plTools);
    // In a narrow window the commands that do not fit go behind the bar's overflow button: it
    // must show on the bar's dark ground, so it gets a light chevron of its own.
    if (auto* more = plTools->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"))) {
        QPixmap pm(14, 14);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(255, 255, 255), 2));
        for (int x : {2, 7}) p.drawPolyline(QPolygonF({QPointF(x, 3), QPointF(x + 4, 7), QPointF(x, 11)}));
        p.end();
        more->setIcon(QIcon(pm));
        more->setIconSize(QSize(14, 14));
        // The skin's padding for the bar's buttons leaves no room in this narrow one.
        more->setStyleSheet(QStringLiteral("QToolButton { padding: 0px; margin: 0px; }"));
    }

    btnConnectAll = MakeToolButton(plTools, "btnConnectAll", "Connect All", QStyle::SP_MediaPlay);
    btnDisConnectAll = MakeToolButton(plTools, "btnDisConnectAll", "Disconnect All", QStyle::SP_MediaStop);
    btnRecordMgr = MakeToolButton(plTools, "btnRecordMgr", "Records", QStyle::SP_DirOpenIcon);
    btnAlarmRec = MakeToolButton(plTools, "btnAlarmRec", "Alarms", QStyle::SP_MessageBoxWarning);
    btnOption = MakeToolButton(plTools, "btnOption", "Options", QStyle::SP_FileDialogDetailedView);
    spbOthers = MakeToolButton(plTools, "spbOthers", "More", QStyle::SP_ArrowDown);
    spbTemplate1 = MakeToolButton(plTools, "spbTemplate1", "1", QStyle::SP_CustomBase, true);
    spbTemplate2 = MakeToolButton(plTools, "spbTemplate2", "4", QStyle::SP_CustomBase, true);
    spbTemplate9 = MakeToolButton(plTools, "spbTemplate9", "9", QStyle::SP_CustomBase, true);
    spbTemplate16 = MakeToolButton(plTools, "spbTemplate16", "16", QStyle::SP_CustomBase, true);
    spbTemplateOther = MakeToolButton(plTools, "spbTemplateOther", "Other", QStyle::SP_CustomBase, true);
    spbPrePage = MakeToolButton(plTools, "spbPrePage", "Previous", QStyle::SP_ArrowBack);
    spbNextPage = MakeToolButton(plTools, "spbNextPage", "Next", QStyle::SP_ArrowForward);
    spbFullScrn = MakeToolButton(plTools, "spbFullScrn", "Full Screen", QStyle::SP_TitleBarMaxButton);
    for (QToolButton* b : {spbTemplate1, spbTemplate2, spbTemplate9, spbTemplate16, spbTemplateOther}) {
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setMinimumWidth(34);
        b->setProperty("kvLayoutButton", true);
    }
    auto* templates = new QButtonGroup(this);
    templates->setObjectName("grpTemplates");
    for (QToolButton* b : {spbTemplate1, spbTemplate2, spbTemplate9, spbTemplate16, spbTemplateOther})
        templates->addButton(b);

    plTools->addWidget(btnConnectAll);
    plTools->addWidget(btnDisConnectAll);
    plTools->addSeparator();
    plTools->addWidget(btnRecordMgr);
    plTools->addWidget(btnAlarmRec);
    plTools->addWidget(btnOption);
    plTools->addWidget(spbOthers);
    plTools->addSeparator();
    for (QToolButton* b : {spbTemplate1, spbTemplate2, spbTemplate9, spbTemplate16, spbTemplateOther})
        plTools->addWidget(b);
    plTools->addSeparator();
    plTools->addWidget(spbPrePage);
    plTools->addWidget(spbNextPage);
    plTools->addWidget(spbFullScrn);

    // Device tree on the left.
    dockDevices = new QDockWidget(this);
    dockDevices->setObjectName("dockDevices");
    dockDevices->setWindowTitle("Devices");
    dockDevices->setFeatures(QDockWidget::NoDockWidgetFeatures);
    dockDevices->setTitleBarWidget(new QWidget(dockDevices));
    plTreeHost = new QWidget(dockDevices);
    plTreeHost->setObjectName("plTreeHost");
    auto* treeLayout = new QVBoxLayout(plTreeHost);
    treeLayout->setContentsMargins(6, 6, 6, 6);
    treeLayout->setSpacing(6);

    imgLogo = new QLabel(plTreeHost);
    imgLogo->setObjectName("imgLogo");
    imgLogo->setAlignment(Qt::AlignCenter);
    imgLogo->setVisible(false);
    kv::SetDesignClass(imgLogo, "TImage");
    treeLayout->addWidget(imgLogo);

    auto* treeCaption = new QLabel("Devices", plTreeHost);
    treeCaption->setObjectName("lblDevices");
    treeCaption->setProperty("kvCaption", true);
    treeLayout->addWidget(treeCaption);

    TreeView = new QTreeWidget(plTreeHost);
    TreeView->setObjectName("TreeView");
    TreeView->setHeaderHidden(true);
    TreeView->setColumnCount(1);
    TreeView->setContextMenuPolicy(Qt::CustomContextMenu);
    kv::SetDesignClass(TreeView, "TTeTreeView");
    TreeView->installEventFilter(this);
    treeLayout->addWidget(TreeView, 1);

    auto* treeButtons = new QHBoxLayout();
    treeButtons->setSpacing(4);
    spbAddDev2 = MakeToolButton(plTreeHost, "spbAddDev2", "Add", QStyle::SP_FileDialogNewFolder);
    spbDelNode = MakeToolButton(plTreeHost, "spbDelNode", "Delete", QStyle::SP_TrashIcon);
    spbDevSet = MakeToolButton(plTreeHost, "spbDevSet", "Settings", QStyle::SP_FileDialogInfoView);
    // Adding and deleting need the cloud account: shown once signed in (ApplyRights).
    for (QToolButton* b : {spbAddDev2, spbDelNode, spbDevSet}) treeButtons->addWidget(b);
    spbAddDev2->setVisible(false);
    spbDelNode->setVisible(false);
    treeButtons->addStretch(1);
    treeLayout->addLayout(treeButtons);

    // Shown over the tree while it is empty.
    plDevManager = new QFrame(plTreeHost);
    plDevManager->setObjectName("plDevManager");
    kv::SetDesignClass(plDevManager, "TTePanel");
    auto* dmLayout = new QVBoxLayout(plDevManager);
    dmLayout->addStretch(1);
    spbAddDev = MakeToolButton(plDevManager, "spbAddDev", "Add Device", QStyle::SP_FileDialogNewFolder);
    spbAddDev->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    spbAddDev->setIconSize(QSize(48, 48));
    spbAddDev->setVisible(false);
    dmLayout->addWidget(spbAddDev, 0, Qt::AlignHCenter);
    dmLayout->addStretch(1);

    dockDevices->setWidget(plTreeHost);
    dockDevices->setMinimumWidth(230);
    addDockWidget(Qt::LeftDockWidgetArea, dockDevices);

    // Video wall area.
    plRoot = new QWidget(this);
    plRoot->setObjectName("plRoot");
    auto* rootLayout = new QVBoxLayout(plRoot);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    plShowParent = new QWidget(plRoot);
    plShowParent->setObjectName("plShowParent");
    auto* showLayout = new QVBoxLayout(plShowParent);
    showLayout->setContentsMargins(4, 4, 4, 4);
    plShow = new QFrame(plShowParent);
    plShow->setObjectName("plShow");
    // The skin styles the wall area by this mark: cells use the same component names.
    plShowParent->setProperty("kvWall", true);
    plShow->setProperty("kvWall", true);
    plShow->setAutoFillBackground(true);
    QPalette pal = plShow->palette();
    pal.setColor(QPalette::Window, Qt::black);
    plShow->setPalette(pal);
    showLayout->addWidget(plShow);
    rootLayout->addWidget(plShowParent);
    setCentralWidget(plRoot);

    lblStatus = new QLabel(this);
    lblStatus->setObjectName("lblStatus");
    statusBar()->setObjectName("StatusBar1");
    statusBar()->addWidget(lblStatus, 1);

    // Popup menus; their items come with the commands that fill them.
    pmpTreeView = new QMenu(this);
    pmpTreeView->setObjectName("pmpTreeView");
    pmpDev = new QMenu(this);
    pmpDev->setObjectName("pmpDev");
    pmpReg = new QMenu(this);
    pmpReg->setObjectName("pmpReg");
    pmpSplit = new QMenu(this);
    pmpSplit->setObjectName("pmpSplit");
    pmpTray = new QMenu(this);
    pmpTray->setObjectName("pmpTray");
    mnuShow = pmpTray->addAction("Show");
    mnuShow->setObjectName("mnuShow");
    pmpTray->addSeparator();
    mnuClose = pmpTray->addAction("Exit");
    mnuClose->setObjectName("mnuClose");
    for (QAction* a : {mnuShow, mnuClose}) kv::SetDesignClass(a, "TMenuItem");
    connect(mnuShow, &QAction::triggered, this, [this] { RestoreFromTray(); });
    connect(mnuClose, &QAction::triggered, this, [this] {
        if (TAuthData::CheckRight(Auth_Close, true)) close();
    });
    BuildMenus();
}

void TfrmMain::BuildMenus() {
    auto item = [](QMenu* menu, QAction*& action, const char* name, const char* text) {
        action = menu->addAction(text);
        action->setObjectName(name);
        kv::SetDesignClass(action, "TMenuItem");
    };
    item(pmpTreeView, mnuGroup_Connect, "mnuGroup_Connect", "Connect");
    item(pmpTreeView, mnuGroup_Disconnect, "mnuGroup_Disconnect", "Disconnect");
    pmpTreeView->addSeparator();
    item(pmpTreeView, mnuDev_Add, "mnuDev_Add", "Add Device");
    item(pmpTreeView, mnuAddMultiDev, "mnuAddMultiDev", "Add Devices");
    item(pmpTreeView, mnuGroup_Add, "mnuGroup_Add", "Add Group");
    item(pmpTreeView, mnuGroup_Modify, "mnuGroup_Modify", "Rename Group");
    item(pmpTreeView, mnuGroup_Del, "mnuGroup_Del", "Delete Group");
    item(pmpDev, mnuDev_Connect, "mnuDev_Connect", "Connect");
    item(pmpDev, mnuDev_Disconnect, "mnuDev_Disconnect", "Disconnect");
    item(pmpDev, mnuStopAlarm, "mnuStopAlarm", "Stop Alarm");
    item(pmpDev, mnuPauseErrAlarm, "mnuPauseErrAlarm", "Pause Error Alarm");
    item(pmpDev, mnuSD, "mnuSD", "SD Card Files");
    item(pmpDev, mnuDev_Set, "mnuDev_Set", "Settings");
    pmpDev->addSeparator();
    item(pmpDev, mnuDev_Del2, "mnuDev_Del2", "Delete");
    pmpDev->addSeparator();
    item(pmpDev, mnuGroup_Add2, "mnuGroup_Add2", "Add Group");
    item(pmpDev, mnuDev_Add2, "mnuDev_Add2", "Add Device");
    item(pmpDev, mnuAddMultiDev2, "mnuAddMultiDev2", "Add Devices");
    item(pmpReg, mnuDevListInfo, "mnuDevListInfo", "Device List");
    item(pmpReg, mnuUserMgr, "mnuUserMgr", "Users");
    item(pmpReg, mnuLogMgr, "mnuLogMgr", "Log");
    item(pmpReg, mnuTool_Brennick, "mnuTool_Brennick", "Find Devices");
    item(pmpReg, mnuHide, "mnuHide", "Hide");
    item(pmpReg, mnuChangeUser, "mnuChangeUser", "Change Account");
    item(pmpReg, mnuChangePwd, "mnuChangePwd", "Change Password");
    pmpReg->addSeparator();
    item(pmpReg, mnuAbout, "mnuAbout", "About");
    item(pmpReg, mnuHelp, "mnuHelp", "Help");
    pmpReg->addSeparator();
    item(pmpReg, mnuUpdateCheck, "mnuUpdateCheck", "Check for Updates");

    // Hidden by design: only a skin companion that names them shows them.
    for (QAction* a : {mnuGroup_Add, mnuGroup_Modify, mnuGroup_Del, mnuGroup_Add2, mnuDevListInfo, mnuUserMgr,
                       mnuLogMgr, mnuHide})
        a->setVisible(false);
    // Shown by their own rules: adding and deleting while signed in (ApplyRights), SD-card files for
    // the device type that has them (UpdateTreeMenus).
    for (QAction* a : {mnuDev_Add, mnuDev_Add2, mnuDev_Del2, mnuSD}) a->setVisible(false);
    ConnectGeneralForms();
    connect(pmpReg, &QMenu::aboutToShow, this, [this] { pmpRegPopup(); });
    connect(pmpSplit, &QMenu::aboutToShow, this, [this] { pmpRegPopup(); });
    connect(mnuHelp, &QAction::triggered, this, [this] { mnuHelpClick(); });
    connect(mnuTool_Brennick, &QAction::triggered, this, [this] { mnuTool_BrennickClick(); });
    connect(mnuHide, &QAction::triggered, this, [this] { HideCommand(); });
    connect(mnuChangePwd, &QAction::triggered, this, [this] { mnuChangePwdClick(); });
    // The device manager panel over the empty tree offers the tree's own menu.
    plDevManager->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(plDevManager, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        UpdateTreeMenus(nullptr);
        pmpTreeView->popup(plDevManager->mapToGlobal(p));
    });
    // Batch add of devices found on the LAN.
    for (QAction* a : {mnuAddMultiDev, mnuAddMultiDev2})
        connect(a, &QAction::triggered, this, [this] { mnuAddMultiDev2Click(); });

    connect(mnuGroup_Connect, &QAction::triggered, this, [this] { ConnectNode(TreeView->currentItem()); });
    connect(mnuGroup_Disconnect, &QAction::triggered, this, [this] { DisconnectNode(TreeView->currentItem()); });
    connect(mnuDev_Connect, &QAction::triggered, this, [this] { ConnectNode(TreeView->currentItem()); });
    connect(mnuDev_Disconnect, &QAction::triggered, this, [this] {
        auto dev = DeviceOfNode(TreeView->currentItem());
        if (dev && TAuthData::CheckDeviceAccess(dev->GetID(), true) && dev->IsStarted()) StopDevice(dev);
    });
    connect(mnuStopAlarm, &QAction::triggered, this, [this] {
        auto dev = DeviceOfNode(TreeView->currentItem());
        if (dev && dev->GetAlarmMgr() && dev->GetAlarmMgr()->IsAlarming()) dev->RaiseAlarm(this, false, 1, TAlarmInfo{}, 0);
    });
    connect(mnuPauseErrAlarm, &QAction::triggered, this, [this] {
        if (auto dev = DeviceOfNode(TreeView->currentItem())) dev->SetErrAlarmActive(false);
    });
    connect(mnuDev_Del2, &QAction::triggered, this, [this] { DeleteDeviceNode(TreeView->currentItem()); });
    connect(mnuGroup_Del, &QAction::triggered, this, [this] { DeleteGroupNode(TreeView->currentItem()); });
    connect(mnuChangeUser, &QAction::triggered, this, [this] { ChangeUser(); });

    connect(TreeView, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& p) { TreeContextMenu(p); });
    connect(TreeView, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* node, int) { TreeViewDblClick(node); });
    connect(TreeView, &QTreeWidget::currentItemChanged, this, [this] { TreeSelectionChanged(); });
    connect(spbDelNode, &QToolButton::clicked, this, [this] {
        QTreeWidgetItem* node = TreeView->currentItem();
        if (DeviceOfNode(node)) DeleteDeviceNode(node);
        else if (GroupOfNode(node)) DeleteGroupNode(node);
    });
    connect(btnConnectAll, &QToolButton::clicked, this, [this] { StartAll(false); });
    connect(btnDisConnectAll, &QToolButton::clicked, this, [this] { StopAll(true); });
    connect(spbFullScrn, &QToolButton::clicked, this, [this] { spbFullScrnClick(); });
    connect(spbPrePage, &QToolButton::clicked, this, [this] { TurnPage(false); });
    connect(spbNextPage, &QToolButton::clicked, this, [this] { TurnPage(true); });
    spbOthers->setMenu(pmpReg);
    spbOthers->setPopupMode(QToolButton::InstantPopup);
    spbTemplateOther->setMenu(pmpSplit);
    spbTemplateOther->setPopupMode(QToolButton::InstantPopup);
}

void TfrmMain::SetTraceSink(std::vector<std::string>* sink) { g_traceSink = sink; }

void TfrmMain::EmptySlot(const char* name) {
    // A slot kept in the order for work that comes later: the trace tells it from a done step.
    Step((std::string(name) + " empty").c_str());
}

void TfrmMain::Step(const char* name) {
    // With KV_DEBUG set, each step's clock time goes to the debug output: where start-up and close
    // spend their time.
    kv::DebugLog("main window step %s at %llu ms", name, static_cast<unsigned long long>(kv::TickCountMs()));
    trace_.emplace_back(name);
    if (g_traceSink) g_traceSink->emplace_back(name);
}

bool TfrmMain::FormCreate() {
    kv::SetMainWindowHandle(receiver_.Handle());
    CreateFormatSettings();
    CreateDevDll925();
    CreateLocalize();
    CreateTitle();
    CreateSkin();
    CreateLogo();
    CreateSkinLayout();
    CreateCloudClient();
    if (!CreateAuthData()) return false;
    if (!CreateLoginGate()) return false;
    CreateUserRights();
    CreateApplyRights();
    CreateNetTypeCheck();
    CreateDevList();
    CreateSplitShow();
    CreateTalkAndPtz();
    if (!CreateAlarmDM()) return false;
    CreateLoadDeviceTree();
    CreateLoadLayoutMenu();
    CreateLayout();
    CreateSelectPane();
    CreateTimer();
    CreateUpdateCheck();
    CreateClientAlarmReg();
    CreateRestoreEvent();
    CreateTrayChecked();
    CreateCenterOnMonitor();
    CreateDevManagerBounds();
    CreateAviPublisher();
    CreateSendDevInfoThread();
    CreateSkinColors();
    CreateTreeChange();
    created_ = true;
    return true;
}

// ---- create handler ----

void TfrmMain::CreateFormatSettings() {
    Step("C1");
    GFormatSettings = TFormatSettings{};
}

void TfrmMain::CreateDevDll925() {
    Step("C2");
    // The plug-in and its P2P library stay resident while connections load and unload them.
    LoadResidentPlugin925();
    plugin925_ = true;   // released at destroy, also when the library was missing
    // Devices reach this window through these services; those the owner gave are used as given.
    TDeviceFactories& f = *FDeviceFactories;
    f = FManagerOptions.Factories;
    // Recording and alarm managers of every device made from here on (the device objects come
    // from table devs later in this order).
    if (!f.CreateRecMgr || !f.CreateAlarmMgr) {
        TDeviceFactories a;
        InstallAlarmFactories(a, FManagerOptions);
        if (!f.CreateRecMgr) f.CreateRecMgr = std::move(a.CreateRecMgr);
        if (!f.CreateAlarmMgr) f.CreateAlarmMgr = std::move(a.CreateAlarmMgr);
    }
    if (!f.ProcessSentMessages) f.ProcessSentMessages = [] { kv::ProcessPendingSends(); };
    if (!f.MainWindowHandle) f.MainWindowHandle = [] { return static_cast<intptr_t>(kv::MainWindowHandle()); };
    TPaintHooks hooks = PaintHooks();
    hooks.RefreshDevNodeText = [](const std::shared_ptr<TRemote_Dev_Base>& Device) {
        if (GMainForm && Device) GMainForm->RefreshDevNodeText(Device.get());
    };
    SetPaintHooks(std::move(hooks));
    InstallPlaybackForms(*this);   // history, SD card, snapshot tool
}

void TfrmMain::CreateLocalize() {
    Step("C3");
    LocalizeForm(this);
    LoadSkinCaptionTexts();
}

void TfrmMain::CreateTitle() {
    Step("C4");
    const QString title = QString::fromStdString(GetOemStr("title", ""));
    QApplication::setApplicationDisplayName(title);
    setWindowTitle(title);
    kv::Desktop().TraySetToolTip(title.toStdString());
    kv::Desktop().TraySetIcon(QApplication::windowIcon());
    kv::Desktop().TraySetMenu(pmpTray);
    kv::Desktop().TraySetActivated([this](kv::TrayActivation reason) {
        if (reason == kv::TrayActivation::DoubleClick || reason == kv::TrayActivation::Trigger) RestoreFromTray();
        else if (reason == kv::TrayActivation::BalloonClick) UpdateTipClicked();
    });
}

void TfrmMain::CreateSkin() {
    Step("C5");
    const std::string ui = GOptionIni ? GOptionIni->ReadString("Global", "UI", "default.mskn") : "default.mskn";
    const std::string skins = kv::FindFileNoCase(GAppPath.get(), "Skins");
    std::string file = kv::FindFileNoCase(skins, ui);
    GSkinFile = file;
    std::string sheet;
    // A skin is a style sheet inside the "Skins" folder; anything else cannot load.
    bool ok = kv::IsPathUnder(skins, file) && kv::ReadFileBytes(file, sheet, 4u * 1024 * 1024);
    if (!ok) {
        LangMessageBox("IDS_LOADUI", "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR);
        return;  // start-up goes on with the designed look
    }
    ApplySkinStyleSheet(sheet);
}

void TfrmMain::ApplySkinStyleSheet(const std::string& styleSheet) {
    // The whole program follows one skin: dialogs and cells take it from the application.
    qApp->setStyleSheet(QString::fromStdString(styleSheet));
}

void TfrmMain::CreateLogo() {
    Step("C6");
    const std::string logo = kv::FindFileNoCase(GAppPath.get(), "logo2.bmp");
    if (!kv::FileExists(logo)) return;
    QPixmap pixmap;
    if (pixmap.load(QString::fromStdString(logo))) {
        imgLogo->setPixmap(pixmap);
        imgLogo->setVisible(true);
    }
}

void TfrmMain::CreateSkinLayout() {
    Step("C7");
    // The skin companion file moves, resizes, recolours, hides or shows this form's components.
    ApplySkinLayout(this, GSkinFile.str());
}

void TfrmMain::CreateCloudClient() {
    Step("C8");
    // GTavik: the cloud client on the edition's "webservice" address.
    if (!GTavik) GTavik = new TTavik(GetOemStr("webservice", ""), FCloudTimeouts);
}

bool TfrmMain::CreateAuthData() {
    Step("C9");
    // GAuthData: the users database ("set.db"). When it cannot be opened an error box tells why
    // and the start ends here (answer false).
    if (GAuthData) return true;
    try {
        GAuthData = new TAuthData(GAppPath + "set.db", GVerType.load());
    } catch (const std::exception& e) {
        kv::Desktop().MessageBox(e.what(), GetResString("IDS_ERROR"), kv::MB_OK | kv::MB_ICONERROR, this);
        return false;
    }
    return true;
}

bool TfrmMain::CreateLoginGate() {
    Step("C10");
    bool ok = false;
    try {
        ok = g_loginGate ? g_loginGate(*this) : true;
    } catch (...) {
        ok = false;
    }
    return ok;
}

void TfrmMain::CreateUserRights() {
    Step("C11");
    // After the cloud login the current operator is the super operator: GCurUserRights := -1.
    GCurUserRights = Auth_Super;
    SetCurUserDevs("");
}

void TfrmMain::CreateApplyRights() {
    Step("C12");
    ApplyRights();
}

void TfrmMain::CreateNetTypeCheck() {
    // GNetTypeCheck: the UPnP port-mapping keeper.
    Step("C13");
    ::CreateNetTypeCheck();
}

void TfrmMain::CreateDevList() {
    Step("C14");
    {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        FDevList.clear();
    }
    FGroupDevs.clear();
    devListMade_ = true;
    FTimerEntries = 1;
}

void TfrmMain::CreateSplitShow() {
    Step("C15");
    // FSplitShow: the video wall on plShow, its pane events bound, paging := [Global] "turnpagemode".
    FSplitShow = std::make_unique<TSplitShow>(plShow);
    FSplitShow->SetTurnPageMode(GOptionIni ? GOptionIni->ReadInteger("Global", "turnpagemode", 0) : 0);
    FSplitShow->SetOnSelect([this](TfrmRemote_Paint* Cell, int Flag) { PaneSelected(Cell, Flag); });
    FSplitShow->SetOnFullScreen([this](TfrmRemote_Paint* Cell) { PaneFullScreenChanged(Cell); });
    FSplitShow->SetOnPaneMouseDown([this](TfrmRemote_Paint* Cell, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                          int X, int Y) { PaneMouseDown(Cell, Button, Shift, X, Y); });
    const std::pair<QToolButton*, const char*> templates[] = {
        {spbTemplate1, "1 x 1"}, {spbTemplate2, "2 x 2"}, {spbTemplate9, "3 x 3"}, {spbTemplate16, "4 x 4"}};
    for (const auto& [button, name] : templates) {
        const std::string layout = name;
        connect(button, &QToolButton::clicked, this, [this, button = button, layout] {
            button->setChecked(true);
            ClearLayoutMenuChecks();
            SetLayout(layout);
        });
    }
}

void TfrmMain::CreateTalkAndPtz() {
    // FToAudio, FPTZPanel, FPTZPanel5; FCurPTZPanel := FPTZPanel.
    Step("C16");
    InstallDevCommands();
    CreateDevCmdState();
}

bool TfrmMain::CreateAlarmDM() {
    Step("C17");
    // GAlarmDM: the alarm and recording database. When it cannot be opened an error box tells why
    // and the start ends here, as for the users database: without it no recording or alarm row
    // would be kept and day-folder retention would stop unnoticed.
    if (GAlarmDM) return true;
    try {
        GAlarmDM = new TAlarmDM(GAppPath + "alarm.db");
    } catch (const std::exception& e) {
        kv::Desktop().MessageBox(e.what(), GetResString("IDS_ERROR"), kv::MB_OK | kv::MB_ICONERROR, this);
        return false;
    }
    return true;
}

void TfrmMain::CreateLoadDeviceTree() {
    Step("C18");
    LoadDeviceTree();
}

void TfrmMain::CreateLoadLayoutMenu() {
    Step("C19");
    LoadLayoutMenu();
}

void TfrmMain::CreateLayout() {
    Step("C20");
    const std::string layout = GOptionIni ? GOptionIni->ReadString("Global", "Layout", "2 x 2") : "2 x 2";
    QToolButton* button = spbTemplate2;
    if (layout == "1 x 1") button = spbTemplate1;
    else if (layout == "3 x 3") button = spbTemplate9;
    else if (layout == "4 x 4") button = spbTemplate16;
    if (button == spbTemplate2 && layout != "2 x 2") {
        if (QAction* item = FindLayoutItem(layout)) {
            item->trigger();
            return;
        }
    }
    button->click();  // the click handler runs and the button stays down
    button->setChecked(true);
}

void TfrmMain::CreateSelectPane() {
    Step("C21");
    // The wall selects pane 0.
    if (FSplitShow) FSplitShow->SelectPane(0);
}

void TfrmMain::CreateTimer() {
    Step("C22");
    FTickCount = 0;
    Timer1->start();
}

void TfrmMain::CreateUpdateCheck() {
    Step("C23");
    CreateUpdateCommand();
    if (IsAutoRun()) return;
    if (GOptionIni && !GOptionIni->ReadBool("Global", "checkupate", true)) return;
    // An update check reporting WM_UPDATE_CHECK_DONE to this window.
    StartUpdateCheck();
}

void TfrmMain::CreateClientAlarmReg() {
    Step("C24");
    CreateAlarmCentreClient();
}

void TfrmMain::CreateRestoreEvent() {
    Step("C25");
    // The tray's activation already leads to RestoreFromTray (see CreateTitle).
}

void TfrmMain::CreateTrayChecked() {
    Step("C26");
    FTrayChecked = !(GOptionIni && GOptionIni->ReadBool("Global", "AutoTray", false));
}

void TfrmMain::CreateCenterOnMonitor() {
    Step("C27");
    int index = GScreenIndex;
    if (index <= 0) return;
    QRect mon = kv::Desktop().ScreenGeometry(index);
    if (mon.isEmpty()) return;
    move(mon.left() + (mon.width() - width()) / 2, mon.top() + (mon.height() - height()) / 2);
}

void TfrmMain::CreateDevManagerBounds() {
    Step("C28");
    FitDevManager();
}

void TfrmMain::CreateAviPublisher() {
    Step("C29");
    if (GetOemInt("AVIPUBLISH", 1) != 1) return;
    CreatePublisherForm();
}

void TfrmMain::CreateSendDevInfoThread() {
    if (GVerType != 1037) {
        Step("C30");
        return;
    }
    Step("C30");
    // FSendDevInfoThread: the device-information report thread.
    FSendDevInfoThread = std::make_unique<TSendDevInfoThread>([this] {
        std::vector<std::pair<std::string, std::string>> out;
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        for (const auto& dev : FDevList)
            if (dev) out.emplace_back(dev->GetID(), dev->GetAddress());
        return out;
    });
    FSendDevInfoThread->Start();
}

void TfrmMain::CreateSkinColors() {
    Step("C31");
    // The skin companion's "MainBtn_Enable" and "Paint_VideoBK".
    for (QToolButton* b : {btnConnectAll, btnDisConnectAll, spbOthers, spbAddDev})
        b->setStyleSheet(QStringLiteral("color: %1;").arg(MainButtonColor(true).name()));
    QPalette pal = plShow->palette();
    pal.setColor(QPalette::Window, SkinColorToQColor(ReadSkinColor(GSkinFile.str(), "Paint_VideoBK", 0)));
    plShow->setPalette(pal);
}

void TfrmMain::CreateTreeChange() {
    Step("C32");
    TreeSelectionChanged();
    UpdatePageButtons();
}

// ---- show, close, destroy ----

void TfrmMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (devListMade_ && firstShow_) {
        firstShow_ = false;
        // Starting every permitted device when [Global] "AutoStartDev" is on happens on the
        // first show only, so restoring from the tray does not restart devices stopped since.
        // They start once the window has drawn itself: the user sees it at once, not after every
        // device was set going (a window that never draws, minimised, starts them after a while).
        if (GOptionIni && GOptionIni->ReadBool("Global", "AutoStartDev", false)) {
            autoStartPending_ = true;
            qApp->installEventFilter(this);
            QTimer::singleShot(kAutoStartFallbackMs, this, [this] { AutoStartDevices(); });
        }
    }
    FLastLeft = x();
    FLastTop = y();
    FitDevManager();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    if (created_ && !closed_) CloseMainWindow();
    event->accept();
    QMainWindow::closeEvent(event);
}

void TfrmMain::CloseMainWindow() {
    if (closed_ || !created_) return;
    closed_ = true;
    // Before anything else no stream decodes any more: with many cameras the decoding fills the
    // cores, and every step of the close would wait behind it for its turn.
    StopDecoding(StartedDevices(false));
    if (fullForm_) fullForm_->done(0);   // the wall comes back first
    CloseTimer();
    CloseAviPublisher();
    CloseSaveLayout();
    CloseSendDevInfoThread();
    CloseStopTalk();
    CloseStopAll();
    CloseUnbindPanes();
    CloseFreeDevices();
    CloseFreeLists();
    CloseSettings();
    CloseNetTypeCheck();
    CloseImportDevIniFiles();
    CloseAuthData();
    if (isVisible()) hide();
}

void TfrmMain::CloseTimer() {
    Step("X1");
    Timer1->stop();
    // Pushed alarms stop before the devices do: no push reaches a device being freed.
    StopAlarmCentreClient();
}

void TfrmMain::CloseAviPublisher() {
    // GAviPublisher, when it exists: closed (saves its log) and freed.
    Step("X2");
    FreePublisherForm();
}

void TfrmMain::CloseSaveLayout() {
    Step("X3");
    // [Global] "Layout" := the wall's current layout name (a failing write is ignored).
    if (FSplitShow && GOptionIni && !FSplitShow->LayoutName().empty())
        GOptionIni->WriteString("Global", "Layout", FSplitShow->LayoutName());
}

void TfrmMain::CloseSendDevInfoThread() {
    // The report thread reads the device list and the settings: told to end and joined before
    // the devices stop (a request in flight is abandoned).
    Step("X10");
    if (!FSendDevInfoThread) return;
    FSendDevInfoThread->Terminate();
    FSendDevInfoThread->Join();
    FSendDevInfoThread.reset();
}

void TfrmMain::CloseStopTalk() {
    // Talk-back stopped.
    Step("X4");
    FreeDevCmdState();
}

void TfrmMain::CloseStopAll() {
    Step("X5");
    // Every device's threads share one bound, here and in the waits that follow (X7, unloading
    // the plug-in): a device that stalls costs the close that bound once.
    closeWaitEnd_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(StreamTimeouts().HandlerWaitMs);
    StopAll(false);
}

void TfrmMain::CloseUnbindPanes() {
    Step("X6");
    // The wall unbinds every pane.
    if (FSplitShow) FSplitShow->ClearPanes();
    plShow->hide();
}

void TfrmMain::CloseFreeDevices() {
    Step("X7");
    try {
        FreeDevices();
    } catch (...) {
    }
}

void TfrmMain::CloseFreeLists() {
    Step("X8");
    // FDevList, FSplitShow freed; the PTZ panels before FToAudio; FGroupDevs.
    FSplitShow.reset();
    FGroupDevs.clear();
    devListMade_ = false;
}

void TfrmMain::CloseSettings() {
    Step("X9");
    // The alarm channels end here, bounded: the devices are gone (X7), so no alarm queues any
    // more, and what the workers use (the settings, the texts, the log, the databases) is still
    // there. Each delivery in hand is cut off and, with every queued one, logged as not sent. A
    // worker past this bound (a transfer that does not see its stop) is left to the registry's
    // join at exit, which keeps the settings to the end of the process while it still runs; its
    // lines still go to its device's event log, a file of its own, not a database closed below.
    if (!kv::CloseChannelQueues(kAlarmChannelsCloseMs))
        kv::DebugLog("main window: alarm delivery workers still run after the close's bound");
    // The storage manager's timer stops here; it and the settings object live until the process
    // ends, since threads that ended late may still read them.
    if (GRecDiskManager) GRecDiskManager->StopTimer();
}

void TfrmMain::CloseNetTypeCheck() {
    // GNetTypeCheck: stopped (removes its port mappings), bounded join.
    Step("X11");
    ::CloseNetTypeCheck();
}

void TfrmMain::CloseImportDevIniFiles() {
    Step("X12");
    // TAuthData.ImportDevIniFiles("devs", True).
    if (GAuthData) GAuthData->ImportDevIniFiles("devs", true);
}

void TfrmMain::CloseAuthData() {
    Step("X13");
    // GAuthData and GClientAlarmReg freed.
    FreeAlarmCentreClient();
    delete GAuthData;
    GAuthData = nullptr;
}

void TfrmMain::DestroyGroups() {
    Step("D1");
    nodeGroup_.clear();
    groups_.clear();
}

void TfrmMain::DestroyCloudClient() {
    Step("D2");
    // GTavik stopped (the transfer in flight aborted), bounded join.
    delete GTavik;
    GTavik = nullptr;
}

void TfrmMain::DestroyAlarmDM() {
    Step("D3");
    // GAlarmDM, when it exists.
    delete GAlarmDM;
    GAlarmDM = nullptr;
    // After a refused login the close handler never ran: the users database goes here.
    delete GAuthData;
    GAuthData = nullptr;
}

void TfrmMain::DestroyLangCache() {
    Step("D4");
    FreeLangCache();
}

void TfrmMain::DestroyDevDll925() {
    Step("D5");
    RemovePlaybackForms();
    TPaintHooks hooks = PaintHooks();
    hooks.RefreshDevNodeText = nullptr;
    SetPaintHooks(std::move(hooks));
    // Unloaded only once every device thread has left it (they were waited for at close).
    if (plugin925_) {
        WaitForDeviceThreads();
        UnloadResidentPlugin925(1000);
        plugin925_ = false;
    }
}

// ---- timer, messages, tray ----

void TfrmMain::GoToTray() {
    kv::Desktop().TraySetVisible(true);
    hide();
}

void TfrmMain::RestoreFromTray() {
    kv::Desktop().TraySetVisible(false);
    showNormal();
    raise();
    activateWindow();
}

void TfrmMain::FitDevManager() {
    if (!plDevManager || !TreeView) return;
    plDevManager->setGeometry(TreeView->geometry());
    plDevManager->setVisible(TreeView->topLevelItemCount() == 0);
    plDevManager->raise();
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FitDevManager();
}

void TfrmMain::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The current PTZ panel follows the window's move once it exists.
    FLastLeft = x();
    FLastTop = y();
}

void TfrmMain::AutoStartDevices() {
    if (!autoStartPending_) return;
    autoStartPending_ = false;
    qApp->removeEventFilter(this);
    if (!closed_ && devListMade_) StartAll(true);
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (autoStartPending_ && event->type() == QEvent::Paint) {
        auto* w = qobject_cast<QWidget*>(watched);
        // After this paint has reached the screen, not inside it.
        if (w && w->window() == this) QTimer::singleShot(0, this, [this] { AutoStartDevices(); });
    }
    if (watched == TreeView && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) FitDevManager();
    if (watched == TreeView && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete && GTavik && GTavik->IsLoggedIn()) {
        QTreeWidgetItem* node = TreeView->currentItem();
        if (DeviceOfNode(node)) DeleteDeviceNode(node);
        else if (GroupOfNode(node)) DeleteGroupNode(node);
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
    if (HandleShortcut(event)) {
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// ---- buttons, layouts, pages, wall events ----

namespace {
bool EqualNoCaseText(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

void SetToolButtonVisible(QToolBar* bar, QToolButton* button, bool visible) {
    for (QAction* a : bar->actions())
        if (bar->widgetForAction(a) == button) a->setVisible(visible);
}
}  // namespace

void TfrmMain::ApplyRights() {
    const int rights = GCurUserRights.load();
    btnOption->setEnabled(TAuthData::HasRight(rights, Auth_SetSys));
    btnRecordMgr->setEnabled(TAuthData::HasRight(rights, Auth_ViewHis));
    btnAlarmRec->setEnabled(TAuthData::HasRight(rights, Auth_ViewAlarm));
    for (QToolButton* b : {btnOption, btnRecordMgr, btnAlarmRec})
        b->setStyleSheet(QStringLiteral("color: %1;").arg(MainButtonColor(b->isEnabled()).name()));
    const bool loggedIn = GTavik && GTavik->IsLoggedIn();
    // Adding and deleting register with the cloud account: only while signed in. A skin companion
    // that hid one of them keeps it hidden.
    for (QObject* c : std::initializer_list<QObject*>{spbAddDev, spbAddDev2, mnuDev_Add, mnuDev_Add2, spbDelNode,
                                                      mnuDev_Del2})
        SetCommandVisible(c, loggedIn);
}

QColor TfrmMain::MainButtonColor(bool Enabled) {
    return SkinColorToQColor(Enabled ? ReadSkinColor(GSkinFile.str(), "MainBtn_Enable", 0xFFFFFF)
                                     : ReadSkinColor(GSkinFile.str(), "MainBtn_Disable", 8421504));
}

std::string TfrmMain::HelpFile() const {
    const std::string path = kv::FindFileNoCase(GAppPath.get(), GAppExeName.get() + ".chm");
    return !path.empty() && QFileInfo(QString::fromStdString(path)).isFile() ? path : std::string();
}

namespace {
// A program beside this one, with or without the ".exe" of its Windows name.
std::string FindTool(const std::string& base) {
    for (const std::string& name : {base + ".exe", base}) {
        const std::string path = kv::FindFileNoCase(GAppPath.get(), name);
        if (!path.empty() && QFileInfo(QString::fromStdString(path)).isFile()) return path;
    }
    return std::string();
}
}  // namespace

void TfrmMain::pmpRegPopup() {
    SetCommandVisible(mnuHelp, !HelpFile().empty());
    SetCommandVisible(mnuTool_Brennick, !FindTool("Brennick").empty());
}

void TfrmMain::mnuHelpClick() {
    const std::string file = HelpFile();
    if (!file.empty()) kv::Desktop().OpenFile(file);
}

void TfrmMain::mnuTool_BrennickClick() {
    // The camera set-up tool, else the finder itself; started directly, never through a shell.
    std::string tool = FindTool("Sarvolt");
    if (tool.empty()) tool = FindTool("Brennick");
    if (tool.empty()) return;
    QProcess::startDetached(QString::fromStdString(tool), {}, QString::fromStdString(GAppPath.get()));
}

void TfrmMain::mnuChangePwdClick() {
    if (!GTavik) return;
    TfrmModifyTavikPwd form(*GTavik, GAuthData, this);
    form.exec();
}

void TfrmMain::SetLayout(const std::string& Name) {
    if (!FSplitShow || FSplitShow->LayoutName() == Name) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    plShow->hide();
    FSplitShow->ClearPanes();
    {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        FSplitShow->ApplyLayout(GAppPath.str(), Name);
    }
    UpdatePageButtons();
    FSplitShow->SelectPane(0);
    plShow->show();
    QApplication::restoreOverrideCursor();
}

void TfrmMain::LoadLayoutMenu() {
    pmpSplit->clear();
    std::vector<std::string> names = ReadLayoutNames(GAppPath.str());
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) {
                                   return n == "1 x 1" || n == "2 x 2" || n == "3 x 3" || n == "4 x 4";
                               }),
                names.end());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        QAction* a = pmpSplit->addAction(QString::fromStdString(name));
        a->setCheckable(true);
        connect(a, &QAction::triggered, this, [this, a, name] {
            ClearLayoutMenuChecks();
            SetLayout(name);
            a->setChecked(true);
            spbTemplateOther->setChecked(true);
        });
    }
    SetToolButtonVisible(plTools, spbTemplateOther, !names.empty());
}

QAction* TfrmMain::FindLayoutItem(const std::string& Name) const {
    for (QAction* a : pmpSplit->actions())
        if (a->text().toStdString() == Name) return a;
    return nullptr;
}

void TfrmMain::ClearLayoutMenuChecks() {
    for (QAction* a : pmpSplit->actions()) a->setChecked(false);
}

void TfrmMain::UpdatePageButtons() {
    bool previous = false, next = false;
    if (FSplitShow) FSplitShow->CanTurnPage(previous, next);
    spbPrePage->setEnabled(previous);
    spbNextPage->setEnabled(next);
}

void TfrmMain::TurnPage(bool Forward) {
    if (!FSplitShow) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        FSplitShow->TurnPage(Forward, 1);
    }
    UpdatePageButtons();
    QApplication::restoreOverrideCursor();
}

void TfrmMain::PaneSelected(TfrmRemote_Paint* Cell, int Flag) {
    (void)Flag;
    PaneTalkFollow(Cell);
}

void TfrmMain::PaneMouseDown(TfrmRemote_Paint* Cell, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y) {
    // A left click on the selected pane of a connected device shows or hides the PTZ panel.
    (void)Shift, (void)X, (void)Y;
    PaneMouseEvent(Cell, Button);
}

void TfrmMain::PaneFullScreenChanged(TfrmRemote_Paint* Cell) {
    if (!Cell) return;
    auto dev = Cell->GetDevice();
    if (!dev || !dev->GetDisconnGroupOnFull()) return;
    if (Cell->IsFullScreen()) {
        FGroupDevs.clear();
        // A device at the top level of the tree has every started device as its group.
        const bool topLevel = dev->GetGroupID().empty();
        for (const auto& d : Devices()) {
            if (!d->IsStarted()) continue;
            if (!topLevel && !EqualNoCaseText(d->GetGroupID(), dev->GetGroupID())) continue;
            FGroupDevs.push_back(d);
            if (d != dev && TAuthData::CheckDeviceAccess(d->GetID(), false)) StopDevice(d);
        }
    } else {
        // Devices deleted meanwhile are gone from the list and are not started again.
        for (const auto& w : FGroupDevs) {
            auto d = w.lock();
            if (!d || d == dev || !HasDevice(d.get())) continue;
            if (TAuthData::CheckDeviceAccess(d->GetID(), false) && !d->IsStarted()) StartDevice(d);
        }
        FGroupDevs.clear();
    }
}

void TfrmMain::spbFullScrnClick() {
    if (!FSplitShow || fullForm_) return;
    auto* form = new TfrmFullScreenWithToolBar(this);
    fullForm_ = form;
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(plShow);   // moves the wall into the full-screen form
    plShow->show();
    form->SetVideoPanel(plShow);
    form->SetOnShortCut([this](QKeyEvent* e) { return HandleShortcut(e); });
    connect(form, &QDialog::finished, this, [this, form] {
        if (auto* home = qobject_cast<QVBoxLayout*>(plShowParent->layout())) home->addWidget(plShow);
        plShow->show();
        RefillWall(false);
        if (FSplitShow) FSplitShow->PlacePanes();
        UpdatePageButtons();
        fullForm_ = nullptr;
        form->deleteLater();
    });
    RefillWall(false);
    UpdatePageButtons();
    const QList<QScreen*> screens = QGuiApplication::screens();
    const int index = GScreenIndex.load();
    form->ShowOn(index >= 0 && index < screens.size() ? screens[index] : QGuiApplication::primaryScreen());
}
