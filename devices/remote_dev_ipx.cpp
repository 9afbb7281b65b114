/*
 * Drives one IPx camera on top of the stream device, through handlers its stream thread calls:
 * formats, video frames, audio blocks and the thread's end. OnFormat stores the stream's formats
 * and the device's 24-bit picture format; frames decode only once that format has a size. Each
 * frame passes in four stages. The decoder is prepared under the frame lock; the compressed data
 * goes to the two recordings with no device lock; decoding, re-encoding and the detector's sample
 * run under the frame lock; views draw the held planes with it released. Writers 0 and 1 (the
 * second uses the alarm record manager) hold the recordings, and Tick reports their outcomes. The
 * optional motion detector sits behind FDetectorLock and only raises a flag from its callback.
 */
#include "devices/remote_dev_ipx.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <unistd.h>

#include "codec/dib.h"
#include "codec/jpeg.h"
#include "core/encodings.h"
#include "core/settings.h"
#include "devices/call_url_thread.h"
#include "devices/dev_type_table.h"
#include "devices/video_thread_ipx.h"
#include "platform/clock.h"
#include "platform/ini_file.h"

namespace {

// File handler used when MJPEG frames are recorded as they arrive, without re-encoding.
constexpr uint32_t kMJPG = kv::FourCC("MJPG");
// Input format of the decoder for non-MJPEG streams, and the file handler whenever the recorded
// frames are XviD, whether received or re-encoded.
constexpr uint32_t kXVID = kv::FourCC("XVID");
// Size of the stack buffer OnAudioBlock decodes one block into; the ADPCM path limits its input to
// a quarter of it.
constexpr size_t kAudioBufBytes = 4096;

// Only these seven fields are carried into the kv header the codec, encoder and detector read; the
// rest stay at the kv type's defaults.
kv::BitmapInfoHeader ToKv(const BITMAPINFOHEADER& h) {
    kv::BitmapInfoHeader k;
    k.biSize = h.biSize;
    k.biWidth = h.biWidth;
    k.biHeight = h.biHeight;
    k.biPlanes = h.biPlanes;
    k.biBitCount = h.biBitCount;
    k.biCompression = h.biCompression;
    k.biSizeImage = h.biSizeImage;
    return k;
}

// The current time as Unix time, given to the AVI writer as a file's start when it opens.
int64_t UnixNow() { return kv::DateTimeToUnix(kv::Now()); }

// Options every Writer's AVI writer is built with; failures it keeps are read back through
// Failed() in TellRecorders.
kv::AviRecordWriter::Options EndingOnFailure() {
    kv::AviRecordWriter::Options o;
    o.endOnFailure = true;
    return o;
}

}  // namespace

TRemote_Dev_IPx::Writer::Writer() : Avi(EndingOnFailure()) {}

// A stored device reads its IPx keys; a new one keeps the member defaults, except under one
// version type (GVerType), where it starts at five frames per second. The detector is made only
// when the type table marks the type LCMD and the stored setting enables it.
TRemote_Dev_IPx::TRemote_Dev_IPx(const std::string& ID, int SubType, int DevType, const kv::IniFile* Ini,
                                 const TDevRow* Row)
    : TRemote_Dev_Stream(ID, SubType, DevType, Ini, Row) {
    if (Ini) {
        FTCPMode = Ini->ReadInteger("Global", "TCPMode", 2);
        FRecXVid = Ini->ReadBool("Global", "RecXVid", false);
        FImageRes = Ini->ReadInteger("Image", "Res", 0);
        FImageQual = Ini->ReadInteger("Image", "Qual", 0);
        FImageBate = Ini->ReadInteger("Image", "Bate", 0);
        FImageSnd = Ini->ReadInteger("Image", "Snd", 0);
        FEnableLMD = Ini->ReadBool("Alarm", "EnableLMD", false);
        FLMDThreshold = Ini->ReadInteger("Alarm", "Threshold", 180);
    } else if (GVerType.load() == 100004) {
        FVRate = 5.0;
    }
    FLCMD = TDevTypeTable::ReadBool(DevType, "LCMD", false);
    if (FLCMD && FEnableLMD) MakeDetector();
}

// Stops first, so no stream thread delivers frames while the detector and writers go; each writer
// is closed under its own lock, the one StopRec and TellRecorders take.
TRemote_Dev_IPx::~TRemote_Dev_IPx() {
    Stop();
    FreeThread();
    FreeDetector();
    for (auto& w : FWriters) {
        std::lock_guard<std::mutex> g(w.Lock);
        w.Avi.Close();
    }
}

// ---------------------------------------------------------------------------------------------
// Motion detector

int32_t TRemote_Dev_IPx::AlertProc(double, int32_t, int32_t, int32_t, void* User) {
    // Runs inside dn_OnSample under the frame lock: only a flag; the alarm is raised later.
    static_cast<TRemote_Dev_IPx*>(User)->FAlert = true;
    return 0;
}

