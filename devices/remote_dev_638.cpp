#include "devices/remote_dev_638.h"

#include <cstring>

#include "core/lang.h"
#include "core/settings.h"
#include "devices/video_thread_base.h"
#include "platform/ini_file.h"

namespace {

// Bytes of one decoded picture of the header (24-bit rows as the plug-in hands them).
size_t ImageBytes(const BITMAPINFOHEADER& h) {
    if (h.biSizeImage) return h.biSizeImage;
    const int64_t w = h.biWidth < 0 ? -int64_t(h.biWidth) : h.biWidth;
    const int64_t ht = h.biHeight < 0 ? -int64_t(h.biHeight) : h.biHeight;
    return static_cast<size_t>(w * ht * (h.biBitCount ? h.biBitCount / 8 : 3));
}

// Copies a 24-bit picture turned by 180 degrees: the last pixel of the last row comes first.
// Rows are Stride bytes apart; Len bytes are copied (whole rows).
void CopyTurned(const uint8_t* src, uint8_t* dst, size_t len, int width, int rows) {
    if (rows <= 0 || width <= 0) return;
    const size_t stride = len / static_cast<size_t>(rows);
    const size_t rowBytes = std::min(stride, static_cast<size_t>(width) * 3);
    for (int r = 0; r < rows; ++r) {
        const uint8_t* s = src + static_cast<size_t>(r) * stride;
        uint8_t* d = dst + static_cast<size_t>(rows - 1 - r) * stride;
        const size_t px = rowBytes / 3;
        for (size_t i = 0; i < px; ++i) std::memcpy(d + (px - 1 - i) * 3, s + i * 3, 3);
        if (stride > rowBytes) std::memcpy(d + rowBytes, s + rowBytes, stride - rowBytes);
    }
}

}  // namespace

TRemote_Dev_638::TRemote_Dev_638(const std::string& ID, int SubType, int DevType, const kv::IniFile* Ini,
                                 const TDevRow* Row)
    : TRemote_Dev_Stream(ID, SubType, DevType, Ini, Row) {
    FTurnImage = Ini ? Ini->ReadBool("Global", "TurnImage", false) : false;
}

TRemote_Dev_638::~TRemote_Dev_638() {
    Stop();
    FreeThread();
}

int TRemote_Dev_638::GetVideoCodec() {
    auto t = GetThread();
    return t ? t->GetVideoCodec() : 0;
}

// The picture copy to write into, under FLock: a new one (of the same size, its bytes to be
// written whole) while a snapshot holds the current one or a cell is still drawing it.
TDevPicture& TRemote_Dev_638::WritableFrameCopy() {
    if (FFrameCopyShared || FFrameCopy.use_count() > 1) {
        auto fresh = std::make_shared<TDevPicture>();
        fresh->Header = FFrameCopy->Header;
        fresh->Bits.resize(FFrameCopy->Bits.size());
        FFrameCopy = std::move(fresh);
        FFrameCopyShared = false;
    }
    return *FFrameCopy;
}

void TRemote_Dev_638::StartErrAlarm() {
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        if (FFrameCopy) {
            auto& bits = WritableFrameCopy().Bits;
            std::fill(bits.begin(), bits.end(), 0);
        }
        DropLastPicture();
    }
    if (auto t = GetThread()) t->Reboot();
    TRemote_Dev_Base::StartErrAlarm();
}

bool TRemote_Dev_638::IsStreamNeeded() {
    if (GVerType.load() == 2103) {
        if (FAlarmMgr && FAlarmMgr->IsAlarming()) return true;
        StatusToViews(StatusTextOf("IDS_SERVER_NOAUTH"));
        return false;
    }
    return TRemote_Dev_Stream::IsStreamNeeded();
}

void TRemote_Dev_638::RequireStream() {
    TRemote_Dev_Stream::RequireStream();
    if (auto t = GetThread()) t->SetDecode(true);
}

