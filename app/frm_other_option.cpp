/*
 * The options dialog: a tree of four nodes switches a stack of four pages for recording folders
 * and retention, video overlay and window display, start with the session and automatic sign-in,
 * and error alarm, hot key and server. The constructor builds every control, localizes and skins
 * them, then LoadControls fills them from process-wide globals, the option ini and the auth data.
 * On OK, btnOkClick writes back in a fixed order: globals first, then the option ini, then the
 * desktop autostart entry, then the auth data. When a folder is added, its network and free-space
 * checks go through the injected DiskProbe hooks, or through statfs/statvfs when a hook is empty.
 */
#include "app/frm_other_option.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFontDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "device_dialogs/dlg_util.h"
#include "core/auth_data.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/rec_disk_manager.h"
#include "core/skin_layout.h"
#include "core/tools.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"
#include "platform/paths.h"

namespace {

// Threshold for the low-space question in btnAddDirClick; a folder whose free-space probe fails
// (-1) skips this test and raises its own question instead.
constexpr int64_t kMinFree = 1048576000;   // 1000 MiB

// Bytes free to unprivileged users: available blocks times fragment size, e.g. 1000 blocks of 4096
// bytes give 4,096,000; -1 means statvfs failed.
int64_t RealFreeSpace(const std::string& path) {
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// A statfs failure counts as local, so an unreadable path raises no network question; only the
// listed filesystem type codes return true.
bool RealIsNetwork(const std::string& path) {
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) return false;
    switch (static_cast<unsigned long>(st.f_type)) {
        case 0x6969UL: case 0x517BUL: case 0xFF534D42UL: case 0xFE534D42UL: case 0x5346414FUL: case 0x01021997UL:
            return true;
        default:
            return false;
    }
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const char* text) {
    auto* c = new QCheckBox(text, parent);
    c->setObjectName(name);
    return c;
}

// The range clamps both typed and loaded values, so a stored value outside lo..hi shows as the
// nearest bound.
QSpinBox* MakeSpin(QWidget* parent, const char* name, int lo, int hi) {
    auto* s = new QSpinBox(parent);
    s->setObjectName(name);
    s->setRange(lo, hi);
    return s;
}

// Packs red into the low byte, green into the next and blue into the third, e.g. pure red gives
// 255 and pure blue gives 16711680.
int ToColorRef(const QColor& c) { return c.red() | (c.green() << 8) | (c.blue() << 16); }

// The overlay font with its colour: the font chooser of the desktop has no colour of its own.
bool ChooseFontAndColor(QWidget* parent, TOverlayFont& font) {
    QDialog dlg(parent);
    dlg.setObjectName("FontDialog1");
    auto* layout = new QVBoxLayout(&dlg);
    // Embedded as a plain child widget without its own buttons, so the single OK/Cancel box below
    // commits font and colour together.
    auto* fonts = new QFontDialog(OverlayQFont(font), &dlg);
    fonts->setOptions(QFontDialog::NoButtons | QFontDialog::DontUseNativeDialog);
    fonts->setWindowFlags(Qt::Widget);
    layout->addWidget(fonts);
    QColor color = SkinColorToQColor(font.Color);
    auto* colorButton = new QPushButton(&dlg);
    colorButton->setObjectName("btnColor");
    // Captures the colour by reference, so each repaint of the button shows the latest pick made
    // through the colour dialog.
    auto paint = [colorButton, &color] {
        colorButton->setStyleSheet(QStringLiteral("background-color: %1;").arg(color.name()));
    };
    paint();
    QObject::connect(colorButton, &QPushButton::clicked, &dlg, [&] {
        const QColor c = QColorDialog::getColor(color, &dlg);
        if (c.isValid()) {
            color = c;
            paint();
        }
    });
    layout->addWidget(colorButton);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
    QObject::connect(box, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    layout->addWidget(box);
    // Any result other than 1 leaves the caller's font untouched.
    if (kv::RunDialog(dlg) != 1) return false;
    const QFont f = fonts->currentFont();
    font.Name = f.family().toStdString();
    // A font sized in pixels reports pointSize -1, so the previous point size is kept.
    font.Size = f.pointSize() > 0 ? f.pointSize() : font.Size;
    // Converts points to pixels at 96 dpi, rounded to nearest and stored negative, e.g. Size 12
    // gives (1152+36)/72 = 16, so Height -16.
    font.Height = -((font.Size * 96 + 36) / 72);
    // Bit flags: bold 1, italic 2, underline 4, strike-out 8; bold italic gives 3.
    font.Style = (f.bold() ? 1 : 0) | (f.italic() ? 2 : 0) | (f.underline() ? 4 : 0) | (f.strikeOut() ? 8 : 0);
    font.Color = ToColorRef(color);
    return true;
}

}  // namespace

// Example: a$b becomes a\$b inside quotes, then "a\\$b" once backslashes are doubled, followed by
// " AutoRun"; a path with no special characters just gets quoted.
std::string TfrmOtherOption::AutorunCommand(const std::string& programPath) {
    // Inside double quotes the desktop entry rules escape " ` $ and \ with a backslash; the value
    // as a whole then escapes each backslash once more.
    std::string quoted;
    for (char c : programPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    std::string value;
    // The quotes are added before the second pass so that only backslashes, both original and
    // escaping ones, are doubled; e.g. a\b ends up with four backslashes.
    for (char c : "\"" + quoted + "\"") {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value + " AutoRun";
}

TfrmOtherOption::TfrmOtherOption(QWidget* parent, DiskProbe probe) : QDialog(parent), probe_(std::move(probe)) {
    setObjectName("frmOtherOption");
    setWindowTitle("Options");
    resize(620, 440);
    auto* main = new QVBoxLayout(this);
    auto* middle = new QHBoxLayout;
    TreeView1 = new QTreeWidget(this);
    TreeView1->setObjectName("TreeView1");
    TreeView1->setHeaderHidden(true);
    TreeView1->setFixedWidth(150);
    // The order here must match the page order added to TePageControl1 and the resource keys used
    // for renaming, since all three are matched by index.
    const char* nodes[] = {"Storage", "Display", "Start", "Other"};
    for (int i = 0; i < 4; ++i) {
        auto* item = new QTreeWidgetItem(TreeView1, {nodes[i]});
        item->setData(0, Qt::UserRole, i);   // the page this node shows
    }
    TePageControl1 = new QStackedWidget(this);
    TePageControl1->setObjectName("TePageControl1");
    middle->addWidget(TreeView1);
    middle->addWidget(TePageControl1, 1);
    main->addLayout(middle, 1);

    // Storage
    tabStorage = new QWidget;
    tabStorage->setObjectName("tabStorage");
    {
        auto* v = new QVBoxLayout(tabStorage);
        ltDir = new QListWidget(tabStorage);
        ltDir->setObjectName("ltDir");
        v->addWidget(ltDir, 1);
        auto* h = new QHBoxLayout;
        btnAddDir = kv::MakeSpeedButton(tabStorage, "btnAddDir", "Add");
        btnDelDir = kv::MakeSpeedButton(tabStorage, "btnDelDir", "Remove");
        h->addWidget(btnAddDir);
        h->addWidget(btnDelDir);
        h->addStretch(1);
        v->addLayout(h);
        auto* f = new QFormLayout;
        edSaveRecDay = MakeSpin(tabStorage, "edSaveRecDay", 1, 9999);
        edSaveAlarmDay = MakeSpin(tabStorage, "edSaveAlarmDay", 1, 9999);
        edSaveRecLen = MakeSpin(tabStorage, "edSaveRecLen", 1, 9999);
        f->addRow(kv::MakeDesignLabel(tabStorage, "lblPreSaveRecDay", "Keep recordings (days):"), edSaveRecDay);
        f->addRow(kv::MakeDesignLabel(tabStorage, "lblPreSaveAlarmDay", "Keep alarms (days):"), edSaveAlarmDay);
        f->addRow(kv::MakeDesignLabel(tabStorage, "lblPreSaveRecLen", "Minutes per file:"), edSaveRecLen);
        v->addLayout(f);
    }
    // Video overlay
    tabVideoOverlay = new QWidget;
    tabVideoOverlay->setObjectName("tabVideoOverlay");
    {
        auto* v = new QVBoxLayout(tabVideoOverlay);
        chkDispSourceName = MakeCheck(tabVideoOverlay, "chkDispSourceName", "Show the device name");
        chkDispStamp = MakeCheck(tabVideoOverlay, "chkDispStamp", "Show the time");
        v->addWidget(chkDispSourceName);
        v->addWidget(chkDispStamp);
        auto* h = new QHBoxLayout;
        plFontPreview = new QLabel("AaBbYyZz 0123", tabVideoOverlay);
        plFontPreview->setObjectName("plFontPreview");
        plFontPreview->setFrameShape(QFrame::StyledPanel);
        plFontPreview->setMinimumHeight(40);
        kv::SetDesignClass(plFontPreview, "TPanel");
        tbFont = kv::MakeSpeedButton(tabVideoOverlay, "tbFont", "Font...");
        h->addWidget(plFontPreview, 1);
        h->addWidget(tbFont);
        v->addLayout(h);
        chkShowTitle = MakeCheck(tabVideoOverlay, "chkShowTitle", "Show the title bar");
        chkShowStatus = MakeCheck(tabVideoOverlay, "chkShowStatus", "Show the status bar");
        chkVideoFixRatio = MakeCheck(tabVideoOverlay, "chkVideoFixRatio", "Keep the aspect ratio");
        v->addWidget(chkShowTitle);
        v->addWidget(chkShowStatus);
        v->addWidget(chkVideoFixRatio);
        auto* s = new QHBoxLayout;
        lblPreScreen = kv::MakeDesignLabel(tabVideoOverlay, "lblPreScreen", "Monitor:");
        cmbScrs = new QComboBox(tabVideoOverlay);
        cmbScrs->setObjectName("cmbScrs");
        s->addWidget(lblPreScreen);
        s->addWidget(cmbScrs);
        s->addStretch(1);
        v->addLayout(s);
        v->addStretch(1);
    }
    // Autorun
    tabAutorun = new QWidget;
    tabAutorun->setObjectName("tabAutorun");
    {
        auto* v = new QVBoxLayout(tabAutorun);
        chkAutoRun = MakeCheck(tabAutorun, "chkAutoRun", "Start with the session");
        chkTray = MakeCheck(tabAutorun, "chkTray", "Start in the tray");
        chkAutoStartDev = MakeCheck(tabAutorun, "chkAutoStartDev", "Connect all devices at start");
        v->addWidget(chkAutoRun);
        v->addWidget(chkTray);
        v->addWidget(chkAutoStartDev);
        lblPreAutoLogin = kv::MakeDesignLabel(tabAutorun, "lblPreAutoLogin", "Automatic sign-in");
        v->addWidget(lblPreAutoLogin);
        auto* f = new QFormLayout;
        lblPreAutologinID = kv::MakeDesignLabel(tabAutorun, "lblPreAutologinID", "Account:");
        lblPreAutoLoginPwd = kv::MakeDesignLabel(tabAutorun, "lblPreAutoLoginPwd", "Password:");
        edAutoLoginID = new QLineEdit(tabAutorun);
        edAutoLoginID->setObjectName("edAutoLoginID");
        edAutoLoginID->setMaxLength(30);
        edAutoLoginPwd = new QLineEdit(tabAutorun);
        edAutoLoginPwd->setObjectName("edAutoLoginPwd");
        edAutoLoginPwd->setMaxLength(30);
        edAutoLoginPwd->setEchoMode(QLineEdit::Password);
        f->addRow(lblPreAutologinID, edAutoLoginID);
        f->addRow(lblPreAutoLoginPwd, edAutoLoginPwd);
        v->addLayout(f);
        v->addStretch(1);
    }
    // General
    tabGeneral = new QWidget;
    tabGeneral->setObjectName("tabGeneral");
    {
        auto* v = new QVBoxLayout(tabGeneral);
        auto* f = new QFormLayout;
        // The upper bound is the largest int, so this value is limited only by its type.
        edErrAlarmTime = MakeSpin(tabGeneral, "edErrAlarmTime", 1, 2147483647);
        f->addRow(kv::MakeDesignLabel(tabGeneral, "lblPreErrAlarmTime", "Error alarm after (s):"), edErrAlarmTime);
        v->addLayout(f);
        chkErrorAudioAlarm = MakeCheck(tabGeneral, "chkErrorAudioAlarm", "Sound on error alarm");
        chkCheckUpdate = MakeCheck(tabGeneral, "chkCheckUpdate", "Check for updates at start");
        v->addWidget(chkErrorAudioAlarm);
        v->addWidget(chkCheckUpdate);
        auto* hk = new QHBoxLayout;
        lblPreHotKey = kv::MakeDesignLabel(tabGeneral, "lblPreHotKey", "Hot key:");
        Label9 = kv::MakeDesignLabel(tabGeneral, "Label9", "CTRL + ALT + ");
        cmbHotKey = new QComboBox(tabGeneral);
        cmbHotKey->setObjectName("cmbHotKey");
        // Item i holds letter 'A'+i; LoadControls and btnOkClick rely on that mapping.
        for (char c = 'A'; c <= 'Z'; ++c) cmbHotKey->addItem(QString(QChar(c)));
        hk->addWidget(lblPreHotKey);
        hk->addWidget(Label9);
        hk->addWidget(cmbHotKey);
        hk->addStretch(1);
        v->addLayout(hk);
        auto* px = new QHBoxLayout;
        lblPreAppServer = kv::MakeDesignLabel(tabGeneral, "lblPreAppServer", "Server:");
        edProxyIP = new QLineEdit(tabGeneral);
        edProxyIP->setObjectName("edProxyIP");
        px->addWidget(lblPreAppServer);
        px->addWidget(edProxyIP, 1);
        v->addLayout(px);
        v->addStretch(1);
    }
    // Stack indices 0..3 follow the tree node order, which ShowPage relies on.
    for (QWidget* page : {tabStorage, tabVideoOverlay, tabAutorun, tabGeneral}) TePageControl1->addWidget(page);
    // Hidden by design; only a skin companion file shows them.
    for (QWidget* w : std::initializer_list<QWidget*>{cmbHotKey, lblPreHotKey, Label9, edProxyIP, lblPreAppServer,
                                                      lblPreAutoLogin, lblPreAutologinID, lblPreAutoLoginPwd,
                                                      edAutoLoginID, edAutoLoginPwd})
        w->setVisible(false);

    // The connections below use btnOk and btnCancel, so they must be assigned by this point.
    main->addLayout(kv::OkCancelRow(this, btnOk, btnCancel, "btnOk"));

    connect(TreeView1, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item) ShowPage(item->data(0, Qt::UserRole).toInt());
    });
    connect(btnAddDir, &QToolButton::clicked, this, [this] { btnAddDirClick(); });
    connect(btnDelDir, &QToolButton::clicked, this, [this] { btnDelDirClick(); });
    connect(tbFont, &QToolButton::clicked, this, [this] { tbFontClick(); });
    connect(chkAutoRun, &QCheckBox::clicked, this, [this] { chkAutoRunClick(); });
    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Lets the Delete key in the folder list go through eventFilter to the same confirm-and-remove
    // step as the button.
    ltDir->installEventFilter(this);

    LocalizeForm(this);
    // Tree nodes keep their built-in English text when a resource string is empty.
    const char* keys[] = {"IDS_STORAGE", "IDS_DISPLAY", "IDS_AUTORUN", "IDS_OTHER"};
    for (int i = 0; i < 4; ++i) {
        const std::string text = GetResString(keys[i]);
        if (!text.empty()) TreeView1->topLevelItem(i)->setText(0, QString::fromStdString(text));
    }
    // The skin is applied after localization and before loading, so LoadControls still decides
    // visibility of the monitor picker and the enabled state of the sign-in controls.
    ApplySkinLayout(this, GSkinFile.str());
    LoadControls();
}

// Fills every control from current state; must run after the controls exist and are skinned, and
// calls chkAutoRunClick so the enabled state matches the loaded check box.
void TfrmOtherOption::LoadControls() {
    edProxyIP->setText(QString::fromStdString(GProxyHost.str()));
    if (GRecDiskManager) {
        for (const std::string& f : GRecDiskManager->Folders()) ltDir->addItem(QString::fromStdString(f));
        edSaveRecDay->setValue(GRecDiskManager->SaveRecDay());
        edSaveAlarmDay->setValue(GRecDiskManager->SaveAlarmDay());
    }
    const std::string title = GetOemStr("title", "");
    chkAutoRun->setChecked(kv::Desktop().IsAutorun(title));
    if (GAuthData) {
        edAutoLoginID->setText(QString::fromStdString(GAuthData->GetOptionStr("autologinid", "")));
        std::string pwd;
        // A password that fails to decrypt throws; it is swallowed and the field is left empty.
        try {
            pwd = TAuthData::DecryptPwd(GAuthData->GetOptionStr("autologinpwd", ""));
        } catch (...) {
        }
        edAutoLoginPwd->setText(QString::fromStdString(pwd));
    }
    // With no option ini, the tray and auto-connect options show unchecked, while update checking
    // shows checked.
    chkTray->setChecked(GOptionIni && GOptionIni->ReadBool("Global", "AutoTray", false));
    chkAutoRunClick();
    edSaveRecLen->setValue(GRecSecTime.load());
    edErrAlarmTime->setValue(GErrAlarmTime.load());
    chkErrorAudioAlarm->setChecked(GAlarmSound.load());
    const TOverlayOptions ov = GOverlay.get();
    chkDispSourceName->setChecked(ov.ShowName);
    chkDispStamp->setChecked(ov.ShowStamp);
    SetPreviewFont(ov.Font);
    chkAutoStartDev->setChecked(GOptionIni && GOptionIni->ReadBool("Global", "AutoStartDev", false));
    const int key = GShowKey.load();
    // A stored key outside A..Z selects nothing, leaving the combo text empty, which btnOkClick
    // reads as no change.
    cmbHotKey->setCurrentIndex(key >= 'A' && key <= 'Z' ? key - 'A' : -1);
    chkShowTitle->setChecked(GPaintShowTitle.load());
    chkShowStatus->setChecked(GPaintShowStatus.load());
    chkVideoFixRatio->setChecked(GVideoFixRatio.load());
    chkCheckUpdate->setChecked(!GOptionIni || GOptionIni->ReadBool("Global", "checkupate", true));
    TreeView1->expandAll();
    TreeView1->setCurrentItem(TreeView1->topLevelItem(0));
    ShowPage(0);
    // The monitor picker appears only with two or more screens; items are numbered from 1 but its
    // index is zero-based, and a stored index at or beyond the count falls back to 0, e.g. stored
    // 3 with 2 screens selects item "1".
    const int screens = kv::Desktop().ScreenCount();
    const bool many = screens > 1;
    cmbScrs->setVisible(many);
    lblPreScreen->setVisible(many);
    if (many) {
        for (int i = 1; i <= screens; ++i) cmbScrs->addItem(QString::number(i));
        cmbScrs->setCurrentIndex(GScreenIndex.load() < screens ? GScreenIndex.load() : 0);
    }
}

// Out-of-range indices are ignored, leaving the current page shown.
void TfrmOtherOption::ShowPage(int index) {
    if (index >= 0 && index < TePageControl1->count()) TePageControl1->setCurrentIndex(index);
}

// font_ is the pending overlay font; it reaches GOverlay and the ini only when OK is pressed.
void TfrmOtherOption::SetPreviewFont(const TOverlayFont& font) {
    font_ = font;
    plFontPreview->setFont(OverlayQFont(font));
    QPalette pal = plFontPreview->palette();
    pal.setColor(QPalette::WindowText, SkinColorToQColor(font.Color));
    plFontPreview->setPalette(pal);
}

// Sign-in fields and the tray option are usable only while start with the session is checked.
void TfrmOtherOption::chkAutoRunClick() {
    const bool on = chkAutoRun->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{lblPreAutoLogin, lblPreAutologinID, lblPreAutoLoginPwd,
                                                      edAutoLoginID, edAutoLoginPwd, chkTray})
        w->setEnabled(on);
}

