// The SD-card browser of a P2P camera: lists the camera's card recordings page by page through
// the type-925 plug-in, plays one with seeking, and hands its picture to the snapshot tool.
// Packets and list records arrive on the plug-in's threads; the form's lock guards what they use.
#pragma once

#include <QImage>
#include <QWidget>

#include "codec/jpeg.h"
#include "codec/yuv_picture.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/dib.h"
#include "dev_api.h"

class QComboBox;
class QLabel;
class QSlider;
class QTimer;
class QToolButton;
class QPushButton;
class QTreeWidget;
class TDevDll;

namespace kv {
class PlayerVideoView;
class PlayerSound;
}

// One camera of the list: ID picks it in the list; Address is what the plug-in reaches it by (the
// camera's UID, which the device's own ID need not be).
struct TSDDevice {
    std::string Name, ID, User, Password, Address;
};

class TfrmSD_925 : public QWidget {
public:
    // One card file as the list shows it.
    struct TFileInfo {
        std::string DateTime;     // "yyyy-mm-dd hh:mm:ss"
        int AlarmKind = 0;        // 0 normal, 1 and 2 alarm kinds
        std::string Name, DateFolder;
        int64_t Size = 0;
    };
    static constexpr size_t MaxQueuedRecords = 4096;

    explicit TfrmSD_925(QWidget* parent = nullptr);
    ~TfrmSD_925() override;

    // The devices the operator may use; Selected picks the first shown.
    void SetDevices(const std::vector<TSDDevice>& Devices, const std::string& SelectedID = "");
    // The wait for the connection (60 s by default).
    void SetConnectWaitMs(int Ms) { waitMs_ = Ms; }

    void spbGetListClick();
    void spbGetNextClick();
    void Timer1Timer();
    // Plays a listed file (by name); the same file again does nothing.
    void PlayFile(const std::string& Name);
    void StopPlay();
    void SeekTo(int SliderValue);
    void spbSelAllClick();
    void spbUnSelClick();
    void btnSnapshotClick();

    // A card file name → its entry; False for names of other lengths or with bad dates.
    static bool ParseFileName(const std::string& Name, TFileInfo& Info);
    // What a playback packet holds: 0 drop, 1 video (types 0, 1, 3), 2 sound to decode (every
    // other type). The header is copied out; the payload lies inside the packet.
    static int ParsePacket(const uint8_t* Data, int32_t Len, TDevFrameHead& Head, const uint8_t*& Body);

    bool Waiting() const { return waiting_; }
    int Total() const { return total_.load(); }
    int PageIndex() const { return page_; }
    int64_t Position() const { return position_.load(); }
    int64_t FramesShown() const { return framesShown_.load(); }
    int64_t AudioBytes() const { return audioBytes_.load(); }
    const std::string& CurrentFile() const { return curFile_; }
    kv::BitmapInfoHeader PictureFormat() const;
    QImage CurrentPicture() const;
    kv::PlayerVideoView& View() { return *view_; }

    QComboBox* cmbDev = nullptr;
    QTreeWidget* lvFiles = nullptr;
    QLabel* lblNum = nullptr;
    QToolButton *spbGetList = nullptr, *spbGetNext = nullptr, *spbSelAll = nullptr, *spbUnSel = nullptr;
    QPushButton *btnSnapshot = nullptr, *btnClose = nullptr;
    QWidget *plShow = nullptr, *PaintBox1 = nullptr;
    QSlider* TrackBar1 = nullptr;
    QTimer* Timer1 = nullptr;

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    static void ListProc(const char* Name, const char* DateFolder, int32_t FileSize, int32_t TotalCount,
                         int32_t Reserved1, int32_t Reserved2, void* User);
    static void PacketProc(const uint8_t* Data, int32_t Len, void* User);
    static void PlanesProc(const uint8_t* Y, int32_t YStride, const uint8_t* U, const uint8_t* V, int32_t UVStride,
                           void* User);
    void OnPacket(const uint8_t* Data, int32_t Len);
    void SetPictureFormat(int W, int H);     // form lock held
    bool Bind(const TSDDevice& Dev);
    void Query();
    void WaitStep();
    void EndWait(bool Connected);
    void SetBusy(bool Busy);
    void Shutdown();
    void ShowError(const std::string& Key);

    std::vector<TSDDevice> devices_;
    std::unique_ptr<TDevDll> dll_;
    std::string boundID_;
    std::unique_ptr<kv::PlayerVideoView> view_;
    std::unique_ptr<kv::PlayerSound> sound_;
    mutable std::mutex lock_;                 // picture, decoders, closing
    bool closing_ = false;                    // under lock_
    bool decoders_ = false;                   // under lock_
    kv::BitmapInfoHeader header_{};           // under lock_
    std::vector<uint8_t> rgb_;                // under lock_: sized for the decoders' largest picture
    // The last picture as planes (under lock_): the view scales them, the 24-bit picture is made
    // from them (or from the JPEG picture's own bytes) only for a snapshot.
    kv::YuvPicture planes_;
    bool planesLast_ = false;
    std::vector<uint8_t> jpeg_;               // the last picture's bytes when it was a JPEG
    kv::JpegPlanesDecoder jpegDecoder_;
    int32_t decodeW_ = 0, decodeH_ = 0;       // the plug-in's decoding of one frame
    std::vector<int16_t> pcm_;                // under lock_
    std::mutex queueLock_;
    std::deque<TFileInfo> queue_;             // bounded
    std::atomic<int> total_{0};
    std::atomic<int64_t> position_{0};
    std::atomic<int64_t> framesShown_{0};
    std::atomic<int64_t> audioBytes_{0};
    std::string curFile_;
    int page_ = 0;
    bool dragging_ = false;
    bool waiting_ = false;
    bool timeFitted_ = false;                 // the Time column was fitted to the first rows
    int waited_ = 0;
    int waitMs_ = 60000;
    QTimer* waitTimer_ = nullptr;
    std::vector<std::string> names_;          // listed names (no duplicates)
};