// Makes the detector at most once; FDetector stays negative when none exists or dn_Init fails.
// AlertProc gets this device as its user pointer, so the detector must be freed before the device
// goes.
void TRemote_Dev_IPx::MakeDetector() {
    std::lock_guard<std::mutex> g(FDetectorLock);
    if (FDetector >= 0) return;
    FDetector = dn_Init();
    if (FDetector < 0) return;
    dn_SetOnAlertCallBack(FDetector, &TRemote_Dev_IPx::AlertProc, this);
    dn_SetThreshold(FDetector, FLMDThreshold);
}

// A second call finds nothing to free and only stores -1 again.
void TRemote_Dev_IPx::FreeDetector() {
    std::lock_guard<std::mutex> g(FDetectorLock);
    if (FDetector >= 0) dn_UnInit(FDetector);
    FDetector = -1;
}

// Arming is asked before the detector lock is taken; the detector gets state 2 when motion alarms
// are armed and 0 when not.
void TRemote_Dev_IPx::UpdateDetectState() {
    const bool armed = IsAlarmArmed(TRIGGER_MOTION, 0);
    std::lock_guard<std::mutex> g(FDetectorLock);
    if (FDetector >= 0) dn_SetDetectState(FDetector, armed ? 2 : 0);
}

// The threshold is kept even with no detector, so MakeDetector applies it to one made later.
void TRemote_Dev_IPx::SetLMDThreshold(int Value) {
    FLMDThreshold = Value;
    std::lock_guard<std::mutex> g(FDetectorLock);
    if (FDetector >= 0) dn_SetThreshold(FDetector, Value);
}

// Enabling makes the detector only on LCMD types and sets its state from the current arming;
// disabling, or a type without LCMD, frees it.
void TRemote_Dev_IPx::SetLMDEnable(bool Value) {
    FEnableLMD = Value;
    if (FLCMD && Value) {
        MakeDetector();
        UpdateDetectState();
    } else {
        FreeDetector();
    }
}

// Answers the detector's own result, or 1 when there is no detector.
int TRemote_Dev_IPx::SetLMDState(int State) {
    std::lock_guard<std::mutex> g(FDetectorLock);
    return FDetector >= 0 ? dn_SetDetectState(FDetector, State) : 1;
}

// Arming can change with the alarm switch, so the detector's state follows it.
void TRemote_Dev_IPx::SetAlarmEnabled(bool Enabled) {
    TRemote_Dev_Base::SetAlarmEnabled(Enabled);
    UpdateDetectState();
}

// The record type can change the arming, so the detector's state follows it too.
void TRemote_Dev_IPx::RecTypeChanged(int RecType) {
    TRemote_Dev_Base::RecTypeChanged(RecType);
    UpdateDetectState();
}

// ---------------------------------------------------------------------------------------------
// Thread

std::shared_ptr<TVideoThread_IPx> TRemote_Dev_IPx::IPxThread() {
    // The cast assumes the installed thread is a TVideoThread_IPx, the kind StartThread makes.
    return std::static_pointer_cast<TVideoThread_IPx>(GetThread());
}

// Codec kind from the running thread (2 is treated as MJPEG by OnVideoFrame and StartRec); 1
// without a thread, as in the base class.
int TRemote_Dev_IPx::GetVideoCodec() {
    auto t = GetThread();
    return t ? t->GetVideoCodec() : 1;
}

// The thread's host when a thread exists, else the base class's answer.
std::string TRemote_Dev_IPx::GetHost() {
    auto t = GetThread();
    if (!t) return TRemote_Dev_Base::GetHost();
    std::string h;
    t->GetHost(h);
    return h;
}

int TRemote_Dev_IPx::GetHttpPort() {
    auto t = GetThread();
    return t ? t->GetPort() : TRemote_Dev_Base::GetHttpPort();
}

// When an error alarm starts while a thread still exists, the last picture is blanked under the
// frame lock, so cells stop showing it as live; the base alarm follows.
void TRemote_Dev_IPx::StartErrAlarm() {
    {
        std::lock_guard<std::recursive_mutex> g(FFrameLock);
        if (FLast.HasPicture() && GetThread()) FLast.Blank();
    }
    TRemote_Dev_Base::StartErrAlarm();
}

bool TRemote_Dev_IPx::Recording(int Which) { return FRecOn[Which].load(); }

// The stream counts as busy while either recording runs, the alarm manager takes snapshots or a
// view watches.
bool TRemote_Dev_IPx::IsStreamBusy() {
    return Recording(0) || Recording(1) || (FAlarmMgr && FAlarmMgr->IsSnapshotting()) || IsWatched();
}

// With automatic rate reduction on and the stream unused, the thread drops to the reduced rate;
// the thread is freed altogether once IsStreamNeeded answers no.
void TRemote_Dev_IPx::ReleaseStream() {
    auto t = GetThread();
    if (t && GAutoDecRate.load() && !IsStreamBusy()) t->SetFrameRate(GAutoDecRateNum.load());
    if (!IsStreamNeeded()) FreeThread();
}

