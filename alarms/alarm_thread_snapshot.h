#pragma once
// Writes one numbered picture series of a running alarm (001.jpg, 002.jpg, ...) with the time
// stamp and the device's on-screen texts drawn in. Owned by the alarm manager, which stops and
// joins it when the alarm ends or the device goes; every wait of the thread ends on Terminate.

#include <QImage>
#include <QRect>

#include <atomic>
#include <memory>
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

class TAlarmThread_Snapshot : public kv::Thread {
public:
    struct Timing {
        int NoPictureWaitMs = 40;      // before the next try when the device has no picture
        int IdleWaitMs = 100;          // after the last picture, until terminated
    };
    // Folder ends in "/"; Interval in seconds (0 = no pause), Num pictures.
    TAlarmThread_Snapshot(TRemote_Dev_Base& Device, const std::string& Folder, int Interval, int Num,
                          kv::Clock& Clock, Timing T);
    ~TAlarmThread_Snapshot() override;   // terminates and joins

    int Written() const { return FWritten.load(); }
    const std::string& Folder() const { return FFolder; }

protected:
    void Execute() override;

private:
    TRemote_Dev_Base& FDevice;
    std::string FFolder;
    int FInterval;
    int FNum;
    kv::Clock& FClock;
    Timing FTiming;
    TAlarmOverlayData FOverlay;
    std::atomic<int> FWritten{0};
};
