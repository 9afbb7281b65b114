/*
 * Turns device pictures into images, draws the alarm overlay on them and saves them as JPEG files,
 * and runs the self-freeing thread that takes one alarm's numbered picture series. Start captures
 * the overlay data, makes the shared Handle and starts the thread. The owner keeps only the
 * Handle: it stops the thread, tells whether the thread has ended and counts the pictures written.
 * Execute calls TakeShot until the series fails or the thread is told to end. gAlive counts thread
 * objects that are not yet destroyed.
 */
#include "alarms/alarm_thread_snapshot.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>

#include <cstring>

#include "devices/remote_dev_base.h"
#include "jpeg.h"
#include "platform/event.h"

// Pads to three digits, so 7 gives "007" and 42 gives "042"; 123, 1000 and negative numbers are
// left as they are.
std::string FormatSnapshotNumber(int N) {
    if (N >= 0 && N < 10) return "00" + std::to_string(N);
    if (N >= 10 && N < 100) return "0" + std::to_string(N);
    return std::to_string(N);
}

// Anchors 1 to 8 pick a place on a 3x3 grid, inset 10 pixels on each edge they touch; any other
// anchor, 0 included, means top-left. For example, anchor 8 on 640x480 gives (0,0,630,470),
// aligned right and bottom.
QRect AlarmOverlayRect(int Anchor, int W, int H, int& Alignment) {
    const int i = 10;
    int l = 0, t = 0, r = W, b = H;
    switch (Anchor) {
        case 1: t = i; Alignment = Qt::AlignHCenter | Qt::AlignTop; break;
        case 2: t = i; r = W - i; Alignment = Qt::AlignRight | Qt::AlignTop; break;
        case 3: l = i; Alignment = Qt::AlignLeft | Qt::AlignVCenter; break;
        case 4: Alignment = Qt::AlignHCenter | Qt::AlignVCenter; break;
        case 5: r = W - i; Alignment = Qt::AlignRight | Qt::AlignVCenter; break;
        case 6: l = i; b = H - i; Alignment = Qt::AlignLeft | Qt::AlignBottom; break;
        case 7: b = H - i; Alignment = Qt::AlignHCenter | Qt::AlignBottom; break;
        case 8: r = W - i; b = H - i; Alignment = Qt::AlignRight | Qt::AlignBottom; break;
        default: l = i; t = i; Alignment = Qt::AlignLeft | Qt::AlignTop; break;
    }
    return QRect(l, t, r - l, b - t);
}

// Grid cell column is Anchor%3 and row is Anchor/3, and X,Y are offsets on a 320x240 scale. Anchor
// 4 on 640x480 with X=32 and Y=24 gives l=213+64=277, t=160+48=208, r=640, b=320. The right edge
// is always the picture's right edge.
QRect AlarmOSDRect(int Anchor, int X, int Y, int W, int H) {
    if (Anchor < 0 || Anchor > 8) Anchor = 0;
    const int cx = (Anchor % 3) * (W / 3);
    const int ry = (Anchor / 3) * (H / 3);
    const int l = cx + W * X / 320;
    const int t = ry + H * Y / 240;
    const int r = W;
    const int b = ry + H / 3;
    return QRect(l, t, r - l, b - t);
}

// Taken once at start, so the thread never asks the device for name, overlay settings or the nine
// OSD lines later.
TAlarmOverlayData CaptureAlarmOverlay(TRemote_Dev_Base& Device) {
    TAlarmOverlayData d;
    d.DevName = Device.GetName();
    d.Overlay = GOverlay.get();
    for (int n = 0; n < 9; ++n) Device.GetOSDInfo(n, d.Lines[n]);
    return d;
}