bool TRemote_Dev_638::IsStreamBusy() {
    // Either recording needs the full rate: the alarm recording as much as the normal one.
    const bool recording = (GetRecMgr(false) && GetRecMgr(false)->IsRecording()) ||
                           (GetRecMgr(true) && GetRecMgr(true)->IsRecording());
    return recording || (FAlarmMgr && FAlarmMgr->IsSnapshotting()) || IsWatched();
}

void TRemote_Dev_638::ReleaseStream() {
    if (auto t = GetThread()) {
        PaceThread(*t);
        t->SetDecode(true);
    }
    if (!IsStreamNeeded()) FreeThread();
}

void TRemote_Dev_638::StartThread() {
    if (ThreadExistsOrStopping()) return;
    std::string address;
    bool host;
    if (FConnMode == 1) {
        address = FProxys;
        host = true;
    } else {
        address = GetAddress();
        host = IsHostAddress();
    }
    auto t = CreateVideoThread(FClientGUID, address, GetAddress(), true, FConnMode, host, 1, FPwd, FAcc, FDevType,
                               FSubType);
    if (!t) return;
    t->SetPorts(FDataPort, FCtrlPort, FAlarmPort);
    SetCommonHandlers(*t);
    t->SetOnYUVSample([this](int i, const kv::YuvView& p, kv::TDateTime tm) { return OnPlanesFrame(i, p, tm); });
    t->SetOnRawVideo([this](int i, const uint8_t* d, kv::TDateTime tm, bool k, int l) {
        return OnRawFrame(i, d, tm, k, l);
    });
    t->SetOnPackage([](int, const uint8_t*, kv::TDateTime, bool, int) { return true; });
    t->SetOnRecordEnd([this](int w, bool r) { OnRecordEnd(w, r); });
    t->SetOnRecordNotice([this](int w, int e, const std::string& n) { OnRecordNotice(w, e, n); });
    t->SetLookupMode(FConnMode != 0 && FConnMode != 1 ? 2 : 0);
    t->SetFrameRate(FVRate);
    t->StartVideo();
    InstallThread(std::move(t));
}

void TRemote_Dev_638::GetConnSignature(std::string& Text) {
    TRemote_Dev_Base::GetConnSignature(Text);
    Text += std::to_string(FConnMode) + FP2pProxys + std::to_string(FDataPort) + std::to_string(FCtrlPort) +
            std::to_string(FAlarmPort);
}

bool TRemote_Dev_638::Start() {
    TRemote_Dev_Base::Start();
    RequireStream();
    return true;
}

bool TRemote_Dev_638::Stop() {
    const TStopping stopping(*this);
    // The user's stop (or the program's close) ends the connection: his disconnect, not a
    // connection lost. The stream's end leaves the device idle, so the base's disconnect that
    // follows finds nothing to log.
    FUserEnded = true;
    const bool linked = GetConnState() != CONNSTATE_IDLE;
    OnThreadEnd();
    if (linked) WriteLog("IDS_LOG_DISCONNECT");
    return TRemote_Dev_Base::Stop();
}

bool TRemote_Dev_638::Connect() {
    if (!IsConnected()) TRemote_Dev_Base::Connect();
    return true;
}

bool TRemote_Dev_638::Disconnect() {
    FUserEnded = true;
    if (auto t = GetThread()) t->StopVideo();
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        FFrameCopy.reset();
        DropLastPicture();
    }
    return TRemote_Dev_Base::Disconnect();
}

bool TRemote_Dev_638::StartRec(int Which) {
    TRecMgrIntf* mgr = GetRecMgr(Which == 1);
    const std::string name = mgr ? mgr->GetFileName() : std::string();
    RequireStream();
    auto t = GetThread();
    bool ok = false;
    if (!name.empty() && IsConnected() && FErrorBits.load() == 0 && t)
        ok = t->StartRecord(Which, name, FTurnImage, FName);
    if (ok) TRemote_Dev_Base::StartRec(Which);
    return ok;
}

