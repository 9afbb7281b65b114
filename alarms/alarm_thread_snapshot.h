#pragma once
// Writes one numbered picture series of a running alarm (001.jpg, 002.jpg, ...) with the time
// stamp and the device's on-screen texts drawn in. The thread frees itself and is tracked (joined,
// bounded, at exit); the alarm manager holds a handle through which it tells the thread to end
// and sees whether it has, and never waits for it: a picture request stuck on a silent camera
// must not hold up the thread that ends the alarm or frees the device, which is often the UI
// thread. The thread reaches the device only through a weak reference, held strongly only while
// it asks the device (the picture, the time of the last frame): drawing, encoding and writing the
// picture go on without it, so letting the device go never waits for a picture being saved.

#include <QImage>
#include <QRect>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/settings.h"
#include "devices/dev_types.h"
#include "platform/clock.h"
#include "platform/thread.h"

class TRemote_Dev_Base;

// "001" .. "099", then unpadded ("100", "1000").
std::string FormatSnapshotNumber(int N);

// The rectangle (corners) and alignment of the name or stamp anchor 0..8 on a W x H picture,
// with the fixed inset of 10 pixels.
QRect AlarmOverlayRect(int Anchor, int W, int H, int& Alignment);
// The rectangle of an extended on-screen line (anchor cell of a 3 x 3 grid, X/Y on a 320 x 240
// reference picture).
QRect AlarmOSDRect(int Anchor, int X, int Y, int W, int H);

// What the overlay draws, copied when the thread starts (the device may go before the thread).
struct TAlarmOverlayData {
    std::string DevName;
    TOverlayOptions Overlay;
    TOSDInfo Lines[9];
};
TAlarmOverlayData CaptureAlarmOverlay(TRemote_Dev_Base& Device);
void DrawAlarmOverlay(QImage& Picture, const TAlarmOverlayData& Data, const std::string& TimeText);

// A device picture (24-bit bottom-up BGR) as an upright image; null for a picture that does not
// fit its header.
QImage PictureToImage(const TDevPicture& Picture);

// Writes one picture of a series: a JPEG at quality 90, beside and renamed, so a reader never sees
// half a picture. False when it could not be written.
bool SaveAlarmPicture(const std::string& Path, const QImage& Picture);
using TSaveAlarmPicture = std::function<bool(const std::string& Path, const QImage& Picture)>;

class TAlarmThread_Snapshot : public kv::Thread {
public:
    struct Timing {
        int NoPictureWaitMs = 40;      // before the next try when the device has no picture
        int IdleWaitMs = 100;          // after the last picture, until terminated
    };

    // What the manager keeps of a started series.
    class Handle {
    public:
        void Stop();                   // tells the thread to end; returns at once
        bool Ended() const;
        int Written() const { return FWritten.load(); }

    private:
        friend class TAlarmThread_Snapshot;
        mutable std::mutex FLock;
        TAlarmThread_Snapshot* FThread = nullptr;   // null once the thread's body has returned
        bool FEnded = false;
        std::atomic<int> FWritten{0};
    };

    // Starts a series into Folder (ends in "/"): Interval in seconds (0 = no pause), Num pictures.
    // Null when the device is not held by a shared pointer or no thread could start. Clock must
    // outlive the thread (the system clock; a test's clock until Alive() is 0). Save writes each
    // picture on the series' thread (null: SaveAlarmPicture).
    static std::shared_ptr<Handle> Start(TRemote_Dev_Base& Device, const std::string& Folder, int Interval, int Num,
                                         kv::Clock& Clock, Timing T, TSaveAlarmPicture Save = nullptr);
    // Series threads of the process still running (tests).
    static int Alive();

protected:
    void Execute() override;

private:
    TAlarmThread_Snapshot(std::weak_ptr<TRemote_Dev_Base> Device, TAlarmOverlayData Overlay, std::string Folder,
                          int Interval, int Num, kv::Clock& Clock, Timing T, TSaveAlarmPicture Save,
                          std::shared_ptr<Handle> H);
    ~TAlarmThread_Snapshot() override;
    bool TakeShot(int& N, kv::TDateTime& LastFrame, uint32_t& Wait);

    std::weak_ptr<TRemote_Dev_Base> FDevice;
    TAlarmOverlayData FOverlay;
    std::string FFolder;
    int FInterval;
    int FNum;
    kv::Clock& FClock;
    Timing FTiming;
    TSaveAlarmPicture FSave;
    std::shared_ptr<Handle> FHandle;
};