// Does nothing while a thread exists or a stop is under way. The parsed address fills both address
// arguments; the frame rate is the reduced one under automatic reduction, else FVRate.
void TRemote_Dev_IPx::StartThread() {
    if (ThreadExistsOrStopping()) return;
    bool isHost = false;
    std::string address;
    ParseAddress(FDnsID, isHost, address);
    auto t = std::make_shared<TVideoThread_IPx>(FClientGUID, FConnMode, isHost, address, 1, FPwd, FAcc, FDevType,
                                                FSubType, address);
    SetCommonHandlers(*t);
    t->SetFrameRate(GAutoDecRate.load() ? GAutoDecRateNum.load() : FVRate);
    t->SetLookupMode(FTCPMode);
    t->SetPreferredProxies(FP2pProxys);
    InstallThread(std::move(t));
}

// Appends the IPx settings whose change calls for a reconnect: detector switch as -1 or 0,
// threshold, lookup mode, rate in %g form, proxies. Example: enabled, threshold 180, mode 2, rate
// 5 append -118025 and then the proxies.
void TRemote_Dev_IPx::GetConnSignature(std::string& Text) {
    TRemote_Dev_Base::GetConnSignature(Text);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", FVRate);
    Text += std::string(FEnableLMD ? "-1" : "0") + std::to_string(FLMDThreshold) + std::to_string(FTCPMode) + rate +
            FP2pProxys;
}

// The thread is made before the base Start runs, then the stream is asked for; the answer is
// always true.
bool TRemote_Dev_IPx::Start() {
    StartThread();
    TRemote_Dev_Base::Start();
    RequireStream();
    return true;
}

// The thread goes before the base Stop; an alarm in progress is ended and a recording stopped
// after it.
bool TRemote_Dev_IPx::Stop() {
    const TStopping stopping(*this);
    FreeThread();
    const bool r = TRemote_Dev_Base::Stop();
    if (FAlarmMgr && FAlarmMgr->IsAlarming()) FAlarmMgr->EndAlarm();
    if (FRecMgr && FRecMgr->IsRecording()) FRecMgr->StopRecord(true);
    return r;
}

// Fails without a thread or when it cannot start video; the base Connect runs only when the device
// is not already connected.
bool TRemote_Dev_IPx::Connect() {
    auto t = GetThread();
    if (!t || !t->StartVideo()) return false;
    if (!IsConnected()) TRemote_Dev_Base::Connect();
    return true;
}

// FUserEnded is set before the thread is told to stop, so its end is logged as a disconnect.
// Buffers and codecs go under the frame lock, so a frame handler in progress first finishes with
// them.
bool TRemote_Dev_IPx::Disconnect() {
    FUserEnded = true;
    if (auto t = GetThread()) t->StopVideo();
    {
        std::lock_guard<std::recursive_mutex> g(FFrameLock);
        FreeBuffers();
        FDecoder.StopDecompress();
        FEncoder.StopCompress();
    }
    return TRemote_Dev_Base::Disconnect();
}

// Section and key names match those the constructor reads; the base settings are written last.
void TRemote_Dev_IPx::SaveIni(kv::IniFile& Ini) {
    Ini.WriteInteger("Global", "TCPMode", FTCPMode);
    Ini.WriteFloat("Global", "VRate", FVRate);
    Ini.WriteBool("Global", "RecXVid", FRecXVid);
    Ini.WriteInteger("Image", "Res", FImageRes);
    Ini.WriteInteger("Image", "Qual", FImageQual);
    Ini.WriteInteger("Image", "Bate", FImageBate);
    Ini.WriteInteger("Image", "Snd", FImageSnd);
    Ini.WriteString("Global", "P2pProxys", FP2pProxys);
    Ini.WriteBool("Alarm", "EnableLMD", FEnableLMD);
    Ini.WriteInteger("Alarm", "Threshold", FLMDThreshold);
    TRemote_Dev_Base::SaveIni(Ini);
}

// ---------------------------------------------------------------------------------------------
// Pictures

std::shared_ptr<const TDevPicture> TRemote_Dev_IPx::GetFrameBuffer(bool OnlyFresh) {
    // Fresh means decoded within the last second on the steady clock; FPictureTick stays 0 until a
    // picture is decoded, so a fresh request then answers null once the clock passes 1000.
    std::lock_guard<std::recursive_mutex> g(FFrameLock);
    if (OnlyFresh && FClock->SteadyMs() - FPictureTick > 1000) return nullptr;
    return FLast.Picture();
}

// Read under the frame lock, since OnVideoFrame replaces the planes under it.
std::shared_ptr<const TDevPlanes> TRemote_Dev_IPx::GetLastPlanes() {
    std::lock_guard<std::recursive_mutex> g(FFrameLock);
    return FLast.Planes();
}