bool TRemote_Dev_638::StopRec(int Which) {
    if (auto t = GetThread()) {
        t->StopRecord(Which);
        ReleaseStream();
    }
    TRemote_Dev_Base::StopRec(Which);
    return true;
}

void TRemote_Dev_638::DropLastPicture() {
    FLast.Clear();
    FLastPlanes = false;
}

std::shared_ptr<const TDevPicture> TRemote_Dev_638::GetFrameBuffer(bool OnlyFresh) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (OnlyFresh && FClock->SteadyMs() - FFrameCopyTick > 1000) return nullptr;
    // The 24-bit picture of planes is made now, once per picture however often it is read.
    if (FLastPlanes) return FLast.Picture();
    // A buffer once handed out is never written again: a reader may hold it on another thread,
    // and its reference count alone cannot tell the writer when that reader is done with it.
    if (FFrameCopy) FFrameCopyShared = true;
    return FFrameCopy;
}

std::shared_ptr<const TDevPlanes> TRemote_Dev_638::GetLastPlanes() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FLastPlanes ? FLast.Planes() : nullptr;
}

std::shared_ptr<const TDevPicture> TRemote_Dev_638::GetSnapshot(bool OnlyFresh) {
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        if (OnlyFresh && FClock->SteadyMs() - FFrameCopyTick > 1000) return nullptr;
        if (FLastPlanes)
            if (auto pic = FLast.Picture()) return pic;
        if (FFrameCopy && !FLastPlanes) return std::make_shared<TDevPicture>(*FFrameCopy);
    }
    auto t = GetThread();
    return t ? t->Snapshot() : nullptr;
}

void TRemote_Dev_638::SaveIni(kv::IniFile& Ini) {
    Ini.WriteString("Global", "P2pProxys", FP2pProxys);
    Ini.WriteFloat("Global", "VRate", FVRate);
    TRemote_Dev_Base::SaveIni(Ini);
}

// ---------------------------------------------------------------------------------------------
// Handlers (stream thread or plug-in threads)

bool TRemote_Dev_638::OnVideoFrame(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len) {
    (void)Index, (void)KeyFrame;
    const size_t len = Len > 0 ? static_cast<size_t>(Len) : 0;
    // The views are asked and drawn into with the device lock released: the UI thread takes it
    // for a snapshot or a redraw, and must not wait behind the drawing of every view.
    const BITMAPINFOHEADER announced = GetVideoFormat();
    // The inner threads of the dispatcher's picture families (608, MO_P, 906, MJPEG over HTTP) and
    // the 913 library hand over JPEG pictures, shorter than the announced 24-bit picture: they are
    // decoded to planes, which the cells scale straight into their pictures; the 24-bit picture is
    // made from the JPEG only when something reads it.
    if (Data && len >= 4 && len < ImageBytes(announced) && Data[0] == 0xFF && Data[1] == 0xD8) {
        // Each JPEG stands alone: one that no cell would draw (a camera faster than the cells
        // draw) is not decoded while cells show the device, unless an alarm is taking pictures;
        // the last picture then stays the one drawn. Only a picture of the announced size is
        // taken; nothing changes otherwise.
        const bool whole = FAlarmMgr && FAlarmMgr->IsSnapshotting();
        const bool decode = whole || !PassUndrawnFrame(announced, Time);
        const double detail = decode ? ViewsPictureDetail() : 1.0;
        std::shared_ptr<const TDevPlanes> held;
        kv::YuvView view;
        BITMAPINFOHEADER fmt;
        {
            std::lock_guard<std::recursive_mutex> g(FLock);
            fmt = FVideoFormat;
            if (decode && FFrameCopy && FLast.DecodeJpeg(Data, len, FTurnImage, detail)) held = HoldNewPlanes(view);
            FLastFrameTime = Time;
        }
        ShowHeldPlanes(held, view, fmt, Time, FLock);
        return true;
    }
    std::shared_ptr<const TDevPicture> drawn;   // the copy drawn from, unwritten while held
    const uint8_t* pic = nullptr;
    size_t need = 0;
    BITMAPINFOHEADER fmt;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        fmt = FVideoFormat;
        need = ImageBytes(fmt);
        // The plug-in's buffer is read-only: the picture is turned while it is copied, and the
        // cells draw from the copy.
        if (FFrameCopy && Data) {
            auto& bits = WritableFrameCopy().Bits;
            if (len > 0 && len >= bits.size() && !bits.empty()) {
                const int rows = fmt.biHeight < 0 ? -fmt.biHeight : fmt.biHeight;
                if (FTurnImage) CopyTurned(Data, bits.data(), bits.size(), fmt.biWidth, rows);
                else std::memcpy(bits.data(), Data, bits.size());
            } else if (len > 0) {
                std::memcpy(bits.data(), Data, std::min(len, bits.size()));
            }
            FFrameCopyTick = FClock->SteadyMs();
            FLastPlanes = false;
        }
        // A frame shorter than the announced picture is drawn nowhere.
        if (len > 0 && need > 0 && len >= need) {
            if (FFrameCopy && FFrameCopy->Bits.size() >= need) {
                drawn = FFrameCopy;
                pic = drawn->Bits.data();
            } else if (!FTurnImage && Data) {
                pic = Data;   // the plug-in's own, valid during this call
            }
        }
        FLastFrameTime = Time;
    }
    if (pic) {
        ForEachShowingView([&](TDeviceView* v) { v->ShowFrame(pic, need, fmt, Time); });
        std::lock_guard<std::recursive_mutex> g(FLock);
        drawn.reset();   // let go under the lock: the next frame reads its count there
    }
    return true;
}

