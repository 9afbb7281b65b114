/*
 * Implements one live video cell: a title bar, a paint box with the device's picture, and a status
 * bar with alarm, recording, snapshot and settings buttons. Device threads call ShowFrame,
 * ShowPlanes, ShowYUVFrame, PlayAudio and SetStatusText, which take drawLock_, audioLock_ or
 * statusLock_, limit drawing to one frame per 33 ms and hand pictures to draw_; draw_'s present
 * callback posts a repaint to the UI thread. On the UI thread, Timer1Timer takes in the pending
 * status text, paintEvent blits or paints the composed picture, and menus, alarm messages, full
 * screen and digital or device PTZ act on the bound device. SetDevice binds or unbinds a device
 * and resets the frame timing; the destructor unbinds before the drawing window goes.
 */
#include "media/frm_remote_paint.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QBackingStore>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/auth_data.h"
#include "core/lang.h"
#include "core/messages_ids.h"
#include "core/settings.h"
#include "devices/rec_mgr.h"
#include "devices/remote_dev_base.h"
#include "media/frm_empty_form.h"
#include "media/full_screen_with_tool_bar.h"
#include "core/skin_layout.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/qt/post_call.h"

namespace {

TPaintHooks& HooksStore() {
    // A function-local static: one hook set per process, made on first use.
    static TPaintHooks hooks;
    return hooks;
}

// Colours of the design and of the default skin (Windows colour values 0x00BBGGRR).
// The skin companion's [Color] section may change each of them.
struct SkinColour {
    const char* name;
    uint32_t def;
    // The skin is read again at every conversion, with def passed as the default, so ApplyColors
    // and SetSelected pick up the current skin each time they run.
    operator uint32_t() const { return static_cast<uint32_t>(ReadSkinColor(GSkinFile.str(), name, static_cast<int>(def))); }
};
const SkinColour kPaintSelColor{"Paint_SelColor", 0xBACBA8};    // RGB(168, 203, 186)
const SkinColour kPaintUnSelColor{"Paint_UnSelColor", 0xBACBA8};
const SkinColour kPaintSelCaption{"Paint_SelCaption", 0};
const SkinColour kPaintUnSelCaption{"Paint_UnSelCaption", 0xFFFFFF};
const SkinColour kPaintStatusBar{"Paint_StatusBarCoor", 0};
const SkinColour kPaintVideoBK{"Paint_VideoBK", 0};

// Pixel heights of the title and status bars, used by ArrangeBars.
constexpr int kTitleHeight = 20;
constexpr int kStatusHeight = 22;

// Colours are 0x00BBGGRR values converted to QColor; autoFillBackground is needed for a plain
// frame to paint its Window colour.
void SetBack(QWidget* w, uint32_t c) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, ColorRefToQColor(c));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

void SetTextColor(QWidget* w, uint32_t c) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, ColorRefToQColor(c));
    pal.setColor(QPalette::Text, ColorRefToQColor(c));
    w->setPalette(pal);
}


// The picture shape a frame is drawn with; other header fields do not change what is shown.
bool SameFormat(const BITMAPINFOHEADER& a, const BITMAPINFOHEADER& b) {
    // Only width, height and bit count are compared, so a change in biSizeImage or compression
    // alone does not reset the drawer.
    const int32_t aw = a.biWidth, ah = a.biHeight, bw = b.biWidth, bh = b.biHeight;
    const uint16_t ab = a.biBitCount, bb = b.biBitCount;
    return aw == bw && ah == bh && ab == bb;
}
// Audio formats are compared byte by byte: any differing byte of the struct counts as a new
// format.
bool SameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The state pictures of the alarm and recording buttons: a coloured dot, made once per colour
// (UI thread). The buttons change state with every alarm tick; a new icon each time would leave
// the pictures Qt scales for each paint in its pixmap cache, keyed by that icon, until the cache
// is full.
QIcon DotIcon(const QColor& c) {
    // Never freed: the icons go with the process, not before the application that draws them.
    static auto* made = new std::vector<std::pair<QRgb, QIcon>>;
    // A linear search is enough: this file only asks for the colours of the two tables below,
    // which hold five distinct colours in all.
    for (const auto& [rgb, icon] : *made)
        if (rgb == c.rgba()) return icon;
    QPixmap pm(14, 14);
    pm.fill(Qt::transparent);
    {
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(20, 20, 20), 1));
        p.setBrush(c);
        // An 11 px circle, offset 1.5 px, with a 1 px dark outline inside the 14 px transparent
        // pixmap.
        p.drawEllipse(QRectF(1.5, 1.5, 11, 11));
    }
    made->emplace_back(c.rgba(), QIcon(pm));
    return made->back().second;
}

// Alarm images: 0 off, 1 paused, 2 on and idle, 3 alarming (blinks with 2).
const QColor kAlarmColors[] = {QColor(110, 110, 110), QColor(200, 150, 40), QColor(60, 170, 80), QColor(230, 40, 40)};
// Recording images by recording type: 0 none, 1 always, 2 (unused), 3 by schedule.
const QColor kRecColors[] = {QColor(110, 110, 110), QColor(230, 40, 40), QColor(110, 110, 110), QColor(230, 140, 40)};

}  // namespace

// Replaces the whole hook set; PaintHooks returns a reference, so every later call sees the
// replacement.
void SetPaintHooks(TPaintHooks Hooks) { HooksStore() = std::move(Hooks); }
const TPaintHooks& PaintHooks() { return HooksStore(); }

namespace kv {
// The paint box of a cell: paints the cell's composed picture, never erases.
class CellVideoBox : public TMsPaintBox {
public:
    CellVideoBox(TfrmRemote_Paint* cell, QWidget* parent) : TMsPaintBox(parent), cell_(cell) {
        // Without mouse tracking, moves with no button held do not reach the box.
        setMouseTracking(false);
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        // The window's own repaint paints into its backing store (Qt redirects the widget's
        // painting there); a grab or render redirects it to a device of its own, which takes the
        // painter. Only the first may be copied into straight.
        QPoint offset;
        QPaintDevice* target = redirected(&offset);
        // When the blit is refused, the painter path below draws the picture instead.
        if (target && cell_->BlitVideo(*target, -offset, e->region())) return;
        QPainter p(this);
        cell_->PaintVideo(p);
    }
    void mousePressEvent(QMouseEvent* e) override {
        // The cell handles the press first (select, toolbar, centring); the click callback follows
        // for the left button only.
        cell_->plShowMouseDown(e->button(), e->modifiers(), e->position().toPoint(), e->globalPosition().toPoint());
        if (e->button() == Qt::LeftButton && cell_->onClick_) cell_->onClick_(cell_);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) cell_->plShowDblClick();
    }
    void contextMenuEvent(QContextMenuEvent* e) override {
        // Menu states are refreshed just before the menu pops up, so they match the device at that
        // moment.
        cell_->UpdateMenus();
        cell_->PopupMenu1->popup(e->globalPos());
    }

private:
    TfrmRemote_Paint* cell_;
};
}  // namespace kv

TfrmRemote_Paint::TfrmRemote_Paint(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("frmRemote_Paint"));
    // The tick source defaults to the system tick count; it is used only to time the 1000 ms after
    // leaving full screen.
    tick_ = [] { return kv::TickCountMs(); };
    // Room is reserved up front, so status texts and stamps up to kStatusTextRoom are built
    // without allocating.
    pendingStatus_.reserve(kStatusTextRoom);
    timerStatus_.reserve(kStatusTextRoom);
    stampText_.reserve(kStatusTextRoom);
    BuildComponents();
    LocalizeForm(this, "frmRemote_Paint");
    ApplySkinLayout(this, GSkinFile.str());
    draw_.SetKeepRatio(GVideoFixRatio.load());
    draw_.SetBackColor(kPaintVideoBK);
    {
        std::lock_guard<std::recursive_mutex> lk(drawLock_);
        // The window is set under the drawing lock because device threads may already be drawing
        // into draw_.
        draw_.SetWindow(PaintBox1);
    }
    // Each frame the drawer presents asks for a repaint through PostRepaint, which works from any
    // thread.
    draw_.GetDrawer()->SetOnPresent([this] { PostRepaint(); });
    ApplyColors();
    receiver_.Register([this](const kv::Message& m) { return WndProc(m); });
    // Binding nullptr sets the "no device" title, hides the device buttons and clears the picture.
    SetDevice(nullptr);
    ArrangeBars();
}