// A watched device with a decoded picture answers that picture; the freshness test is
// GetFrameBuffer's. IsWatched is asked before the frame lock is taken.
std::shared_ptr<const TDevPicture> TRemote_Dev_IPx::GetSnapshot(bool OnlyFresh) {
    const bool watched = IsWatched();
    {
        std::lock_guard<std::recursive_mutex> g(FFrameLock);
        if (OnlyFresh && FClock->SteadyMs() - FPictureTick > 1000) return nullptr;
        if (watched && FPictureTick)
            if (auto pic = FLast.Picture()) return pic;
    }
    // Unwatched, or no picture yet: the camera's own snapshot, asked outside the frame lock (it
    // may take a while) through the stream thread.
    auto t = GetThread();
    return t ? t->Snapshot() : nullptr;
}

// Called under the frame lock by Disconnect and OnThreadEnd; a zero tick makes fresh readers
// answer null until the next picture.
void TRemote_Dev_IPx::FreeBuffers() {
    FLast.Clear();
    FPictureTick = 0;
}

// Builds the OSD text stored with each recorded frame from the lines in use (Pos -1 marks an
// unused one): fields separated by byte 6, lines by byte 5. Example: Pos 1, X 10, Y 20, text T
// give 1, 10, 20 and T joined by byte 6.
std::string TRemote_Dev_IPx::OsdText() const {
    std::string out;
    std::lock_guard<std::mutex> g(FOSDLock);
    for (const TOSDInfo& o : FExtOSD) {
        if (o.Pos == -1) continue;
        if (!out.empty()) out += '\x05';
        out += std::to_string(o.Pos) + "\x06" + std::to_string(o.X) + "\x06" + std::to_string(o.Y) + "\x06" + o.Text;
    }
    return out;
}

// The stamp goes in as milliseconds (100 ns units divided by 10000), with the current OSD text; a
// writer that is not open drops the frame.
void TRemote_Dev_IPx::WriteFrame(int Which, const uint8_t* Data, int Len, int64_t Stamp100ns, bool Key) {
    // Every sample is flagged as a key frame in the file; Key tells the writer where a stream it
    // had to cut (a disk too slow) can go on.
    Writer& w = FWriters[Which];
    if (!w.Avi.IsOpen()) return;
    w.Avi.PutVideo(Stamp100ns / 10000, Data, static_cast<uint32_t>(Len), Key, OsdText());
}

// Each recording with an audio track gets Silence zero blocks of the same length first, then the
// block itself.
void TRemote_Dev_IPx::WriteAudio(const uint8_t* Pcm, int Len, int Silence) {
    for (int which = 0; which < 2; ++which) {
        Writer& w = FWriters[which];
        if (!w.Avi.IsOpen() || !w.Avi.HasAudio()) continue;
        if (Silence > 0) {
            std::vector<uint8_t> zero(static_cast<size_t>(Len), 0);
            for (int i = 0; i < Silence; ++i) w.Avi.PutAudio(zero.data(), static_cast<uint32_t>(Len));
        }
        w.Avi.PutAudio(Pcm, static_cast<uint32_t>(Len));
    }
}