void DrawAlarmOverlay(QImage& Picture, const TAlarmOverlayData& Data, const std::string& TimeText) {
    // Text needs the font database of a GUI application; without one the picture goes plain.
    if (Picture.isNull() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    QPainter p(&Picture);
    p.setFont(OverlayQFont(Data.Overlay.Font));
    const int c = Data.Overlay.Font.Color;
    // Red is in the low byte, green in the next and blue in the third.
    p.setPen(QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
    const int W = Picture.width(), H = Picture.height();
    auto line = [&](int anchor, const std::string& text) {
        int align = 0;
        const QRect r = AlarmOverlayRect(anchor, W, H, align);
        p.drawText(r, align | Qt::TextSingleLine, QString::fromStdString(text));
    };
    if (Data.Overlay.ShowName) line(Data.Overlay.NamePos, Data.DevName);
    if (Data.Overlay.ShowStamp) line(Data.Overlay.StampPos, TimeText);
    for (const auto& osd : Data.Lines) {
        // Lines with position -1 or no text are not drawn.
        if (osd.Pos == -1 || osd.Text.empty()) continue;
        const QRect r = AlarmOSDRect(osd.Pos, osd.X, osd.Y, W, H);
        // A large Y offset can push the top below the cell's bottom, which gives an empty rect.
        if (r.width() <= 0 || r.height() <= 0) continue;
        // The clip keeps a long line inside its cell, and save/restore keeps the clip from
        // reaching the next line.
        p.save();
        p.setClipRect(r);
        p.drawText(r, Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(osd.Text));
        p.restore();
    }
}

// Expects 24-bit BGR rows, bottom-up when biHeight is positive. The stride is the size of Bits
// divided by rows, so padded rows work: a width of 3 gives 9 bytes per row and 12 bytes of stride.
QImage PictureToImage(const TDevPicture& Picture) {
    const BITMAPINFOHEADER h = Picture.Header;
    const int w = h.biWidth;
    const bool bottomUp = h.biHeight > 0;
    const int rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    if (w <= 0 || rows <= 0 || w > 16384 || rows > 16384 || Picture.Bits.empty()) return {};
    const size_t stride = Picture.Bits.size() / static_cast<size_t>(rows);
    const size_t rowBytes = static_cast<size_t>(w) * 3;
    if (stride < rowBytes) return {};
    QImage img(w, rows, QImage::Format_BGR888);
    if (img.isNull()) return {};
    for (int y = 0; y < rows; ++y) {
        const size_t src = static_cast<size_t>(bottomUp ? rows - 1 - y : y) * stride;
        std::memcpy(img.scanLine(y), Picture.Bits.data() + src, rowBytes);
    }
    return img;
}

// Writes at quality 90 and passes the image's own row length, so scanline padding is skipped.
bool SaveAlarmPicture(const std::string& Path, const QImage& Picture) {
    return kv::SaveJpeg(Path, Picture.constBits(), Picture.width(), Picture.height(),
                        static_cast<size_t>(Picture.bytesPerLine()), false, 90);
}

namespace {
std::atomic<int> gAlive{0};
}  // namespace

// Done under the handle lock; once Execute or the destructor has cleared FThread, the thread is no
// longer touched. Stop does not wait for the thread.
void TAlarmThread_Snapshot::Handle::Stop() {
    std::lock_guard<std::mutex> g(FLock);
    if (FThread) FThread->Terminate();
}

bool TAlarmThread_Snapshot::Handle::Ended() const {
    std::lock_guard<std::mutex> g(FLock);
    return FEnded;
}

// Returns null when the device is not held by a shared_ptr or the thread fails to start. The
// thread keeps only a weak pointer, so it never keeps the device alive.
std::shared_ptr<TAlarmThread_Snapshot::Handle> TAlarmThread_Snapshot::Start(TRemote_Dev_Base& Device,
                                                                            const std::string& Folder, int Interval,
                                                                            int Num, kv::Clock& Clock, Timing T,
                                                                            TSaveAlarmPicture Save) {
    std::weak_ptr<TRemote_Dev_Base> weak = Device.weak_from_this();
    if (weak.expired()) return nullptr;
    auto h = std::make_shared<Handle>();
    auto* t = new TAlarmThread_Snapshot(std::move(weak), CaptureAlarmOverlay(Device), Folder, Interval, Num, Clock, T,
                                        std::move(Save), h);
    {
        std::lock_guard<std::mutex> g(h->FLock);
        h->FThread = t;
    }
    // Qualified because the static Start hides the base class's Start. On failure the destructor
    // still marks the handle as ended.
    if (!t->kv::Thread::Start()) {
        delete t;
        return nullptr;
    }
    return h;
}

int TAlarmThread_Snapshot::Alive() { return gAlive.load(); }

TAlarmThread_Snapshot::TAlarmThread_Snapshot(std::weak_ptr<TRemote_Dev_Base> Device, TAlarmOverlayData Overlay,
                                             std::string Folder, int Interval, int Num, kv::Clock& Clock, Timing T,
                                             TSaveAlarmPicture Save, std::shared_ptr<Handle> H)
    : kv::Thread("kv-alarm-pictures"), FDevice(std::move(Device)), FOverlay(std::move(Overlay)),
      FFolder(std::move(Folder)), FInterval(Interval), FNum(Num), FClock(Clock), FTiming(T),
      FSave(Save ? std::move(Save) : TSaveAlarmPicture(SaveAlarmPicture)), FHandle(std::move(H)) {
    // The thread deletes itself after Execute, so only the handle outlives it.
    SetFreeOnTerminate(true);
    ++gAlive;
}

TAlarmThread_Snapshot::~TAlarmThread_Snapshot() {
    {
        // A thread that never ran still leaves its handle ended.
        std::lock_guard<std::mutex> g(FHandle->FLock);
        FHandle->FThread = nullptr;
        FHandle->FEnded = true;
    }
    --gAlive;
}

// One shot; False when the series is over (device gone, told to end, or a picture that could not be
// saved). Wait is the pause before the next shot. The device is held only while it is asked: the
// window may let it go while a picture is drawn and written, and it must not wait for that. The
// clock is read only while the device is held: a device that lives, lives with its manager's clock.
bool TAlarmThread_Snapshot::TakeShot(int& N, kv::TDateTime& LastFrame, uint32_t& Wait) {
    // This is the retry pause whenever no picture is written.
    Wait = static_cast<uint32_t>(FTiming.NoPictureWaitMs);
    uint64_t t0 = 0;
    kv::TDateTime shotTime = 0;
    std::shared_ptr<const TDevPicture> pic;
    {
        const std::shared_ptr<TRemote_Dev_Base> dev = FDevice.lock();
        if (!dev || Terminated()) return false;
        // Taken before the capture, so the interval includes the time spent getting the picture.
        t0 = FClock.SteadyMs();
        // With no pause the series waits for a new picture instead of writing the same one again.
        if (FInterval <= 0) {
            const kv::TDateTime frame = dev->GetLastFrameTime();
            // An unchanged frame is retried after NoPictureWaitMs and keeps the same number.
            if (frame == LastFrame) return true;
            LastFrame = frame;
        }
        try {
            pic = dev->GetSnapshot(false);
        } catch (...) {
            pic = nullptr;
        }
        shotTime = FClock.Now();
    }
    // A picture that arrives after the end (a slow camera) belongs to no alarm any more.
    if (Terminated()) return false;
    QImage img = pic ? PictureToImage(*pic) : QImage();
    pic.reset();
    // A missing or unreadable picture is retried and the number is not used up.
    if (img.isNull()) return true;
    const TFormatSettings fs = GFormatSettings.get();
    DrawAlarmOverlay(img, FOverlay, kv::FormatDateTime(fs.ShortDateFormat + " " + fs.LongTimeFormat, shotTime));
    // A failed save ends the series.
    bool saved = false;
    try {
        // The folder must end with its separator; names run "001.jpg", "002.jpg", and so on.
        saved = FSave(FFolder + FormatSnapshotNumber(N) + ".jpg", img);
    } catch (...) {
        saved = false;
    }
    if (!saved) return false;
    ++N;
    ++FHandle->FWritten;
    Wait = 0;
    // With a 2 s interval and a 300 ms shot, the wait is 1700 ms; a shot of 2 s or longer means no
    // pause.
    if (FInterval > 0) {
        const std::shared_ptr<TRemote_Dev_Base> dev = FDevice.lock();
        if (!dev) return false;
        const uint64_t took = FClock.SteadyMs() - t0;
        const uint64_t want = uint64_t(FInterval) * 1000;
        if (took < want) Wait = static_cast<uint32_t>(want - took);
    }
    return true;
}

void TAlarmThread_Snapshot::Execute() {
    // Pictures are numbered from 1. lastFrame starts at -1, so the first frame time compared
    // normally counts as new.
    int n = 1;
    kv::TDateTime lastFrame = -1;
    while (!Terminated()) {
        // After Num pictures the thread stays alive, checking every IdleWaitMs, until it is told
        // to end; until then the handle does not report it as ended.
        if (n > FNum) {
            Sleep(static_cast<uint32_t>(FTiming.IdleWaitMs));
            continue;
        }
        uint32_t wait = 0;
        if (!TakeShot(n, lastFrame, wait)) break;
        if (wait) Sleep(wait);
    }
    // Cleared before the thread frees itself, so a later Stop finds nothing to terminate.
    std::lock_guard<std::mutex> g(FHandle->FLock);
    FHandle->FThread = nullptr;
}