TfrmRemote_Paint::~TfrmRemote_Paint() {
    // The receiver goes first, so no posted message runs WndProc while the cell is torn down.
    receiver_.Unregister();
    if (fullForm_) {
        // Freed while in full screen: leave the host, which goes on its own.
        TfrmFullScreenWithToolBar* form = fullForm_;
        fullForm_ = nullptr;
        form->disconnect(this);
        // Taking the cell out of the host before the host's deleteLater keeps the host from
        // deleting the cell with its children.
        setParent(nullptr);
        form->deleteLater();
    }
    SetDevice(nullptr);  // detached: no device thread reaches the cell after this
    {
        std::lock_guard<std::recursive_mutex> lk(drawLock_);
        // With the present callback cleared under the lock, a frame drawn later cannot post a
        // repaint to a dying cell.
        draw_.GetDrawer()->SetOnPresent(nullptr);
        draw_.SetWindow(nullptr);
    }
    std::lock_guard<std::mutex> lk(audioLock_);
    // The sound output is released last, under the lock that PlayAudio takes.
    audio_.reset();
}

void TfrmRemote_Paint::BuildComponents() {
    setAttribute(Qt::WA_StyledBackground);
    plTitleParent = new QFrame(this);
    plTitleParent->setObjectName(QStringLiteral("plTitleParent"));
    plTitle = new QFrame(plTitleParent);
    plTitle->setObjectName(QStringLiteral("plTitle"));
    lblTitle = new QLabel(plTitle);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    // Presses and double clicks on the title and the video panel are routed to the cell through
    // eventFilter.
    lblTitle->installEventFilter(this);

    plShowParent = new QFrame(this);
    plShowParent->setObjectName(QStringLiteral("plShowParent"));
    plShow = new QFrame(plShowParent);
    plShow->setObjectName(QStringLiteral("plShow"));
    plShow->installEventFilter(this);
    PaintBox1 = new kv::CellVideoBox(this, plShow);
    PaintBox1->setObjectName(QStringLiteral("PaintBox1"));
    PaintBox1->installEventFilter(this);

    plStatus = new QFrame(this);
    plStatus->setObjectName(QStringLiteral("plStatus"));
    lblStatus = new QLabel(plStatus);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setContextMenuPolicy(Qt::CustomContextMenu);
    jchkDevOK = new QCheckBox(plStatus);
    jchkDevOK->setObjectName(QStringLiteral("jchkDevOK"));
    // Disabled, so it only shows whether the device is started and cannot be clicked.
    jchkDevOK->setEnabled(false);
    auto tool = [this](const char* name, const QIcon& icon) {
        auto* b = new QToolButton(plStatus);
        b->setObjectName(QString::fromLatin1(name));
        b->setIcon(icon);
        b->setAutoRaise(true);
        return b;
    };
    spbAlarm = tool("spbAlarm", DotIcon(kAlarmColors[0]));
    spbRec = tool("spbRec", DotIcon(kRecColors[0]));
    spbImgCapture = tool("spbImgCapture", style()->standardIcon(QStyle::SP_DialogSaveButton));
    spbSet = tool("spbSet", style()->standardIcon(QStyle::SP_FileDialogDetailedView));

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    // The action's data is its tag: the recording type for the record items (0 none, 1 always, 3
    // schedule), the alarm switch for the alarm items, and the settings page for mnuDevSet and
    // mnuRecSet.
    auto item = [](QMenu* m, const char* name, int tag = 0) {
        QAction* a = m->addAction(QString::fromLatin1(name));
        a->setObjectName(QString::fromLatin1(name));
        a->setData(tag);
        return a;
    };
    mnuConnect = item(PopupMenu1, "mnuConnect");
    mnuDisConnect = item(PopupMenu1, "mnuDisConnect");
    mnuCapture = item(PopupMenu1, "mnuCapture");
    mnuSD = item(PopupMenu1, "mnuSD");
    PopupMenu1->addSeparator();
    mnuAlarm = PopupMenu1->addMenu(QStringLiteral("mnuAlarm"));
    mnuAlarm->setObjectName(QStringLiteral("mnuAlarm"));
    mnuAlarm_None2 = item(mnuAlarm, "mnuAlarm_None2", 0);
    mnuAlarm_All2 = item(mnuAlarm, "mnuAlarm_All2", 1);
    mnuRecord = PopupMenu1->addMenu(QStringLiteral("mnuRecord"));
    mnuRecord->setObjectName(QStringLiteral("mnuRecord"));
    mnuRec_Disa2 = item(mnuRecord, "mnuRec_Disa2", 0);
    mnuRec_Schedule2 = item(mnuRecord, "mnuRec_Schedule2", 3);
    mnuRec_All2 = item(mnuRecord, "mnuRec_All2", 1);
    mnuStopAlarm = item(PopupMenu1, "mnuStopAlarm");
    mnuPauseErrAlarm = item(PopupMenu1, "mnuPauseErrAlarm");
    mnuShowExtOSD = item(PopupMenu1, "mnuShowExtOSD");
    PopupMenu1->addSeparator();
    mnuDevSet = item(PopupMenu1, "mnuDevSet", 0);
    for (QAction* a : {mnuAlarm_None2, mnuAlarm_All2}) a->setCheckable(true);

    pmpRec = new QMenu(this);
    pmpRec->setObjectName(QStringLiteral("pmpRec"));
    mnuRec_Disa = item(pmpRec, "mnuRec_Disa", 0);
    mnuRec_Schedule = item(pmpRec, "mnuRec_Schedule", 3);
    mnuRec_All = item(pmpRec, "mnuRec_All", 1);
    mnuRecSet = item(pmpRec, "mnuRecSet", 2);
    for (QAction* a : {mnuRec_Disa2, mnuRec_Schedule2, mnuRec_All2, mnuRec_Disa, mnuRec_Schedule, mnuRec_All})
        a->setCheckable(true);
    pmpAlarmNotify = new QMenu(this);
    pmpAlarmNotify->setObjectName(QStringLiteral("pmpAlarmNotify"));
    mnuAlarm_None = item(pmpAlarmNotify, "mnuAlarm_None", 0);
    mnuAlarm_All = item(pmpAlarmNotify, "mnuAlarm_All", 1);
    mnuAlarmSet = item(pmpAlarmNotify, "mnuAlarmSet", 1);
    for (QAction* a : {mnuAlarm_None, mnuAlarm_All}) a->setCheckable(true);
    spbAlarm->setMenu(pmpAlarmNotify);
    // The alarm button's face opens alarm settings (page 1) and its arrow opens the alarm menu;
    // the recording button opens its menu on any click.
    spbAlarm->setPopupMode(QToolButton::MenuButtonPopup);
    spbRec->setMenu(pmpRec);
    spbRec->setPopupMode(QToolButton::InstantPopup);
    connect(pmpRec, &QMenu::aboutToShow, this, [this] { UpdateMenus(); });
    for (QAction* a : {mnuRec_Disa2, mnuRec_Schedule2, mnuRec_All2, mnuRec_Disa, mnuRec_Schedule, mnuRec_All})
        connect(a, &QAction::triggered, this, [this, a] { mnuRecClick(a->data().toInt()); });
    connect(mnuRecSet, &QAction::triggered, this, [this] { mnuDevSetClick(2); });

    connect(PopupMenu1, &QMenu::aboutToShow, this, [this] { UpdateMenus(); });
    connect(pmpAlarmNotify, &QMenu::aboutToShow, this, [this] { UpdateMenus(); });
    connect(lblStatus, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        UpdateMenus();
        PopupMenu1->popup(lblStatus->mapToGlobal(p));
    });
    connect(mnuConnect, &QAction::triggered, this, [this] { mnuConnectClick(); });
    connect(mnuDisConnect, &QAction::triggered, this, [this] { mnuDisConnectClick(); });
    connect(mnuCapture, &QAction::triggered, this, [this] { mnuCaptureClick(); });
    connect(spbImgCapture, &QToolButton::clicked, this, [this] { mnuCaptureClick(); });
    connect(mnuSD, &QAction::triggered, this, [this] {
        if (device_ && PaintHooks().ShowSDCardFiles) PaintHooks().ShowSDCardFiles(device_);
    });
    for (QAction* a : {mnuAlarm_None2, mnuAlarm_All2, mnuAlarm_None, mnuAlarm_All})
        connect(a, &QAction::triggered, this, [this, a] { mnuAlarmClick(a->data().toInt()); });
    connect(mnuAlarmSet, &QAction::triggered, this, [this] { mnuDevSetClick(1); });
    connect(spbAlarm, &QToolButton::clicked, this, [this] { mnuDevSetClick(1); });
    connect(mnuStopAlarm, &QAction::triggered, this, [this] { mnuStopAlarmClick(); });
    connect(mnuPauseErrAlarm, &QAction::triggered, this, [this] { mnuPauseErrAlarmClick(); });
    connect(mnuShowExtOSD, &QAction::triggered, this, [this] { mnuShowExtOSDClick(); });
    connect(mnuDevSet, &QAction::triggered, this, [this] { mnuDevSetClick(0); });
    // Page -1 opens the settings without the CanSet check that mnuDevSetClick applies to pages 0
    // and up.
    connect(spbSet, &QToolButton::clicked, this, [this] { mnuDevSetClick(-1); });

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Timer1 moves the status text in every 500 ms; tmPTZ repeats a pan or zoom step every 100 ms
    // and runs only while a step keeps it going.
    Timer1->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer1->start();
    tmPTZ = new QTimer(this);
    tmPTZ->setObjectName(QStringLiteral("tmPTZ"));
    tmPTZ->setInterval(100);
    connect(tmPTZ, &QTimer::timeout, this, [this] { tmPTZTimer(); });
}