// False for no data, no thread or a decoder that cannot start. The stamp is Time in whole
// milliseconds times 10000: a Time of 0.5 days is 43200000 ms, so 432000000000.
bool TRemote_Dev_IPx::OnVideoFrame(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len) {
    (void)Index;
    if (!Data || Len <= 0) return false;
    auto thread = GetThread();
    if (!thread) return false;
    const int kind = thread->GetVideoCodec();
    // Kind 2 is MJPEG, each JPEG decoded alone; any other kind goes through the XviD decoder,
    // which needs every frame.
    const bool mjpeg = kind == 2;
    const int64_t stamp = static_cast<int64_t>(std::trunc(Time * 86400000.0)) * 10000;
    // A: codec state.
    bool decoderFailed = false;
    {
        std::lock_guard<std::recursive_mutex> g(FFrameLock);
        // The decoder opens on the first non-MJPEG frame with the thread's video format; when it
        // cannot, the cells show a codec error and the frame is dropped.
        if (!mjpeg && !FDecoder.IsDecompressOpen()) {
            BITMAPINFOHEADER f{};
            thread->GetVideoFormat(f);
            decoderFailed = !FDecoder.StartDecompress(kXVID, ToKv(f));
        }
    }
    if (decoderFailed) {
        StatusToViews(StatusTextOf("IDS_ERR_INICODEC"));
        return false;
    }
    // B: the compressed frame into the recordings (no device lock held).
    if (!(mjpeg && FRecXVid)) {
        if (Recording(0)) {
            const uint64_t now = FClock->SteadyMs();
            const uint64_t last = FLastRecWrite.load();
            bool due = true;
            // The rate limit applies only to recording 0 of an MJPEG stream. At RecFR 5 the gap is
            // 1000/5 - 10 = 190 ms, so a frame 150 ms after the last write is skipped; the first
            // frame is always written.
            if (mjpeg && FRecFREnable && FRecFR > 0)
                due = last == kNoRecWrite || now - last >= static_cast<uint64_t>(std::max(0, 1000 / FRecFR - 10));
            if (due) {
                WriteFrame(0, Data, Len, stamp, KeyFrame);
                FLastRecWrite = now;
            }
        }
        if (Recording(1)) WriteFrame(1, Data, Len, stamp, KeyFrame);
    }
    // need marks a use of the picture other than showing it: re-encoding, snapshots or an armed
    // detector.
    const bool watched = HasVisibleView();
    bool armed = false;
    {
        std::lock_guard<std::mutex> g(FDetectorLock);
        armed = FDetector >= 0;
    }
    // Arming is asked outside the detector lock, as in UpdateDetectState.
    if (armed) armed = IsAlarmArmed(TRIGGER_MOTION, 0);
    const bool recXvid = mjpeg && FRecXVid && (Recording(0) || Recording(1));
    const bool need = recXvid || (FAlarmMgr && FAlarmMgr->IsSnapshotting()) || armed;
    std::vector<uint8_t> reencoded;
    bool reencodedKey = false;
    // C: decode, detect, draw. Pictures are decoded to planes, which the cells scale straight into
    // their pictures; the 24-bit picture is made only for the detector, the re-encoding or a
    // reader of the last picture. The device's turn is drawn, not copied. The views are asked and
    // drawn into with the frame lock released: the UI thread takes it to read the picture.
    BITMAPINFOHEADER fmt = GetVideoFormat();
    // Each JPEG stands alone: one that no cell would draw (a camera faster than the cells draw) is
    // not decoded at all, and the last picture stays the one drawn. Decoded no larger than the
    // cells show it, unless something needs the whole picture.
    bool decodeJpeg = true;
    double detail = 1.0;
    // JPEG decoding is skipped or shrunk only when nothing but the views needs the picture and the
    // stored format has a size; otherwise the full picture is decoded.
    if (mjpeg && !need && watched && fmt.biWidth > 0 && fmt.biHeight != 0) {
        decodeJpeg = !PassUndrawnFrame(fmt, Time);
        if (decodeJpeg) detail = ViewsPictureDetail();
    }
    std::shared_ptr<const TDevPlanes> held;
    kv::YuvView view;
    {
        std::lock_guard<std::recursive_mutex> g(FFrameLock);
        // The format is reread under the frame lock, as OnFormat stores it; a negative height
        // means a top-down picture, so its magnitude is used.
        fmt = FVideoFormat;
        const int w = fmt.biWidth;
        const int h = fmt.biHeight < 0 ? -fmt.biHeight : fmt.biHeight;
        const bool turn = !FTurnImage;   // this class's flag is set for the upright picture
        bool got = false;
        // Nothing is decoded before OnFormat gave a size, or when neither a view nor a need wants
        // the picture.
        if (w > 0 && h > 0 && (watched || need)) {
            if (mjpeg) {
                // Only a picture of the announced size: another size is a format change.
                if (decodeJpeg) got = FLast.DecodeJpeg(Data, static_cast<size_t>(Len), turn, detail);
            } else {
                kv::YuvView planes;
                got = FDecoder.DecompressPlanes(Data, Len, false, planes) && FDecoder.Decoder() &&
                      FLast.TakeDecoded(*FDecoder.Decoder(), planes, turn);
            }
            if (got) {
                // This tick feeds the one-second freshness tests of GetFrameBuffer and
                // GetSnapshot.
                FPictureTick = FClock->SteadyMs();
                ++FDecoded;
            }
        } else if (!mjpeg) {
            // The decoder needs every frame, but nobody needs the picture.
            kv::YuvView planes;
            FDecoder.DecompressPlanes(Data, Len, true, planes);
        }
        if (got) {
            // Re-encoding takes the 24-bit picture, opening the encoder on first use with an
            // uncompressed 24-bit header of positive height and the picture's byte size; the
            // output is copied so it can be written after the lock is released.
            if (recXvid) {
                if (const TDevPicture* pic = FLast.PictureInPlace()) {
                    if (!FEncoder.IsCompressOpen()) {
                        kv::BitmapInfoHeader src = ToKv(fmt);
                        src.biHeight = h;
                        src.biCompression = 0;
                        src.biBitCount = 24;
                        src.biSizeImage = static_cast<uint32_t>(pic->Bits.size());
                        FEncoder.StartCompress(src, "l1");
                    }
                    int size = 0;
                    const uint8_t* enc = FEncoder.CompressFrame(pic->Bits.data(), static_cast<int>(pic->Bits.size()),
                                                                reencodedKey, size);
                    if (enc && size > 0) reencoded.assign(enc, enc + size);
                }
            }
            {
                // The detector samples the 24-bit picture under both locks; its callback only sets
                // FAlert, which is read once the locks are released.
                std::lock_guard<std::mutex> d(FDetectorLock);
                if (FDetector >= 0) {
                    if (const TDevPicture* pic = FLast.PictureInPlace()) {
                        const kv::BitmapInfoHeader kf = ToKv(pic->Header);
                        dn_OnSample(FDetector, pic->Bits.data(), &kf, stamp, this);
                    }
                }
            }
            // Only a watched device holds planes; ShowHeldPlanes draws them with the frame lock
            // released, then lets them go under it.
            if (watched) {
                view = FLast.View();
                held = FLast.Hold();
            }
        }
    }
    ShowHeldPlanes(held, view, fmt, Time, FFrameLock);
    // D: re-encoded copy and the detector's alarm, outside every lock.
    if (!reencoded.empty()) {
        if (Recording(0)) WriteFrame(0, reencoded.data(), static_cast<int>(reencoded.size()), stamp, reencodedKey);
        if (Recording(1)) WriteFrame(1, reencoded.data(), static_cast<int>(reencoded.size()), stamp, reencodedKey);
    }
    // The flag is taken and cleared at once, so one alarm start per flagged frame, raised with no
    // lock held.
    if (FAlert.exchange(false)) RaiseAlarm(this, true, TRIGGER_MOTION, TAlarmInfo{}, 0);
    FLastFrameTime = Time;
    // Any frame reaching here clears the video error bit, even one left undecoded.
    ClearDevError(ERRTYPE_VIDEO);
    return true;
}