bool TRemote_Dev_638::OnPlanesFrame(int Index, const kv::YuvView& Planes, kv::TDateTime Time) {
    (void)Index;
    std::shared_ptr<const TDevPlanes> held;
    kv::YuvView view;
    BITMAPINFOHEADER fmt;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        fmt = FVideoFormat;
        const int rows = fmt.biHeight < 0 ? -fmt.biHeight : fmt.biHeight;
        // Planes of another size than the announced picture are drawn nowhere.
        // The last picture is kept as planes (the plug-in's picture itself when it can be kept;
        // the turn is drawn, not copied); the 24-bit picture is made from it only when somebody
        // reads it.
        if (FFrameCopy && Planes.Valid() && Planes.width == fmt.biWidth && Planes.height == rows &&
            FLast.KeepPlanes(Planes, FTurnImage))
            held = HoldNewPlanes(view);
        FLastFrameTime = Time;
    }
    // Drawn with the device lock released, from the planes held meanwhile.
    ShowHeldPlanes(held, view, fmt, Time, FLock);
    return true;
}

std::shared_ptr<const TDevPlanes> TRemote_Dev_638::HoldNewPlanes(kv::YuvView& View) {
    FLastPlanes = true;
    FFrameCopyTick = FClock->SteadyMs();
    View = FLast.View();
    return FLast.Hold();
}

bool TRemote_Dev_638::OnRawFrame(int, const uint8_t*, kv::TDateTime, bool, int) {
    ClearDevError(ERRTYPE_VIDEO);
    return true;
}

void TRemote_Dev_638::OnAudioBlock(int Index, const uint8_t* Data, int Len) {
    (void)Index;
    if (!Data || Len <= 0 || !FListen) return;
    const WAVEFORMATEX fmt = GetAudioFormat();
    ForEachView([&](TDeviceView* v) {
        if (v->IsSelected()) v->PlayAudio(Data, static_cast<size_t>(Len), fmt);
    });
}