void TfrmRemote_Paint::ApplyColors() {
    SetBack(plTitle, kPaintUnSelColor);
    SetBack(plTitleParent, kPaintUnSelColor);
    SetTextColor(lblTitle, kPaintUnSelCaption);
    SetBack(plStatus, kPaintStatusBar);
    // The status text is always light grey, whatever the skin says.
    SetTextColor(lblStatus, 0xC0C0C0);
    SetBack(plShow, kPaintVideoBK);
    SetBack(plShowParent, 0x808080);
}

// ---------------------------------------------------------------------------------------------
// Device threads

void TfrmRemote_Paint::StampText(kv::TDateTime Time) {
    // "yyyy-m-d h:mm:ss"; at exactly midnight the time is left out. The formats are taken again
    // only when the settings changed, and the text is made in place: a second's new stamp
    // allocates nothing.
    const uint64_t generation = GFormatSettings.generation();
    // The formats are read again only after the format settings' generation moved on.
    if (generation != stampFormatGeneration_) {
        const TFormatSettings fs = GFormatSettings.get();
        stampDateFormat_ = fs.ShortDateFormat;
        stampDateTimeFormat_ = fs.ShortDateFormat + " " + fs.LongTimeFormat;
        stampFormatGeneration_ = generation;
    }
    // frac is the time of day in days. Time 45000.5 gives 43,200,000 ms, so date and time are
    // shown; 45000.0 gives 0, so the date alone. llround counts anything under half a millisecond
    // after midnight as midnight.
    const double frac = Time - std::floor(Time);
    stampText_.clear();
    kv::AppendDateTime(stampText_, std::llround(frac * 86400000.0) == 0 ? stampDateFormat_ : stampDateTimeFormat_, Time);
}

void TfrmRemote_Paint::NoteFrame(kv::TDateTime Time) {
    // Runs under drawLock_ (taken by PassFrame and the Show calls); the frame counter is atomic
    // for readers on other threads.
    framesIn_.fetch_add(1, std::memory_order_relaxed);
    // 2e-6 days is about 173 ms: the stamp is looked at only after the time moved that far
    // forward, or whenever it went back.
    if (showStamp_.load() && (Time - lastStampTime_ > 2e-6 || Time < lastStampTime_)) {
        // The text shows whole seconds (unless the time format shows milliseconds): it is made
        // again only when the second changed.
        const int64_t second = static_cast<int64_t>(std::floor(Time * 86400.0));
        if (second != stampSecond_ || stampShowsMs_.load()) {
            StampText(Time);
            draw_.SetOSDText(1, stampText_);
            stampSecond_ = second;
        }
        lastStampTime_ = Time;
    }
    // The camera's own pace: a running mean of the time between its frames (0 until known).
    const double sinceLastMs = (Time - lastFrameTime_) * 86400000.0;
    // The first frame after a reset, or a time that went backwards, clears the mean back to
    // "unknown".
    if (lastFrameTime_ <= 0 || sinceLastMs < 0) frameIntervalMs_ = 0;
    else frameIntervalMs_ = frameIntervalMs_ <= 0 ? sinceLastMs : frameIntervalMs_ + (sinceLastMs - frameIntervalMs_) / 8;
    lastFrameTime_ = Time;
}

bool TfrmRemote_Paint::DrawDue(kv::TDateTime Time) const {
    // TDateTime counts days, so multiplying by 86,400,000 gives milliseconds.
    const double elapsedMs = (Time - lastDrawTime_) * 86400000.0;
    // A frame time that went backwards (a camera clock set back) counts as time passed.
    return elapsedMs > 33 || elapsedMs < 0;
}

bool TfrmRemote_Paint::WantsFrame(kv::TDateTime Time) {
    std::lock_guard<std::recursive_mutex> lk(drawLock_);
    // Lets a device thread ask whether a frame at Time would be drawn, without recording the
    // frame.
    return DrawDue(Time);
}

void TfrmRemote_Paint::PassFrame(const BITMAPINFOHEADER&, kv::TDateTime Time) {
    std::lock_guard<std::recursive_mutex> lk(drawLock_);
    // Records a frame that is not drawn, so the stamp and the measured pace stay current.
    NoteFrame(Time);
}

bool TfrmRemote_Paint::FrameDue(const BITMAPINFOHEADER& Format, kv::TDateTime Time) {
    NoteFrame(Time);
    if (!DrawDue(Time)) return false;
    const double elapsedMs = (Time - lastDrawTime_) * 86400000.0;
    // A header with a width of 0 or less never replaces the current format.
    if (!SameFormat(draw_.GetFormat(), Format) && Format.biWidth > 0) {
        draw_.SetFormat(Format);
        // The PTZ reset is posted to the UI thread because tmPTZ belongs to it.
        kv::PostCall(this, [this] { EndPTZAction(); });
    }
    framesDrawn_.fetch_add(1, std::memory_order_relaxed);
    // Frame times are taken when a picture is delivered, so a 25 fps camera's pictures come 40 ms
    // apart only on average: one delivered late (a key frame takes longer to decode, the decoding
    // threads of many cameras wait for a core) must not make the next one, on time, look too
    // early. The mark is set some slack before the frame, yet never less than 33 ms after the
    // previous mark, so no more than one frame in 33 ms is drawn over any stretch of time. The
    // slack is wide for a camera slower than that limit, narrow (12 ms) for a faster or unknown one.
    constexpr double kMsInDays = 1.0 / 86400000.0;
    // Worked case, slack 30 ms: mark 960, frame at 1000 is drawn and the mark becomes max(970,
    // 993) = 993; a late frame at 1050 makes it max(1020, 1026) = 1026; the next one, on time at
    // 1080, is 54 ms past the mark and drawn, where measuring from 1050 would have skipped it.
    const double slack = (frameIntervalMs_ >= 38 ? 30 : 12) * kMsInDays;
    // After a backwards jump, the mark restarts just before this frame.
    if (elapsedMs < 0) lastDrawTime_ = Time - slack;
    else lastDrawTime_ = std::max(Time - slack, lastDrawTime_ + 33 * kMsInDays);
    return true;
}

void TfrmRemote_Paint::ShowFrame(const uint8_t* Data, size_t Len, const BITMAPINFOHEADER& Format, kv::TDateTime Time) {
    std::lock_guard<std::recursive_mutex> lk(drawLock_);
    if (FrameDue(Format, Time)) draw_.DrawFrame(Data, Len, &Format);
}

void TfrmRemote_Paint::ShowPlanes(const kv::YuvView& Planes, const BITMAPINFOHEADER& Format, kv::TDateTime Time) {
    std::lock_guard<std::recursive_mutex> lk(drawLock_);
    if (FrameDue(Format, Time)) draw_.DrawPlanes(Planes, &Format);
}

void TfrmRemote_Paint::ShowYUVFrame(const uint8_t* Y, const uint8_t* U, const uint8_t* V, int Width, int Height,
                                    kv::TDateTime Time) {
    // Packed planes of a picture of the device's 24-bit format of that size.
    BITMAPINFOHEADER format{};
    // 40 is the size of the header structure itself.
    format.biSize = 40;
    format.biWidth = Width;
    format.biHeight = Height;
    format.biPlanes = 1;
    format.biBitCount = 24;
    // Negative sizes count as 0; 640 × 480 gives 921,600 bytes of 24-bit picture.
    format.biSizeImage = static_cast<uint32_t>(std::max(0, Width) * std::max(0, Height) * 3);
    std::lock_guard<std::recursive_mutex> lk(drawLock_);
    if (FrameDue(format, Time)) draw_.DrawYUV(Y, U, V, Width, Height);
}