// A block is decoded only when a selected view listens or a recording runs; one pass over the
// views first finds whether any is selected.
void TRemote_Dev_IPx::OnAudioBlock(int Index, const uint8_t* Data, int Len) {
    if (!Data || Len <= 0) return;
    bool selected = false;
    ForEachView([&](TDeviceView* v) { selected = selected || v->IsSelected(); });
    const bool listening = FListen && selected;
    const bool recording = Recording(0) || Recording(1);
    if (!listening && !recording) return;
    // Decoded into a buffer of this call, so the cells play it with the frame lock released.
    uint8_t decoded[kAudioBufBytes];
    const uint8_t* pcm = nullptr;
    int pcmLen = 0;
    WAVEFORMATEX fmt{};
    {
        std::lock_guard<std::recursive_mutex> g(FFrameLock);
        // A thread freed meanwhile by a stop or the thread's end drops the block.
        if (!GetThread()) return;
        // FAudioKind, set by RemakeAudio, picks the path: 0 passes the data as PCM, 1 decodes
        // through Decode, 2 expands ADPCM fourfold.
        if (FAudioKind == 0) {
            pcm = Data;
            pcmLen = Len;
        } else if (FAudioKind == 1) {
            int out = static_cast<int>(sizeof decoded);
            if (FAudioCodec.Decode(Data, Len, decoded, out) && out > 0) {
                pcm = decoded;
                pcmLen = out;
            }
        } else if (FAudioKind == 2) {
            // 4:1 expansion into a 4096-byte buffer: at most 1024 input bytes at once.
            const int n = std::min(Len, static_cast<int>(kAudioBufBytes / 4));
            if (FAudioCodec.ADPCMToPCM2(Data, n, decoded)) {
                pcm = decoded;
                pcmLen = 4 * n;
            }
        }
        if (!pcm || pcmLen <= 0) return;
        fmt = FPcmFormat;
        // Audio is recorded only while the device's listen switch is on too. A gap in block
        // indexes becomes silence: index 13 after 10 is a gap of 3, so two silent blocks; a gap
        // over 50, or the first block after a format change, adds none.
        if (recording && FListen) {
            int silence = 0;
            const int64_t gap = static_cast<int64_t>(Index) - FLastAudioIndex;
            // Lost blocks become silence, but never more than a couple of seconds of it.
            if (FLastAudioIndex >= 0 && gap > 1 && gap <= 50) silence = static_cast<int>(gap - 1);
            WriteAudio(pcm, pcmLen, silence);
            FLastAudioIndex = Index;
        }
    }
    // pcm may point into this call's stack buffer, which lives until the pass over the views ends.
    if (listening) {
        ForEachView([&](TDeviceView* v) {
            if (v->IsSelected()) v->PlayAudio(pcm, static_cast<size_t>(pcmLen), fmt);
        });
    }
}

// Called with the frame lock held. Derives the PCM format cells and recordings get, resets the
// codec state and drops the last picture. Kind 1 multiplies bits and byte rate by 16; kind 2
// multiplies bits by 4 and computes the rate: 4-bit mono at 8000 Hz gives 16 bits, 16000 bytes a
// second, block align 2.
void TRemote_Dev_IPx::RemakeAudio(const WAVEFORMATEX& Stream) {
    auto t = IPxThread();
    FAudioKind = t ? t->GetAudioKind() : 0;
    FPcmFormat = Stream;
    if (FAudioKind == 1) {
        FPcmFormat.wFormatTag = 1;
        FPcmFormat.wBitsPerSample = static_cast<uint16_t>(16 * Stream.wBitsPerSample);
        FPcmFormat.nAvgBytesPerSec = 16 * Stream.nAvgBytesPerSec;
        FPcmFormat.nBlockAlign = static_cast<uint16_t>(std::max(1, Stream.nChannels * FPcmFormat.wBitsPerSample / 8));
        FPcmFormat.cbSize = 0;
        FAudioCodec.DecodeInit();
    } else if (FAudioKind == 2) {
        FPcmFormat.wFormatTag = 1;
        FPcmFormat.wBitsPerSample = static_cast<uint16_t>(4 * Stream.wBitsPerSample);
        FPcmFormat.nAvgBytesPerSec = Stream.nSamplesPerSec * FPcmFormat.wBitsPerSample / 8;
        FPcmFormat.nBlockAlign = static_cast<uint16_t>(std::max(1, Stream.nChannels * FPcmFormat.wBitsPerSample / 8));
        FPcmFormat.cbSize = 0;
        FAudioCodec.CreateADPCMState();
    }
    FLast.Clear();
    FPictureTick = 0;
}