// Works on a copy so Cancel in the chooser leaves font_ and the preview as they were.
void TfrmOtherOption::tbFontClick() {
    TOverlayFont font = font_;
    if (ChooseFontAndColor(this, font)) SetPreviewFont(font);
}

// Adds a chosen folder after up to two warnings; a No answer to any warning drops the folder
// without changing the list.
void TfrmOtherOption::btnAddDirClick() {
    std::string folder = kv::Desktop().SelectFolder(GetResString("IDS_SELECT_LOCALE_FOLDER"), "", this);
    if (folder.empty()) return;
    folder = kv::IncludeTrailingSlash(folder);
    auto ask = [](const char* key) {
        return LangMessageBox(key, "IDS_WARNING", kv::MB_YESNO | kv::MB_ICONWARNING) == kv::IDYES;
    };
    const auto& probe = probe_;
    // An empty probe hook falls back to the real statfs check, so tests can inject results without
    // touching the disk.
    const bool network = probe.isNetwork ? probe.isNetwork(folder) : RealIsNetwork(folder);
    if (network && !ask("IDS_NETDIR")) return;
    const int64_t free = probe.freeSpace ? probe.freeSpace(folder) : RealFreeSpace(folder);
    // -1 means the free space could not be read, which gets its own question; the low-space
    // question below applies only when a real figure exists.
    if (free == -1 && !ask("IDS_NOSIZEDIR")) return;
    // Example: 500 MiB free is below kMinFree, so the full-disk question is asked.
    if (free != -1 && free < kMinFree && !ask("IDS_FULLDISK")) return;
    ltDir->addItem(QString::fromStdString(folder));
    ltDir->setCurrentRow(ltDir->count() - 1);
}

