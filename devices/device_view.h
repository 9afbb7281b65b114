#pragma once
// What a device draws into: one video cell of the wall (implemented by TfrmRemote_Paint).
//
// A cell attaches itself with TRemote_Dev_Base::AttachView and detaches with DetachView on the UI
// thread. The device calls the frame, audio and status operations on the thread that delivers the
// data (a stream thread or a plug-in thread), holding none of its locks that the UI thread takes
// (a cell may draw for as long as a busy machine makes it); an implementation takes only its own
// cell lock inside them, never blocks on the UI thread and never calls back into the device. Once
// DetachView has returned no further call reaches the cell.
//
// A view destroyed while still attached (its owner left early) detaches itself: the most derived
// class calls DetachFromDevices first in its destructor, while its members can still serve a
// call in flight; this base's destructor does it too, for a device left over.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dev_api.h"
#include "devices/dev_planes.h"
#include "platform/date_time.h"

class TRemote_Dev_Base;
class TDeviceViewList;

// Room every holder of a live status text reserves at the start: a status line (the rates, a
// state) fits, so that passing a new one along allocates nothing.
constexpr size_t kStatusTextRoom = 128;

class TDeviceView {
public:
    TDeviceView() = default;
    TDeviceView(const TDeviceView&) = delete;
    TDeviceView& operator=(const TDeviceView&) = delete;
    virtual ~TDeviceView();

    // Detaches the view from every device it is still attached to, as DetachView does: when it
    // returns, the calls in flight into it have ended and no new one comes. The thread's own call
    // into the view (the view going from inside one) is left to end by itself.
    void DetachFromDevices();

    // One decoded picture: 24-bit bottom-up B,G,R, Len bytes (at least Format.biSizeImage), turned
    // already when the device's "TurnImage" is on. Time is the frame time (days, local). The cell
    // applies its own 33 ms rule and posts its repaint.
    virtual void ShowFrame(const uint8_t* Data, size_t Len, const BITMAPINFOHEADER& Format,
                           kv::TDateTime Time) = 0;

    // The same picture as 4:2:0 planes, top row first (valid during the call only), turned already
    // when "TurnImage" is on; Format is the 24-bit header of the same size. A view that can draw
    // planes scales them straight into its picture; this default hands the 24-bit picture on.
    virtual void ShowPlanes(const kv::YuvView& Planes, const BITMAPINFOHEADER& Format, kv::TDateTime Time) {
        if (auto pic = PlanesToPicture(Planes, Format)) ShowFrame(pic->Bits.data(), pic->Bits.size(), pic->Header, Time);
    }

    // A block of the device's audio (16-bit PCM in Format), for the selected cell with sound on.
    virtual void PlayAudio(const uint8_t* Data, size_t Len, const WAVEFORMATEX& Format) = 0;

    // Pending status text (already looked up from its IDS_ key); the cell's status timer shows it.
    virtual void SetStatusText(const std::string& Text) = 0;

    // The device's picture or audio format changed (the cell may also notice it on its timer by
    // comparing TRemote_Dev_Base::GetVideoFormat).
    virtual void VideoFormatChanged(const BITMAPINFOHEADER& Video, const WAVEFORMATEX& Audio) {
        (void)Video;
        (void)Audio;
    }

    // Connected / disconnected / stopped: repaint the video area. Any thread; post the repaint.
    virtual void UpdateView() = 0;
    virtual void DeviceConnected() { UpdateView(); }
    virtual void DeviceDisconnected() { UpdateView(); }

    // After the device's settings dialog was accepted: re-read the device (UI thread).
    virtual void RebindDevice() {}

    // A window message passed on to the cell (PostToViews: e.g. WM_DEVICE_ALARM). Data carries a
    // TDeviceMsgData naming the device. Any thread; post it.
    virtual void PostViewMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam, std::shared_ptr<void> Data) {
        (void)Msg;
        (void)WParam;
        (void)LParam;
        (void)Data;
    }

    // State queries, answered from any thread without blocking on the UI thread.
    virtual bool IsVideoVisible() const = 0;   // the video area is showing
    virtual bool IsFullScreen() const = 0;
    virtual bool IsSelected() const = 0;       // the selected (key) cell: gets the audio
    // The share of the picture's full size (0..1] the view needs to show what it shows at its
    // present size and zoom: a device may hand it planes decoded that much smaller. Any thread.
    virtual double PictureDetail() const { return 1.0; }
    // Whether a picture of Time would be drawn if it came now (the view's own limit on how often
    // it draws). A device may leave a picture that no view would draw undecoded, and then hands
    // it to PassFrame instead. Device thread.
    virtual bool WantsFrame(kv::TDateTime Time) {
        (void)Time;
        return true;
    }
    // A picture the device left undecoded because no view wanted it: counted and timed as if
    // offered, never drawn. Device thread.
    virtual void PassFrame(const BITMAPINFOHEADER& Format, kv::TDateTime Time) {
        (void)Format;
        (void)Time;
    }

private:
    friend class TRemote_Dev_Base;
    // A device the view is attached to, and that device's list of views, which outlives it while
    // the view holds it.
    struct TBinding {
        std::weak_ptr<TRemote_Dev_Base> Device;
        std::shared_ptr<TDeviceViewList> Views;
    };
    std::mutex FBindLock;   // leaf
    std::vector<TBinding> FBindings;
};

// Names a device in a window message (never a raw pointer): the receiver locks Device and checks
// that it is still in its list, or finds it by ID.
struct TDeviceMsgData {
    std::string ID;
    std::weak_ptr<TRemote_Dev_Base> Device;
};