// Without a thread, reports the connection and answers false. A changed size, depth, or
// compression with the decoder open closes the codecs and restarts for the new format; any new
// format is then stored for the stream, the device, the detector and the views.
bool TRemote_Dev_IPx::OnFormat(TVideoThread_Base* Sender, const BITMAPINFOHEADER& Header, const WAVEFORMATEX& Audio) {
    (void)Sender;
    std::unique_lock<std::recursive_mutex> lk(FFrameLock);
    if (!GetThread()) {
        lk.unlock();
        FErrorBits = 0;
        OnConnected();
        return false;
    }
    // A repeat of the stored formats, compared byte for byte, keeps decoder and picture and only
    // resets the audio.
    if (IsConnected() && std::memcmp(&Header, &FStreamHeader, sizeof Header) == 0 &&
        std::memcmp(&Audio, &FStreamAudio, sizeof Audio) == 0) {
        RemakeAudio(Audio);
        lk.unlock();
        FErrorBits = 0;
        OnConnected();
        return true;
    }
    if (IsConnected() && (Header.biWidth != FStreamHeader.biWidth || Header.biHeight != FStreamHeader.biHeight ||
                          Header.biBitCount != FStreamHeader.biBitCount ||
                          (Header.biCompression != FStreamHeader.biCompression && FDecoder.IsDecompressOpen()))) {
        FDecoder.StopDecompress();
        FEncoder.StopCompress();
        RestartForNewFormat(false);
    }
    // -1 marks no block seen, so the first audio block of the new format adds no silence.
    FLastAudioIndex = -1;
    FStreamHeader = Header;
    FStreamAudio = Audio;
    RemakeAudio(Audio);
    {
        // The formats are the device's (read under its lock); the frame lock keeps this stream's.
        std::lock_guard<std::recursive_mutex> d(FLock);
        FAudioFormat = FPcmFormat;
    }
    // The device's video format describes the decoded picture: 24-bit RGB at the stream's width,
    // sized for that width and height.
    BITMAPINFOHEADER v = Header;
    v.biWidth = std::abs(v.biWidth);
    v.biCompression = 0;
    v.biBitCount = 24;
    const int h = v.biHeight < 0 ? -v.biHeight : v.biHeight;
    v.biSizeImage = static_cast<uint32_t>(kv::DibImageSize(v.biWidth, h));
    {
        std::lock_guard<std::recursive_mutex> d(FLock);
        FVideoFormat = v;
    }
    {
        // The detector is told the format with a positive height, as RGB24.
        std::lock_guard<std::mutex> d(FDetectorLock);
        if (FDetector >= 0) {
            kv::BitmapInfoHeader k = ToKv(v);
            k.biHeight = h;
            dn_OnConnected(FDetector, &k, DN_MEDIASUBTYPE_RGB24);
        }
    }
    // Status and formats are copied before the frame lock goes; video keeps the stream's height
    // sign for the views, while the stored format and the last picture's get the positive height.
    const std::string status = GetStatusText();
    const BITMAPINFOHEADER video = FVideoFormat;
    const WAVEFORMATEX pcm = FPcmFormat;
    BITMAPINFOHEADER stored;
    {
        std::lock_guard<std::recursive_mutex> d(FLock);
        FVideoFormat.biHeight = h;
        stored = FVideoFormat;
    }
    FLast.SetFormat(stored, true);
    lk.unlock();
    // The views learn the new status and formats with no lock of the device held.
    ForEachView([&](TDeviceView* view) {
        view->SetStatusText(status);
        view->VideoFormatChanged(video, pcm);
    });
    UpdateDetectState();
    FErrorBits = 0;
    OnConnected();
    return true;
}

// On the stream thread's end: frees it, marks the device idle and not started, drops picture and
// codecs under the frame lock, then reports the disconnect and the status.
void TRemote_Dev_IPx::OnThreadEnd() {
    FreeThread();
    FConnState = CONNSTATE_IDLE;
    {
        std::lock_guard<std::recursive_mutex> g(FFrameLock);
        FreeBuffers();
        FDecoder.StopDecompress();
        FEncoder.StopCompress();
    }
    FStarted = false;
    OnDisconnected();
    DoStatus();
}

// ---------------------------------------------------------------------------------------------
// Recording