// Needs a selected row and a Yes answer; the item is taken out of the list and deleted, then the
// first remaining row is selected.
void TfrmOtherOption::btnDelDirClick() {
    if (!ltDir->currentItem()) return;
    if (LangMessageBox("IDS_REMOVESAVEDIR", "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION) != kv::IDYES) return;
    delete ltDir->takeItem(ltDir->currentRow());
    if (ltDir->count() > 0) ltDir->setCurrentRow(0);
}

// The Delete key press is consumed so the list does not handle it too.
bool TfrmOtherOption::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ltDir && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        btnDelDirClick();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// An empty folder list blocks saving and returns to the storage page; otherwise every folder is
// created if missing before the settings are written.
void TfrmOtherOption::btnOkClick() {
    if (ltDir->count() == 0) {
        LangMessageBox("IDS_SELSAVEPATH", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONEXCLAMATION);
        ShowPage(0);
        return;
    }
    std::vector<std::string> folders;
    for (int i = 0; i < ltDir->count(); ++i) {
        const std::string folder = ltDir->item(i)->text().toStdString();
        folders.push_back(folder);
        // A folder that cannot be created is reported by name and the storage page is shown.
        if (!TTools::ForceDirs(folder)) {
            kv::Desktop().MessageBox(kv::FormatResString("IDS_ERR_CREATE_LOCALEFOLDER", {folder}),
                                     GetResString("IDS_INFORMATION"), kv::MB_OK | kv::MB_ICONINFORMATION, this);
            ShowPage(0);
        }
    }
    // The wait cursor is pushed once here and popped once at the end; any message box in between
    // pops and re-pushes it so the stack stays balanced.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Globals.
    GProxyHost = edProxyIP->text().trimmed().toStdString();
    if (GRecDiskManager) {
        GRecDiskManager->SetSaveRecDay(edSaveRecDay->value());
        GRecDiskManager->SetSaveAlarmDay(edSaveAlarmDay->value());
    }
    GRecSecTime = edSaveRecLen->value();
    GErrAlarmTime = edErrAlarmTime->value();
    // Read, modify, store back, so overlay fields not shown on this page keep their current
    // values.
    TOverlayOptions ov = GOverlay.get();
    ov.ShowName = chkDispSourceName->isChecked();
    ov.ShowStamp = chkDispStamp->isChecked();
    ov.Font = font_;
    GOverlay = ov;
    // A stored key outside A..Z selects no item: the key stays as it was.
    const QString hot = cmbHotKey->currentText();
    if (!hot.isEmpty()) GShowKey = hot.at(0).unicode();
    GPaintShowTitle = chkShowTitle->isChecked();
    GPaintShowStatus = chkShowStatus->isChecked();
    GVideoFixRatio = chkVideoFixRatio->isChecked();
    GAlarmSound = chkErrorAudioAlarm->isChecked();
    // The screen index changes only when the picker is shown (more than one screen) and has a
    // selection.
    if (!cmbScrs->isHidden() && cmbScrs->currentIndex() >= 0) GScreenIndex = cmbScrs->currentIndex();
    // "Option.ini".
    if (kv::IniFile* ini = GOptionIni) {
        ini->WriteString("Global", "ProxyIP", GProxyHost.str());
        ini->WriteInteger("Global", "RecSecTime", GRecSecTime.load());
        // The folder list collected by the first loop is handed to the disk manager here.
        if (GRecDiskManager) GRecDiskManager->SetFolders(folders);
        ini->WriteBool("Global", "AutoTray", chkTray->isChecked());
        const TOverlayFont& f = ov.Font;
        ini->WriteBool("OverlayFont", "ShowName", ov.ShowName);
        ini->WriteBool("OverlayFont", "ShowStamp", ov.ShowStamp);
        // Only the Style bits chosen in the dialog feed the flags below; CharSet and Pitch are
        // written as they stand in font_.
        ini->WriteInteger("OverlayFont", "Font.CharSet", f.CharSet);
        ini->WriteInteger("OverlayFont", "Font.Color", f.Color);
        ini->WriteInteger("OverlayFont", "Font.Height", f.Height);
        ini->WriteString("OverlayFont", "Font.Name", f.Name);
        ini->WriteInteger("OverlayFont", "Font.Pitch", f.Pitch);
        ini->WriteInteger("OverlayFont", "Font.Size", f.Size);
        // Each style flag is written as its ordinal (0 to 3) when set and -1 when clear.
        ini->WriteInteger("OverlayFont", "Font.fsBold", f.Bold() ? 0 : -1);
        ini->WriteInteger("OverlayFont", "Font.fsItalic", f.Italic() ? 1 : -1);
        ini->WriteInteger("OverlayFont", "Font.fsUnderline", f.Underline() ? 2 : -1);
        ini->WriteInteger("OverlayFont", "Font.fsStrikeOut", f.StrikeOut() ? 3 : -1);
        // Values with no control on this dialog are written from their current globals, so the ini
        // holds the full set after each save.
        ini->WriteInteger("Global", "AutoTurn_Time", GAutoTurnTime.load());
        ini->WriteInteger("Global", "ErrAlarm_Time", GErrAlarmTime.load());
        ini->WriteBool("Global", "AlarmSnd", GAlarmSound.load());
        ini->WriteBool("Global", "AutoStartDev", chkAutoStartDev->isChecked());
        ini->WriteBool("Global", "AutoDecRate", GAutoDecRate.load());
        ini->WriteFloat("Global", "AutoDecRateNum", GAutoDecRateNum.load());
        ini->WriteBool("Global", "VideoCache", GVideoCache.load());
        ini->WriteInteger("Global", "ShowKey", GShowKey.load());
        ini->WriteBool("Global", "Paint_ShowTitle", GPaintShowTitle.load());
        ini->WriteBool("Global", "Paint_ShowStatus", GPaintShowStatus.load());
        ini->WriteBool("Global", "VideoFixRatio", GVideoFixRatio.load());
        ini->WriteBool("Global", "checkupate", chkCheckUpdate->isChecked());
        ini->WriteInteger("Global", "Screen", GScreenIndex.load());
    }
    // Starting with the session: an autostart entry of the desktop.
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    // The autostart entry is keyed by the branded title and runs this executable with the AutoRun
    // argument; a false result shows an error but the save still goes on.
    if (!kv::Desktop().SetAutorun(chkAutoRun->isChecked(), GetOemStr("title", ""), AutorunCommand(program))) {
        // The cursor is restored so the error box shows a normal pointer, then set again for the
        // final restore.
        QApplication::restoreOverrideCursor();
        LangMessageBox("IDS_NOAUTH_REGISTRY", "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR);
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    if (GAuthData) {
        GAuthData->SetOptionStr("autologinid", edAutoLoginID->text().trimmed().toStdString());
        // The password goes through EncryptPwd, the counterpart of the DecryptPwd read in
        // LoadControls; both fields are trimmed first.
        GAuthData->SetOptionStr("autologinpwd", TAuthData::EncryptPwd(edAutoLoginPwd->text().trimmed().toStdString()));
    }
    QApplication::restoreOverrideCursor();
    accept();
}