void TfrmRemote_Paint::PlayAudio(const uint8_t* Data, size_t Len, const WAVEFORMATEX&) {
    std::lock_guard<std::mutex> lk(audioLock_);
    // Only the selected cell plays sound; the other cells drop the data.
    if (selected_.load() && audio_) audio_->Play(Data, Len);
}

void TfrmRemote_Paint::SetStatusText(const std::string& Text) {
    std::lock_guard<std::mutex> lk(statusLock_);
    // Only the latest text is kept; Timer1Timer shows it on the UI thread.
    pendingStatus_ = Text;
    pendingFlag_ = true;
}

void TfrmRemote_Paint::VideoFormatChanged(const BITMAPINFOHEADER& Video, const WAVEFORMATEX&) {
    // The header is copied at once; the sender's buffer is not ours to keep.
    BITMAPINFOHEADER copy = Video;
    kv::PostCall(this, [this, copy] {
        // The call runs on the UI thread, so device_ is checked there: the cell may have been
        // unbound in between.
        if (device_) SetVideoFormat(&copy);
    });
}

void TfrmRemote_Paint::UpdateView() { InvalidateVideo(); }

void TfrmRemote_Paint::RebindDevice() {
    // Binding the same device again runs all the binding steps anew: detach, titles, formats, OSD,
    // sound and buttons.
    if (device_) SetDevice(device_);
}

void TfrmRemote_Paint::PostViewMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam, std::shared_ptr<void> Data) {
    receiver_.Post(Msg, WParam, LParam, std::move(Data));
}

bool TfrmRemote_Paint::IsVideoVisible() const { return draw_.IsVisible(); }

void TfrmRemote_Paint::InvalidateVideo() {
    // stale_ makes the next paint redraw from the device's last frame rather than the composed
    // picture.
    stale_ = true;
    PostRepaint();
}

void TfrmRemote_Paint::PostRepaint() { repaint_.Post(this); }

bool TfrmRemote_Paint::event(QEvent* e) {
    kv::ReceivePosted(e);   // a repaint request comes from a frame thread
    // A repaint request posted from a frame thread arrives here and repaints PaintBox1.
    if (repaint_.Handle(e, PaintBox1)) return true;
    return QWidget::event(e);
}

// ---------------------------------------------------------------------------------------------
// Painting

bool TfrmRemote_Paint::BlitVideo(QPaintDevice& Target, QPoint At, const QRegion& Part) {
    // The composed picture straight into the window's backing store, rows copied: no painter and
    // nothing allocated per frame. Only into a plain 32-bit picture at one pixel per point, for a
    // box that is no native window of its own; anything else takes the painter.
    if (stale_.load() || PaintBox1->windowHandle()) return false;
    QBackingStore* store = PaintBox1->backingStore();
    QPaintDevice* device = store ? store->paintDevice() : nullptr;
    // The blit is used only when Qt redirected painting into this box's own backing-store image.
    if (device != &Target || device->devType() != QInternal::Image) return false;
    QImage& target = *static_cast<QImage*>(device);
    // Only at one device pixel per point, where one pixel of the composed picture is one pixel of
    // the store.
    if (target.devicePixelRatio() != 1.0) return false;
    // The offset must match the box's place in its window, or the rows would land in the wrong
    // spot.
    if (At != PaintBox1->mapTo(PaintBox1->window(), QPoint(0, 0))) return false;
    return draw_.GetDrawer()->BlitTo(target, At, PaintBox1->width(), PaintBox1->height(), Part);
}

void TfrmRemote_Paint::PaintVideo(QPainter& p) {
    const int w = PaintBox1->width(), h = PaintBox1->height();
    // exchange clears stale_; a fresh composed picture is painted as it is.
    if (!stale_.exchange(false) && draw_.GetDrawer()->PaintTo(p, w, h)) return;
    // Otherwise the device's last frame is drawn again and painted; with no device or nothing to
    // paint, the background colour fills the box.
    if (RedrawLastFrame() && draw_.GetDrawer()->PaintTo(p, w, h)) return;
    p.fillRect(PaintBox1->rect(), ColorRefToQColor(kPaintVideoBK));
}

void TfrmRemote_Paint::VideoBoxChanged() {
    std::lock_guard<std::recursive_mutex> lk(drawLock_);
    // A resize, show or hide changes what the drawer draws into, so its window state is renewed
    // and the next paint redraws.
    draw_.GetDrawer()->UpdateWindowState();
    stale_ = true;
}