bool TRemote_Dev_IPx::StartRec(int Which) {
    // Which is 0 or 1; the second uses the alarm record manager.
    if (Which != 0 && Which != 1) return false;
    TRecMgrIntf* mgr = GetRecMgr(Which == 1);
    const std::string name = mgr ? mgr->GetFileName() : std::string();
    // The stream is asked for before the checks, whatever their outcome.
    RequireStream();
    if (name.empty() || !IsConnected() || FErrorBits.load() != 0 || !GetThread()) return false;
    BITMAPINFOHEADER hdr;
    WAVEFORMATEX stream, pcm;
    {
        std::lock_guard<std::recursive_mutex> g(FFrameLock);
        hdr = FStreamHeader;
        stream = FStreamAudio;
        pcm = FPcmFormat;
    }
    // The handler is XviD unless MJPEG frames are recorded as they arrive; only in that case is
    // the file marked turned, and only when FTurnImage is set.
    const bool mjpeg = GetVideoCodec() == 2;
    kv::AviWriter::VideoParams vp;
    vp.width = std::abs(hdr.biWidth);
    vp.height = std::abs(hdr.biHeight);
    vp.handler = (!mjpeg || FRecXVid) ? kXVID : kMJPG;
    // The blocks written are PCM: the file says so, with its true byte rate.
    const kv::AviWriter::AudioParams ap = kv::AviWriter::AudioParams::Of(pcm);
    // Without the stream's picture size there is no file to make yet: asked again at the next tick.
    if (!kv::ValidPictureSize(vp.width, vp.height)) return false;
    // Name and report flags are reset under the writer lock that TellRecorders and StopRec take.
    // An open error leaves FRecOn off so no frame is written, yet the base StartRec still runs and
    // true is answered.
    Writer& w = FWriters[Which];
    {
        std::lock_guard<std::mutex> g(w.Lock);
        w.Name = name;
        w.ToldOpened = w.ToldFailed = false;
        // A file the disk refuses (a full disk) is a start that failed: the recorder hears of it
        // at the next tick, as of a refused write, and holds its next try back.
        w.OpenError = w.Avi.Open(name, vp, stream.wBitsPerSample != 0 ? &ap : nullptr, UnixNow(), FName,
                                 FTurnImage && mjpeg && !FRecXVid);
        if (w.OpenError == 0) FRecOn[Which] = true;
    }
    TRemote_Dev_Base::StartRec(Which);
    return true;
}

// Any Which other than 0 or 1 does nothing and answers true. Otherwise the flag goes off, and an
// open file is closed, then deleted when it holds no video sample.
bool TRemote_Dev_IPx::StopRec(int Which) {
    if (Which != 0 && Which != 1) return true;
    bool was = false;
    {
        Writer& w = FWriters[Which];
        std::lock_guard<std::mutex> g(w.Lock);
        FRecOn[Which] = false;
        if (w.Avi.IsOpen()) {
            w.Avi.Close();   // complete on disk before the record of the file is written
            // Headers without a picture (the disk refused the first one) are no recording: no
            // player shows them, and the file gets no record.
            if (w.Avi.VideoSamples() == 0) ::unlink(w.Name.c_str());
            was = true;
        }
        w.Name.clear();
        w.OpenError = 0;
    }
    // Only a file that was open lets the stream go, so it may slow or stop when nothing else needs
    // it.
    if (was) ReleaseStream();
    TRemote_Dev_Base::StopRec(Which);
    return true;
}

// Writer outcomes are reported before the stream device's own tick.
void TRemote_Dev_IPx::Tick(int IntervalMs) {
    TellRecorders();
    TRemote_Dev_Stream::Tick(IntervalMs);
}

void TRemote_Dev_IPx::TellRecorders() {
    // Each word once per file, the picture's before the failure's: the recorder logs a resume when
    // a file holds its first picture and a failure once while failures last, and ends the file on
    // a failure (the stop comes back here, on this thread, never on the frame or writer thread).
    for (int which = 0; which < 2; ++which) {
        // Flags are read and set under the writer lock, and the manager is called after it is
        // released: a failure makes the manager stop the file through StopRec, which takes the
        // same lock.
        Writer& w = FWriters[which];
        std::string name;
        bool opened = false;
        int failed = 0;
        {
            std::lock_guard<std::mutex> g(w.Lock);
            if (w.Name.empty()) continue;
            name = w.Name;
            if (!w.ToldOpened && w.Avi.IsOpen() && w.Avi.VideoSamples() > 0) opened = w.ToldOpened = true;
            // An open error is reported in place of any write failure; a file reported failed is
            // not reported again until StartRec resets the flag.
            const int error = w.OpenError != 0 ? w.OpenError : w.Avi.Failed();
            if (error != 0 && !w.ToldFailed) {
                w.ToldFailed = true;
                failed = error;
            }
        }
        TRecMgrIntf* mgr = GetRecMgr(which == 1);
        if (!mgr) continue;
        if (opened) mgr->WriterOpened(name);
        if (failed) mgr->WriterFailed(name, failed);
    }
}

// ---------------------------------------------------------------------------------------------
// Daily actions

bool TRemote_Dev_IPx::RunAct(int Kind, const std::string& Param) {
    // The stream thread knows the camera's protocol and address; without one there is no camera
    // to tell.
    auto t = GetThread();
    // True means the action went to the stream thread, not that the camera carried it out.
    if (!t) return false;
    t->SendCameraAction(Kind, Param);
    return true;
}