bool TRemote_Dev_638::OnFormat(TVideoThread_Base* Sender, const BITMAPINFOHEADER& Header, const WAVEFORMATEX& Audio) {
    std::unique_lock<std::recursive_mutex> lk(FLock);
    if (!GetThread()) {
        lk.unlock();
        OnConnected();
        return true;
    }
    if (IsConnected() && std::memcmp(&Header, &FStreamHeader, sizeof Header) == 0 &&
        std::memcmp(&Audio, &FStreamAudio, sizeof Audio) == 0) {
        lk.unlock();
        FErrorBits = 0;
        OnConnected();
        return true;
    }
    if (IsConnected() && (Header.biWidth != FStreamHeader.biWidth || Header.biHeight != FStreamHeader.biHeight ||
                          Header.biBitCount != FStreamHeader.biBitCount ||
                          Header.biCompression != FStreamHeader.biCompression)) {
        RestartForNewFormat(true);
    }
    FStreamHeader = Header;
    FStreamAudio = Audio;
    FAudioFormat = Audio;
    FVideoFormat = Header;
    FVideoFormat.biCompression = 0;
    const std::string status = GetStatusText();
    const BITMAPINFOHEADER video = FVideoFormat;
    auto pic = std::make_shared<TDevPicture>();
    pic->Header = FVideoFormat;
    size_t bytes = ImageBytes(FVideoFormat);
    if (bytes > static_cast<size_t>(DEV_MAX_RGB_BYTES) * 4) bytes = 0;   // a header no camera sends
    pic->Bits.assign(bytes, 0);
    FFrameCopy = std::move(pic);
    FFrameCopyShared = false;
    FFrameCopyTick = 0;
    FLast.SetFormat(FVideoFormat, false);
    FLastPlanes = false;
    lk.unlock();
    ForEachView([&](TDeviceView* v) {
        v->SetStatusText(status);
        v->VideoFormatChanged(video, Audio);
    });
    if (Sender) {
        Sender->SetDecode(true);
        if (FListen) Sender->StartAudio();
    }
    FErrorBits = 0;
    OnConnected();
    return true;
}

void TRemote_Dev_638::OnRecordEnd(int Which, bool Reopen) {
    // The thread closed the file on its own: the manager writes its row and, when the connection
    // came straight back, goes on in a new file.
    TRecMgrIntf* mgr = GetRecMgr(Which == 1);
    if (!mgr || !mgr->IsRecording()) return;
    if (Reopen) mgr->RestartRecord();
    else mgr->StopRecord(false);
}

void TRemote_Dev_638::OnRecordNotice(int Which, int Error, const std::string& FileName) {
    // The plug-in's word on a file: a failed one ends its recording (the manager starts the next
    // one later), an opened one clears the note of an earlier failure. Cells and tree follow.
    TRecMgrIntf* mgr = GetRecMgr(Which == 1);
    if (!mgr) return;
    if (Error != 0) mgr->WriterFailed(FileName, Error);
    else mgr->WriterOpened(FileName);
    DoStatus();
}

void TRemote_Dev_638::OnStreamError(int Bits) {
    // The thread gave the connection up for lack of frames and tries again: the device is
    // connecting, not connected, and its last picture is no live picture any more. The next
    // format notice (with the first new frame) makes it connected again. The state changes before
    // the error is raised, so that whoever sees the error never sees the device connected.
    const bool lost = (Bits & ERRTYPE_VIDEO) != 0 && IsConnected();
    if (lost) {
        FConnState = CONNSTATE_CONNECTING;
        std::lock_guard<std::recursive_mutex> g(FLock);
        FFrameCopy.reset();
        DropLastPicture();
    }
    SetDevError(Bits);
    if (!lost) return;
    DoStatus();
    UpdateViews();
}

void TRemote_Dev_638::OnThreadEnd() {
    // Recordings close through the thread while it still holds the plug-in: a finished file is
    // complete on disk before its row is written.
    if (FAlarmMgr && FAlarmMgr->IsAlarming()) FAlarmMgr->EndAlarm();
    if (FRecMgr && FRecMgr->IsRecording()) FRecMgr->StopRecord(true);
    FreeThread();
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        FFrameCopy.reset();
        DropLastPicture();
    }
    FConnState = CONNSTATE_IDLE;
    OnDisconnected();
    DoStatus();
}