bool TfrmRemote_Paint::eventFilter(QObject* watched, QEvent* e) {
    if (watched == PaintBox1) {
        switch (e->type()) {
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
                VideoBoxChanged();
                break;
            default:
                break;
        }
    } else if (watched == plShow && e->type() == QEvent::Resize) {
        // Keeps the paint box covering the whole panel.
        PaintBox1->setGeometry(plShow->rect());
    } else if ((watched == lblTitle || watched == plShow) && e->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(e);
        // Presses on the title or the panel border are mapped into the box's coordinates, as if
        // they hit the picture.
        plShowMouseDown(me->button(), me->modifiers(), PaintBox1->mapFromGlobal(me->globalPosition().toPoint()),
                        me->globalPosition().toPoint());
    } else if ((watched == lblTitle || watched == plShow) && e->type() == QEvent::MouseButtonDblClick) {
        plShowDblClick();
        // Consumed, so the double click goes no further than the cell.
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

bool TfrmRemote_Paint::RedrawLastFrame() {
    std::shared_ptr<TRemote_Dev_Base> dev = device_;
    // False when no device is bound or video display is off; callers then fall back to
    // InvalidateVideo or the background colour.
    if (!dev || !GShowVideo.load()) return false;
    // Taken before the drawing lock: the device takes its own lock to hand it out.
    // The planes when the device keeps its last picture so: no 24-bit picture is made for a redraw.
    std::shared_ptr<const TDevPlanes> planes = dev->GetLastPlanes();
    std::shared_ptr<const TDevPicture> pic = planes ? nullptr : dev->GetFrameBuffer(false);
    std::lock_guard<std::recursive_mutex> lk(drawLock_);
    if (planes)
        draw_.DrawPlanes(planes->View(), nullptr);
    else if (pic && !pic->Bits.empty())
        draw_.DrawFrame(pic->Bits.data(), pic->Bits.size(), &pic->Header);
    else
        draw_.DrawFrame(nullptr, 0, nullptr);
    // True whenever a device is bound and video is shown, even when there was no picture to draw.
    return true;
}

void TfrmRemote_Paint::resizeEvent(QResizeEvent*) { ArrangeBars(); }

void TfrmRemote_Paint::showEvent(QShowEvent*) {
    // A shown cell renews the drawer's window state and marks the picture stale, like
    // VideoBoxChanged does.
    std::lock_guard<std::recursive_mutex> lk(drawLock_);
    draw_.GetDrawer()->UpdateWindowState();
    stale_ = true;
}

void TfrmRemote_Paint::ArrangeBars() {
    // The title and status bars follow the global settings for every cell.
    const bool title = GPaintShowTitle.load(), status = GPaintShowStatus.load();
    plTitleParent->setVisible(title);
    plStatus->setVisible(status);
    const int w = width(), h = height();
    int top = 0, bottom = h;
    if (title) {
        plTitleParent->setGeometry(0, 0, w, kTitleHeight);
        plTitle->setGeometry(0, 0, w, kTitleHeight);
        lblTitle->setGeometry(4, 0, std::max(0, w - 8), kTitleHeight);
        top = kTitleHeight;
    }
    if (status) {
        // The status bar never rises above the title: with h = 30 and a title, bottom = max(20, 8)
        // = 20, leaving a 10 px status bar and no room for video.
        bottom = std::max(top, h - kStatusHeight);
        plStatus->setGeometry(0, bottom, w, h - bottom);
        int x = w;
        // Visible buttons are placed right to left in 22 px steps. With w = 300 and all four
        // shown, x ends at 212, the check box sits at 192 and the label spans 4 to 190.
        for (QToolButton* b : {spbSet, spbImgCapture, spbRec, spbAlarm}) {
            if (b->isHidden()) continue;
            x -= 22;
            b->setGeometry(x, 1, 20, 20);
        }
        x -= 20;
        jchkDevOK->setGeometry(x, 2, 18, 18);
        lblStatus->setGeometry(4, 0, std::max(0, x - 6), kStatusHeight);
        FitStatusText();
    }
    plShowParent->setGeometry(0, top, w, std::max(0, bottom - top));
    const QRect inner = plShowParent->rect();
    // Without a title, a 1 px border of plShowParent's colour (white when selected, grey
    // otherwise) frames the picture.
    plShow->setGeometry(title ? inner : inner.adjusted(1, 1, -1, -1));
    PaintBox1->setGeometry(plShow->rect());
}

// ---------------------------------------------------------------------------------------------
// Binding and settings

void TfrmRemote_Paint::SetDevice(std::shared_ptr<TRemote_Dev_Base> Device) {
    // The old device is detached first, so it stops calling this cell before the new one is
    // attached.
    if (device_) device_->DetachView(this);
    device_ = std::move(Device);
    const bool bound = device_ != nullptr;
    if (bound) {
        TRemote_Dev_Base& dev = *device_;
        lblTitle->setText(QString::fromStdString(dev.GetName()));
        ShowStatus(dev.GetStatusText());
        const BITMAPINFOHEADER vf = dev.GetVideoFormat();
        // The device's format is applied only when its width is known; otherwise the first frame
        // sets it through FrameDue.
        if (vf.biWidth > 0) SetVideoFormat(&vf);
        // Attached after the format is set, so the first frame meets the right drawer format.
        dev.AttachView(this);
        {
            std::lock_guard<std::recursive_mutex> lk(drawLock_);
            // Slot 0 is the name, slot 1 the stamp, and the device's own lines follow from slot 2.
            draw_.SetOSDCount(dev.GetOSDCount() + 2);
        }
        // Needs device_ already set, because it reads the device's name and lines.
        WMPaneSettingsChanged();
        {
            const WAVEFORMATEX af = dev.GetAudioFormat();
            std::lock_guard<std::mutex> lk(audioLock_);
            // One sound output is kept per cell and closed on every bind; the format is set only
            // when the device reports a sample rate.
            if (!audio_) audio_ = std::make_unique<TAudioShow>();
            audio_->Close();
            if (af.nSamplesPerSec != 0) audio_->SetFormat(af);
        }
        alarmSwitch_ = ReadAlarmSwitch();
        // -2 shows the "off" image and 0 the "on and idle" one.
        ShowAlarmState(alarmSwitch_ ? 0 : -2);
        {
            std::lock_guard<std::recursive_mutex> lk(drawLock_);
            // With all times at 0, the first frame of the new device is drawn at once and its pace
            // is measured from scratch.
            lastStampTime_ = lastDrawTime_ = lastFrameTime_ = 0;
            stampSecond_ = -1;
            frameIntervalMs_ = 0;
        }
        LoadExtOSD();
        RedrawLastFrame();
        // The selected cell hears its new device.
        if (selected_.load()) ApplyAudioFormat();
    } else {
        lblTitle->setText(QString::fromStdString(GetResString("IDS_NOREMOTEDEV")));
        {
            std::lock_guard<std::mutex> lk(audioLock_);
            audio_.reset();
        }
        // Without a device there is nothing to listen to, so the "no sound output" note is
        // dropped.
        noSoundOut_ = false;
        {
            std::lock_guard<std::recursive_mutex> lk(drawLock_);
            draw_.Clear();
        }
        ShowStatus("");
    }
    // Each button is shown only when the device offers the matching manager, hook or settings
    // form.
    spbAlarm->setVisible(bound && device_->GetAlarmMgr() != nullptr);
    spbRec->setVisible(bound && RecMgr() != nullptr);
    ShowRecState();
    jchkDevOK->setVisible(bound);
    spbImgCapture->setVisible(bound && PaintHooks().Snapshot != nullptr);
    spbSet->setVisible(bound && device_->Factories().CreateSettingsForm != nullptr);
    ArrangeBars();
    InvalidateVideo();
}

void TfrmRemote_Paint::SetVideoFormat(const BITMAPINFOHEADER* Format) {
    if (!Format) return;
    {
        std::lock_guard<std::recursive_mutex> lk(drawLock_);
        draw_.SetFormat(*Format);
        // EndPTZAction stops tmPTZ, so this must run on the UI thread; the zoom goes back to the
        // whole picture.
        EndPTZAction();
        draw_.ResetZoom();
        lastStampTime_ = lastDrawTime_ = lastFrameTime_ = 0;
        stampSecond_ = -1;
        frameIntervalMs_ = 0;
    }
    // Set outside the lock; the next paint redraws from the device's last frame.
    stale_ = true;
}

void TfrmRemote_Paint::EndPTZAction() {
    ptzAction_ = -1;
    // The next PTZ step starts as a new digital action.
    ptzDigital_ = true;
    tmPTZ->stop();
}

namespace {
// The device's nine extended lines, read before the drawing lock is taken.
struct ExtLines {
    TOSDInfo Line[9];
    std::string Name;
};
ExtLines ReadExtLines(TRemote_Dev_Base& dev) {
    ExtLines e;
    e.Name = dev.GetName();
    // The device's nine lines (0..8) go to OSD slots 2..10.
    for (int i = 0; i < 9; ++i) dev.GetOSDInfo(i, e.Line[i]);
    return e;
}
}  // namespace

void TfrmRemote_Paint::WMPaneSettingsChanged() {
    const TOverlayOptions ov = GOverlay.get();
    const QFont font = OverlayQFont(ov.Font);
    const uint32_t colour = static_cast<uint32_t>(ov.Font.Color);
    showStamp_ = ov.ShowStamp;
    // A "z" or "Z" in the long time format means milliseconds are shown, so NoteFrame rebuilds the
    // stamp on every check.
    stampShowsMs_ = GFormatSettings.get().LongTimeFormat.find_first_of("zZ") != std::string::npos;
    const bool bound = device_ != nullptr;
    const ExtLines ext = bound ? ReadExtLines(*device_) : ExtLines{};
    {
        std::lock_guard<std::recursive_mutex> lk(drawLock_);
        draw_.SetOSDPos(0, ov.NamePos, QPoint(ov.ptNameOffset.x, ov.ptNameOffset.y));
        draw_.SetOSDFont(0, font);
        draw_.SetOSDColor(0, colour);
        draw_.SetOSDVisible(0, ov.ShowName);
        draw_.SetOSDPos(1, ov.StampPos, QPoint(ov.ptStampOffset.x, ov.ptStampOffset.y));
        draw_.SetOSDFont(1, font);
        draw_.SetOSDColor(1, colour);
        draw_.SetOSDVisible(1, ov.ShowStamp);
        if (bound) {
            // Texts are set only with a device; without one, the slots keep whatever they held.
            draw_.SetOSDText(0, ext.Name);
            for (int i = 0; i < 9; ++i) {
                const TOSDInfo& line = ext.Line[i];
                draw_.SetOSDPos(i + 2, line.Pos, QPoint(line.X, line.Y));
                draw_.SetOSDFont(i + 2, font);
                draw_.SetOSDColor(i + 2, colour);
                draw_.SetOSDVisible(i + 2, line.Show);
            }
        }
        draw_.SetKeepRatio(GVideoFixRatio.load());
    }
    SyncAlarmSwitch();
    ArrangeBars();
    // When no redraw from the device is possible, the cell is invalidated instead, so the new
    // overlays still show.
    if (!RedrawLastFrame()) InvalidateVideo();
}

void TfrmRemote_Paint::LoadExtOSD() {
    if (!device_) return;
    const ExtLines ext = ReadExtLines(*device_);
    {
        std::lock_guard<std::recursive_mutex> lk(drawLock_);
        for (int i = 0; i < 9; ++i) {
            const TOSDInfo& line = ext.Line[i];
            draw_.SetOSDPos(i + 2, line.Pos, QPoint(line.X, line.Y));
            draw_.SetOSDVisible(i + 2, line.Show);
            // A line without a position was never set and is not drawn.
            draw_.SetOSDText(i + 2, line.Pos < 0 ? std::string() : line.Text);
        }
    }
    InvalidateVideo();
}

void TfrmRemote_Paint::ShowStatus(const std::string& Text) {
    statusText_ = QString::fromStdString(Text);
    FitStatusText();
    // The check box shows whether the device is started, refreshed with each status text.
    jchkDevOK->setChecked(device_ && device_->IsStarted());
}

void TfrmRemote_Paint::FitStatusText() {
    // A narrow cell shows no status; a text longer than its place ends in an ellipsis rather
    // than being cut under the check box. Tabs of the statistics text read as blanks.
    if (plStatus->width() < 120) {
        lblStatus->setText(QString());
        lblStatus->setToolTip(QString());
        return;
    }
    QString text = statusText_;
    // Listening without a sound output to play it: the user hears nothing and is told why, before
    // the rates the stream keeps showing.
    noSoundNoteShown_ = noSoundOut_ && device_ && device_->GetListen();
    const QString note = QString::fromStdString(GetResString("IDS_NOSOUNDOUT"));
    if (noSoundNoteShown_) text = note + QStringLiteral("  ") + text;
    text.replace(QChar('\t'), QChar(' '));
    // Two pixels are kept free inside the label.
    const int room = std::max(0, lblStatus->width() - 2);
    // The note and the rates after it do not fit: the note shows alone rather than the rates cut
    // mid-way ("Speed: 95..."); the tip holds them.
    const QString whole = noSoundNoteShown_ && lblStatus->fontMetrics().horizontalAdvance(text) > room ? note : text;
    const QString shown = lblStatus->fontMetrics().elidedText(whole, Qt::ElideRight, room);
    lblStatus->setText(shown);
    // The tooltip carries the full text only when the label shows less of it.
    lblStatus->setToolTip(shown == text ? QString() : text);
}

void TfrmRemote_Paint::Timer1Timer() {
    if (device_) {
        bool pending;
        {
            // Copied only when a new text came, into a kept buffer: the timer allocates nothing
            // for a text no longer than one before.
            std::lock_guard<std::mutex> lk(statusLock_);
            // The flag and the text are copied under the lock; the display work below runs without
            // it.
            pending = pendingFlag_;
            if (pending) timerStatus_.assign(pendingStatus_);
        }
        if (pending) {
            ShowStatus(timerStatus_);
            const BITMAPINFOHEADER vf = device_->GetVideoFormat();
            BITMAPINFOHEADER mine;
            {
                std::lock_guard<std::recursive_mutex> lk(drawLock_);
                mine = draw_.GetFormat();
            }
            // A format change that no format message reported is caught here, from the status
            // tick.
            if (!SameFormat(mine, vf)) SetVideoFormat(&vf);
            if (selected_.load()) {
                const WAVEFORMATEX af = device_->GetAudioFormat();
                bool differs;
                {
                    std::lock_guard<std::mutex> lk(audioLock_);
                    differs = audio_ && !SameFormat(audio_->GetFormat(), af);
                }
                // Only the selected cell reopens its sound output for a new audio format.
                if (differs) ApplyAudioFormat();
            }
            std::lock_guard<std::mutex> lk(statusLock_);
            // The flag is cleared only after the status has been handled.
            pendingFlag_ = false;
        }
    }
    // Listening switched on or off (the PTZ panel, the settings): the note follows at once.
    if (device_ && noSoundNoteShown_ != (noSoundOut_ && device_->GetListen())) FitStatusText();
    // A device that is not connected has no frame time to show: a kept stamp would look live.
    if (!device_ || !device_->IsStarted() || !device_->IsConnected()) {
        bool changed;
        {
            std::lock_guard<std::recursive_mutex> lk(drawLock_);
            // SetOSDText tells whether the text changed, so the cell is repainted only once when
            // the stamp goes away.
            changed = draw_.SetOSDText(1, "");
            stampSecond_ = -1;
        }
        if (changed) InvalidateVideo();
    }
}

// ---------------------------------------------------------------------------------------------
// Selection and sound

void TfrmRemote_Paint::ApplyAudioFormat() {
    if (!device_) return;
    const WAVEFORMATEX af = device_->GetAudioFormat();
    bool failed = false;
    {
        std::lock_guard<std::mutex> lk(audioLock_);
        // Returns when no output exists, i.e. while no device is bound.
        if (!audio_) return;
        if (af.nSamplesPerSec == 0) {
            // No sound now (disconnected): the format goes with the output, so the sound of the
            // next connection, in the same format or not, opens it again and is heard or noted.
            audio_->Close();
            audio_->SetFormat(WAVEFORMATEX{});
        } else {
            audio_->SetFormat(af);
            failed = !audio_->Open();
        }
    }
    // Called outside the audio lock because it updates the status label.
    SetNoSoundOut(failed);
}

void TfrmRemote_Paint::SetNoSoundOut(bool Failed) {
    if (noSoundOut_ == Failed) return;
    noSoundOut_ = Failed;
    FitStatusText();
}

bool TfrmRemote_Paint::AudioOpen() {
    std::lock_guard<std::mutex> lk(audioLock_);
    return audio_ && audio_->IsOpen();
}

void TfrmRemote_Paint::SetSelected(bool Selected) {
    // exchange gives the previous state: the sound opens only on the move to selected, and only
    // when it is not open already.
    const bool was = selected_.exchange(Selected);
    if (Selected) {
        // A white border marks the selected cell; the grey one comes back when it is deselected.
        SetBack(plShowParent, 0xFFFFFF);
        SetBack(plTitle, kPaintSelColor);
        SetBack(plTitleParent, kPaintSelColor);
        SetTextColor(lblTitle, kPaintSelCaption);
        if (!was && !AudioOpen()) ApplyAudioFormat();
    } else {
        SetBack(plShowParent, 0x808080);
        SetBack(plTitle, kPaintUnSelColor);
        SetBack(plTitleParent, kPaintUnSelColor);
        SetTextColor(lblTitle, kPaintUnSelCaption);
        {
            std::lock_guard<std::mutex> lk(audioLock_);
            if (audio_) audio_->Close();
        }
        // A deselected cell plays nothing, so the "no sound output" note is dropped.
        SetNoSoundOut(false);
    }
}

// ---------------------------------------------------------------------------------------------
// Alarm button and messages

void TfrmRemote_Paint::SyncAlarmSwitch() {
    // The settings dialog and other cells of the device switch alarms too.
    const bool on = ReadAlarmSwitch();
    // A change made elsewhere (the settings dialog, another cell) updates the button; an unchanged
    // switch keeps the blinking image.
    if (on == alarmSwitch_) return;
    alarmSwitch_ = on;
    ShowAlarmState(on ? 0 : -2);
}

void TfrmRemote_Paint::ShowAlarmState(int State) {
    // -2 maps to grey (off), -1 to amber (paused), 0 to green (on and idle), and 1 or 2 to red
    // (alarming); any other value leaves the icon as it is.
    switch (State) {
        case -2: alarmImage_ = 0; break;
        case -1: alarmImage_ = 1; break;
        case 0: alarmImage_ = 2; break;
        case 1:
        case 2: alarmImage_ = 3; break;
        default: return;
    }
    spbAlarm->setIcon(DotIcon(kAlarmColors[alarmImage_]));
}

intptr_t TfrmRemote_Paint::WndProc(const kv::Message& M) {
    switch (M.msg) {
        case WM_VIEW_FORMAT: {
            if (M.wParam) {
                BITMAPINFOHEADER h;
                // wParam holds the address of a header, which is copied before use.
                std::memcpy(&h, reinterpret_cast<const void*>(M.wParam), sizeof h);
                SetVideoFormat(&h);
            }
            return 0;
        }
        case WM_DEVICE_ALARM: {
            if (!device_) return 0;
            SyncAlarmSwitch();
            // With the alarm switched off, alarm messages leave the grey button as it is.
            if (!alarmSwitch_) return 0;
            if (M.lParam == ALARM_STATE_START || M.lParam == ALARM_STATE_TICK) {
                // Each start or tick swaps between images 2 and 3, so the button blinks; from 0 or
                // 1, the first tick gives 2.
                alarmImage_ = alarmImage_ == 2 ? 3 : 2;
                spbAlarm->setIcon(DotIcon(kAlarmColors[alarmImage_]));
            } else {
                ShowAlarmState(static_cast<int>(M.lParam));
            }
            return 0;
        }
        case WM_PANE_SETTINGS_CHANGED:
            WMPaneSettingsChanged();
            return 0;
        default:
            return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Mouse and full screen

void TfrmRemote_Paint::plShowMouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, QPoint Pos,
                                       QPoint GlobalPos) {
    // The full-screen host this cell shows in: its own, or the one of the whole wall.
    TfrmFullScreenWithToolBar* host = fullForm_ ? fullForm_ : qobject_cast<TfrmFullScreenWithToolBar*>(window());
    // A press over the full-screen toolbar only places the toolbar and reaches nothing else.
    if (host && host->IsOverToolBar(GlobalPos)) {
        host->PlaceToolBar();
        return;
    }
    // A press within 1000 ms of leaving full screen is not passed to the mouse callback.
    if ((!leaveTime_ || tick_() - *leaveTime_ > 1000) && onMouseDown_) onMouseDown_(this, Button, Shift, Pos.x(), Pos.y());
    if (!selected_.load()) {
        if (onSelect_) onSelect_(this, 1);
        // Focus is cleared, so keys no longer go to the widget that held it before the click.
        if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
    }
    if (fullForm_) {
        // In the cell's own full screen, a click ends any running PTZ and centres the zoomed view
        // on the clicked point.
        StopPTZ(ptzAction_);
        bool changed;
        {
            std::lock_guard<std::recursive_mutex> lk(drawLock_);
            changed = draw_.CenterOn(PaintBox1->width(), PaintBox1->height(), Pos.x(), Pos.y());
        }
        if (changed) RedrawLastFrame();
    }
}

void TfrmRemote_Paint::plShowDblClick() {
    if (fullForm_) {
        fullForm_->close();
        return;
    }
    // Full screen opens only for a connected device.
    if (!device_ || !device_->IsConnected()) return;
    QApplication::restoreOverrideCursor();
    // The wall's own full-screen bar would float over this cell's.
    if (auto* wallHost = qobject_cast<TfrmFullScreenWithToolBar*>(window())) wallHost->HideToolBar();
    QScreen* screen = FullScreenTarget(this);
    fullForm_ = new TfrmFullScreenWithToolBar(nullptr);
    fullForm_->SetVideoPanel(plShow);
    // Parent and bounds are saved, so LeaveFullScreen can put the cell back where it was.
    savedParent_ = parentWidget();
    savedBounds_ = geometry();
    fullScreen_ = true;
    setParent(fullForm_);
    {
        std::lock_guard<std::recursive_mutex> lk(drawLock_);
        // The drawer's window is set again after the reparent.
        draw_.SetWindow(PaintBox1);
    }
    fullForm_->ShowOn(screen);
    setGeometry(fullForm_->rect());
    ArrangeBars();
    show();
    RedrawLastFrame();
    if (onFullScreen_) onFullScreen_(this);
    device_->SetFullScreen(true);
    // Closing the host, by double click or otherwise, leads back through LeaveFullScreen.
    connect(fullForm_, &QDialog::finished, this, [this] { LeaveFullScreen(); });
}

void TfrmRemote_Paint::LeaveFullScreen() {
    // A second call finds fullForm_ cleared and does nothing.
    if (!fullForm_) return;
    TfrmFullScreenWithToolBar* form = fullForm_;
    setParent(savedParent_);
    setGeometry(savedBounds_);
    ArrangeBars();
    show();
    fullForm_ = nullptr;
    fullScreen_ = false;
    {
        std::lock_guard<std::recursive_mutex> lk(drawLock_);
        draw_.SetWindow(PaintBox1);
        draw_.ResetZoom();
    }
    // The form is deleted later because its finished signal is still being delivered.
    form->deleteLater();
    RedrawLastFrame();
    if (device_) device_->SetFullScreen(false);
    if (onFullScreen_) onFullScreen_(this);
    // Starts the 1000 ms during which plShowMouseDown does not pass presses on.
    leaveTime_ = tick_();
}

// ---------------------------------------------------------------------------------------------
// PTZ: digital zoom and pan while the picture allows it, else the device's own movement

void TfrmRemote_Paint::StartPTZ(int Command, int Speed) {
    // Repeating the running action is ignored; a new one replaces it without stopping it first.
    if (Command == ptzAction_) return;
    if (Command >= 0 && Command <= 3) {
        double f;
        {
            std::lock_guard<std::recursive_mutex> lk(drawLock_);
            f = draw_.GetZoomFactor();
        }
        if (f < 0.00001) f = 1;
        // The pan step shrinks as the zoom grows: 10 px at zoom 1, 5 at zoom 2, 2 at zoom 4; a
        // zoom of about 0 counts as 1.
        const int step = static_cast<int>(10 / f);
        // Commands 0..3 pan up, left, right and down.
        static const int dx[] = {0, -1, 1, 0}, dy[] = {-1, 0, 0, 1};
        StartMove(Command, dx[Command] * step, Speed, dy[Command] * step);
    } else if (Command >= 4 && Command <= 7) {
        SendDevicePTZ(Command, Speed);
    } else if (Command == 26 || Command == 27) {
        StartZoom(Command, Speed);
    }
}

void TfrmRemote_Paint::StartMove(int Direction, int DX, int Speed, int DY) {
    bool can, inside = false;
    {
        std::lock_guard<std::recursive_mutex> lk(drawLock_);
        can = draw_.CanPan(Direction);
        if (can) inside = draw_.Pan(DX, DY);
    }
    // A pan the picture allows is drawn digitally and repeated by tmPTZ while it stays inside the
    // picture.
    if (can) {
        RedrawLastFrame();
        if (inside) {
            if (!tmPTZ->isActive()) tmPTZ->start();
            ptzDigital_ = true;
            ptzAction_ = Direction;
        } else {
            // The step reached the edge of the picture: nothing more to repeat.
            tmPTZ->stop();
            ptzAction_ = -1;
        }
        return;
    }
    // Otherwise the device moves itself, using the same direction code.
    if (device_) device_->PTZCommand(Direction, Speed, 0, 0, 0);
    ptzDigital_ = false;
    ptzAction_ = Direction;
}

void TfrmRemote_Paint::StartZoom(int Command, int Speed) {
    bool can, changed = false;
    {
        std::lock_guard<std::recursive_mutex> lk(drawLock_);
        can = draw_.CanZoom(Command);
        // 26 zooms in and 27 zooms out, by zoomStep_.
        if (can) changed = draw_.Zoom(Command == 26, zoomStep_);
    }
    if (can) {
        if (changed) {
            RedrawLastFrame();
            if (!tmPTZ->isActive()) tmPTZ->start();
            ptzDigital_ = true;
            ptzAction_ = Command;
        } else {
            tmPTZ->stop();
            ptzAction_ = -1;
        }
        return;
    }
    // The device's optical zoom: 7 brings the picture closer, 6 takes it back.
    if (device_) device_->PTZCommand(Command == 26 ? 7 : 6, Speed, 0, 0, 0);
    ptzDigital_ = false;
    ptzAction_ = Command;
}

void TfrmRemote_Paint::SendDevicePTZ(int Command, int Speed) {
    if (device_) device_->PTZCommand(Command, Speed, 0, 0, 0);
    ptzDigital_ = false;
    ptzAction_ = Command;
}

void TfrmRemote_Paint::tmPTZTimer() {
    const int action = ptzAction_;
    if (action >= 0 && action <= 3) {
        bool can;
        double f;
        {
            std::lock_guard<std::recursive_mutex> lk(drawLock_);
            can = draw_.CanPan(action);
            f = draw_.GetZoomFactor();
        }
        if (!can) {
            StopMove();
            return;
        }
        if (f < 0.00001) f = 1;
        const int step = static_cast<int>(10 / f);
        static const int dx[] = {0, -1, 1, 0}, dy[] = {-1, 0, 0, 1};
        // Clearing the action lets StartMove accept the same direction again.
        ptzAction_ = -1;  // the repeat is a new step of the same action
        // Repeats go at speed 31, whatever the first step used.
        StartMove(action, dx[action] * step, 31, dy[action] * step);
    } else if (action == 26 || action == 27) {
        bool can;
        {
            std::lock_guard<std::recursive_mutex> lk(drawLock_);
            can = draw_.CanZoom(action);
        }
        if (!can) {
            StopZoom();
            return;
        }
        ptzAction_ = -1;
        StartZoom(action, 31);
    }
}

void TfrmRemote_Paint::StopPTZ(int Command) {
    if (Command < 0) return;
    // Below 8 covers both the digital pans 0..3 and the device moves 4..7; both go through
    // StopMove, like the zoom commands.
    if (Command < 8)
        StopMove();
    else if (Command == 26 || Command == 27)
        StopZoom();
}

void TfrmRemote_Paint::StopMove() {
    // A repeat left running by a step that ended the action stops with the button, too.
    tmPTZ->stop();
    if (ptzAction_ < 0) return;
    // The device gets the stop command -1 only when the action went to the device.
    if (ptzDigital_)
        tmPTZ->stop();
    else if (device_)
        device_->PTZCommand(-1, 31, 0, 0, 0);
    ptzAction_ = -1;
}

void TfrmRemote_Paint::StopZoom() { StopMove(); }

// ---------------------------------------------------------------------------------------------
// Menus

bool TfrmRemote_Paint::CanView() const {
    // Viewing needs a bound device, the view right and access to this device.
    return device_ && TAuthData::CheckRight(Auth_View, false) && TAuthData::CheckDeviceAccess(device_->GetID(), false);
}

bool TfrmRemote_Paint::CanSet() const {
    return device_ && TAuthData::CheckRight(Auth_SetDev, false) &&
           TAuthData::CheckDeviceAccess(device_->GetID(), false);
}

void TfrmRemote_Paint::UpdateMenus() {
    const bool view = CanView(), set = CanSet();
    const bool started = device_ && device_->IsStarted();
    const bool connected = device_ && device_->IsConnected();
    const bool access = device_ && TAuthData::CheckDeviceAccess(device_->GetID(), false);
    TAlarmMgrIntf* alarm = device_ ? device_->GetAlarmMgr() : nullptr;
    SyncAlarmSwitch();
    mnuConnect->setEnabled(view && !started);
    mnuDisConnect->setEnabled(view && started);
    mnuCapture->setVisible(PaintHooks().Snapshot != nullptr);
    mnuCapture->setEnabled(connected);
    mnuSD->setVisible(device_ && device_->IsP2PUID() && PaintHooks().ShowSDCardFiles != nullptr);
    mnuAlarm->menuAction()->setVisible(alarm != nullptr);
    mnuAlarm->setEnabled(set);
    for (QAction* a : {mnuAlarm_None2, mnuAlarm_None}) a->setChecked(!alarmSwitch_);
    for (QAction* a : {mnuAlarm_All2, mnuAlarm_All}) a->setChecked(alarmSwitch_);
    for (QAction* a : {mnuAlarm_None, mnuAlarm_All}) a->setEnabled(set && alarm);
    mnuAlarmSet->setEnabled(set);
    mnuAlarmSet->setVisible(device_ && device_->Factories().CreateSettingsForm != nullptr);
    TRec_Mgr* rec = RecMgr();
    const int recType = rec ? rec->GetRecType() : -1;
    mnuRecord->menuAction()->setVisible(rec != nullptr);
    mnuRecord->setEnabled(set);
    const std::pair<QAction*, QAction*> recItems[] = {
        {mnuRec_Disa, mnuRec_Disa2}, {mnuRec_Schedule, mnuRec_Schedule2}, {mnuRec_All, mnuRec_All2}};
    for (const auto& [popup, copy] : recItems) {
        // The recording items are checked by tag against the recording type; the second menu's
        // copies mirror the popup's check and enabled state.
        popup->setChecked(recType == popup->data().toInt());
        popup->setEnabled(set);
        copy->setChecked(popup->isChecked());
        copy->setEnabled(popup->isEnabled());
    }
    mnuRecSet->setEnabled(set);
    mnuRecSet->setVisible(device_ && device_->Factories().CreateSettingsForm != nullptr);
    mnuStopAlarm->setVisible(alarm != nullptr);
    mnuStopAlarm->setEnabled(alarm && alarm->IsAlarming() && access);
    // started is checked first, which also makes sure device_ is set before it is used.
    mnuPauseErrAlarm->setEnabled(started && device_->HasDevError() && device_->GetErrAlarmActive());
    mnuShowExtOSD->setVisible(false);  // hidden in the design; reachable through a skin only
    mnuShowExtOSD->setEnabled(access && PaintHooks().ExtOSDDialog != nullptr);
    mnuDevSet->setVisible(device_ && device_->Factories().CreateSettingsForm != nullptr);
    mnuDevSet->setEnabled(set);
}

void TfrmRemote_Paint::mnuConnectClick() {
    // CanView includes the device check, so device_ is set when it is used below.
    if (!CanView() || device_->IsStarted()) return;
    device_->Start();
    device_->WriteLog("IDS_LOG_START");
}

void TfrmRemote_Paint::mnuDisConnectClick() {
    if (!CanView() || !device_->IsStarted()) return;
    device_->Stop();
    device_->WriteLog("IDS_LOG_STOP");
}

void TfrmRemote_Paint::mnuCaptureClick() {
    if (!device_ || !device_->IsConnected() || !PaintHooks().Snapshot) return;
    // The picture source keeps the device weakly: a snapshot form that outlives the device gets
    // no picture instead of a dangling device.
    std::weak_ptr<TRemote_Dev_Base> weak = device_;
    PaintHooks().Snapshot(*this, device_, [weak]() -> std::shared_ptr<const TDevPicture> {
        auto dev = weak.lock();
        return dev ? dev->GetSnapshot(false) : nullptr;
    });
}

void TfrmRemote_Paint::mnuAlarmClick(int Tag) {
    if (!CanSet()) return;
    TAlarmMgrIntf* alarm = device_->GetAlarmMgr();
    if (!alarm) return;
    // Switching alarms off while one is running ends that alarm first.
    if (Tag == 0 && alarm->IsAlarming()) device_->RaiseAlarm(this, false, 0, TAlarmInfo{}, 0);
    device_->SetAlarmEnabled(Tag == 1);
    alarmSwitch_ = Tag == 1;
    ShowAlarmState(alarmSwitch_ ? 0 : -2);
    // Switching on without an alarm schedule offers settings page 1.
    if (alarmSwitch_ && !alarm->HasSchedule() &&
        LangMessageBox("IDS_NOALARMTIME", "IDS_WARNING", kv::MB_YESNO | kv::MB_ICONWARNING) == kv::IDYES)
        mnuDevSetClick(1);
}

bool TfrmRemote_Paint::ReadAlarmSwitch() const {
    TAlarmMgrIntf* alarm = device_ ? device_->GetAlarmMgr() : nullptr;
    return alarm && alarm->GetAlarmEnabled();
}

TRec_Mgr* TfrmRemote_Paint::RecMgr() const {
    // Gives nullptr when the device's recording manager is not a TRec_Mgr.
    return device_ ? dynamic_cast<TRec_Mgr*>(device_->GetRecMgr(false)) : nullptr;
}

void TfrmRemote_Paint::ShowRecState() {
    TRec_Mgr* rec = RecMgr();
    recImage_ = rec ? rec->GetRecType() : 0;
    // Recording types outside 0..3 show the grey icon.
    spbRec->setIcon(DotIcon(kRecColors[recImage_ >= 0 && recImage_ <= 3 ? recImage_ : 0]));
}

void TfrmRemote_Paint::mnuRecClick(int Tag) {
    if (!CanSet()) return;
    TRec_Mgr* rec = RecMgr();
    if (!rec) return;
    rec->SetRecType(Tag);
    ShowRecState();
    // A schedule type with an empty schedule offers settings page 2.
    if (rec->GetRecType() == 3 && rec->GetSchedule().empty() &&
        LangMessageBox("IDS_NORECSCHDULE", "IDS_WARNING", kv::MB_YESNO | kv::MB_ICONWARNING) == kv::IDYES)
        mnuDevSetClick(2);
}

void TfrmRemote_Paint::mnuStopAlarmClick() {
    if (!device_ || !device_->GetAlarmMgr() || !TAuthData::CheckDeviceAccess(device_->GetID(), false)) return;
    device_->RaiseAlarm(this, false, 0, TAlarmInfo{}, 0);
}

void TfrmRemote_Paint::mnuPauseErrAlarmClick() {
    if (device_) device_->SetErrAlarmActive(false);
}

void TfrmRemote_Paint::mnuShowExtOSDClick() {
    if (!device_ || !PaintHooks().ExtOSDDialog) return;
    bool show[9];
    // The dialog edits the nine flags in place; on confirm they go to the device, are saved to its
    // ini, and the overlays are applied again.
    for (int i = 0; i < 9; ++i) show[i] = device_->GetOSDVisible(i);
    if (!PaintHooks().ExtOSDDialog(this, show)) return;
    for (int i = 0; i < 9; ++i) device_->SetOSDVisible(i, show[i]);
    if (auto ini = device_->OpenIni()) device_->SaveIni(*ini);
    WMPaneSettingsChanged();
}

void TfrmRemote_Paint::mnuDevSetClick(int Page) {
    // Pages 0 and up need CanSet; page -1 from the settings button skips that check.
    if (!device_ || (Page >= 0 && !CanSet()) || !device_->Factories().CreateSettingsForm) return;
    // The local copy keeps the device alive through the modal dialog, even if the cell is rebound
    // meanwhile.
    std::shared_ptr<TRemote_Dev_Base> dev = device_;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool wasStarted = dev->IsStarted();
    bool reconnect = false;
    QApplication::restoreOverrideCursor();
    if (dev->ShowSettings(this, reconnect, Page)) {
        // The device is restarted only when it was running before and the dialog asks for it.
        if (wasStarted && reconnect) {
            dev->Stop();
            dev->WriteLog("IDS_LOG_STOP");
            dev->Start();
            dev->WriteLog("IDS_LOG_START");
        }
        if (PaintHooks().RefreshDevNodeText) PaintHooks().RefreshDevNodeText(dev);
    }
}
