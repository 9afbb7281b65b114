#include "dquendal.h"

#include "codec/ima_adpcm.h"
#include "sps_parse.h"
#include "yuv_convert.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

uint64_t NowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int Align16(int v) { return (v + 15) & ~15; }

// Copies a host text into a fixed field, cut to fit with its terminating zero.
void CopyField(char (&field)[64], const std::string& text)
{
    const size_t n = text.size() < sizeof(field) - 1 ? text.size() : sizeof(field) - 1;
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

BITMAPINFOHEADER PictureHeader(int width, int height)
{
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = 0;
    h.biSizeImage = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3;
    return h;
}

bool TableA(int code, int& w, int& h)
{
    static const int sizes[5][2] = {{640, 368}, {320, 180}, {1280, 720}, {1280, 960}, {1920, 1080}};
    if (code < 0 || code > 4) return false;
    w = sizes[code][0];
    h = sizes[code][1];
    return true;
}

void TableB(int code, int& w, int& h)
{
    static const int sizes[7][2] = {{640, 480}, {320, 240}, {160, 120}, {1280, 720},
                                    {640, 360}, {1280, 960}, {1280, 720}};
    if (code < 0 || code > 6) {
        w = 320;
        h = 240;
        return;
    }
    w = sizes[code][0];
    h = sizes[code][1];
}

}  // namespace

CDQuendal::CDQuendal()
{
    std::memset(pcm_, 0, sizeof(pcm_));
}

CDQuendal::~CDQuendal()
{
    // Whatever the host left open goes in the teardown order: session first (it waits for the
    // library's procedures), then recorders and decoders.
    CloseSession();
    std::lock_guard<std::recursive_mutex> g(lock_);
    {
        std::lock_guard<std::mutex> r(recLock_);
        for (auto& rec : recorders_) rec.Close();
    }
    FreeDecoders();
}

template <class P> void CDQuendal::SetReg(Reg<P>& reg, P proc, void* user)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::lock_guard<std::mutex> c(cbLock_);
    reg.proc = proc;
    reg.user = user;
}

template <class P> CDQuendal::Reg<P> CDQuendal::GetReg(const Reg<P>& reg)
{
    std::lock_guard<std::mutex> c(cbLock_);
    return reg;
}

void CDQuendal::SetOnStatus(TDevStatusProc Proc, void* User) { SetReg(onStatus_, Proc, User); }
void CDQuendal::SetOnConnected(TDevConnectedProc Proc, void* User) { SetReg(onConnected_, Proc, User); }
void CDQuendal::SetOnVSample(TDevDataProc Proc, void* User) { SetReg(onVSample_, Proc, User); }
void CDQuendal::SetOnYUVSample(TDevYUVSampleProc Proc, void* User) { SetReg(onYUVSample_, Proc, User); }

void* CDQuendal::RetainPlanes()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    if ((!delivering_ && !deliveringJpeg_) || deliveringThread_ != std::this_thread::get_id()) return nullptr;
    // The picture moves into the reference: it can be kept once.
    void* ref = deliveringJpeg_ ? CVideoDecoder::RetainJpeg(*deliveringJpeg_) : CVideoDecoder::RetainPicture(*delivering_);
    delivering_ = nullptr;
    deliveringJpeg_ = nullptr;
    return ref;
}
void CDQuendal::SetOnASample(TDevDataProc Proc, void* User) { SetReg(onASample_, Proc, User); }
void CDQuendal::SetOnUnVSample(TDevDataProc Proc, void* User) { SetReg(onUnVSample_, Proc, User); }
void CDQuendal::SetOnUnASample(TDevDataProc Proc, void* User) { SetReg(onUnASample_, Proc, User); }
void CDQuendal::SetOnAlarm(TDevAlarmProc Proc, void* User) { SetReg(onAlarm_, Proc, User); }

void CDQuendal::SetOnGetSetParam(TDevGetParamProc GetProc, void* GetUser, TDevSetParamProc SetProc, void* SetUser)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::lock_guard<std::mutex> c(cbLock_);
    onGetParam_ = {GetProc, GetUser};
    onSetParam_ = {SetProc, SetUser};
}

void CDQuendal::PutAuth(const char* User, const char* Password)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    user_ = User ? User : "";
    password_ = Password ? Password : "";
}

void CDQuendal::PutIP(const char* ID, const char* Address, int Port)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    id_ = ID ? ID : "";
    address_ = Address ? Address : "";
    port_ = Port & 0xFFFF;
}

void CDQuendal::PutDevName(const char* Name)
{
    std::lock_guard<std::mutex> g(recLock_);
    devName_ = Name ? Name : "";
}

std::shared_ptr<CP2PSession> CDQuendal::Session()
{
    std::lock_guard<std::mutex> g(sessionLock_);
    return session_;
}

void CDQuendal::FreeDecoders()
{
    decoderA_.reset();
    decoderB_.reset();
    jpeg_.reset();
    jpegPlanes_.reset();
    ++decoderGeneration_;
}

void CDQuendal::CloseSession()
{
    std::shared_ptr<CP2PSession> s;
    {
        // Detached under the connection lock, so no frame is half-way through with it ...
        std::lock_guard<std::recursive_mutex> g(lock_);
        {
            std::lock_guard<std::mutex> l(sessionLock_);
            s = std::move(session_);
        }
        if (s) s->StopVideo();
    }
    // ... and closed outside it: closing waits for the library's procedures, which take it.
    if (s) s->Close();
}

int CDQuendal::Connect(int Stream)
{
    CloseSession();   // a session still open would keep calling into this object
    TConnectRecord rec{};
    std::string connectId;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        CopyField(rec.User, user_);
        CopyField(rec.Password, password_);
        CopyField(rec.Address, address_);
        rec.Port = port_;
        CopyField(rec.ID, id_);
        rec.Flags = 29;
        // A cut ID could name another camera: one that does not fit goes out empty, which the
        // library reports as a malformed ID.
        connectId = id_.size() < sizeof(rec.ID) ? id_ : std::string();
    }
    stream_.store(Stream);
    auto s = CP2PSession::Create(rec, connectId, this);
    std::memset(&rec, 0, sizeof(rec));
    std::lock_guard<std::mutex> l(sessionLock_);
    session_ = std::move(s);
    return 0;
}

int CDQuendal::DisConnect()
{
    CloseSession();
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        FreeDecoders();
    }
    netConnected_.store(false);
    return 0;
}

int CDQuendal::Start()
{
    lastFrameNo_.store(0);
    if (auto s = Session()) s->StartVideo(stream_.load());
    return 0;
}

int CDQuendal::Stop()
{
    decode_.store(false);
    if (auto s = Session()) s->StopVideo();
    formatKnown_.store(false);
    // The host asks again before it records on this object; a stale request would reopen (and
    // truncate) the file just closed. The files drain with no lock held, as a stop of one does.
    StopRec(0);
    StopRec(1);
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        FreeDecoders();
        picture_.reset();
        pictureBytes_ = 0;
    }
    audioOn_.store(false);
    return 0;
}

int CDQuendal::StartRec(int Slot, const char* FileName, uint8_t TurnImage)
{
    if (Slot != 0 && Slot != 1) return -1;
    std::lock_guard<std::mutex> g(recLock_);
    CAviRecorder& r = recorders_[Slot];
    r.RequestedName = FileName ? FileName : "";
    r.AskedToRecord = true;
    r.TurnFlag = (TurnImage == 0);
    r.OpenFailReported = false;
    r.Failed = 0;
    r.OpenAnnounced = false;
    return 1;
}

int CDQuendal::StopRec(int Slot)
{
    if (Slot != 0 && Slot != 1) return -1;
    CAviRecorder& r = recorders_[Slot];
    {
        std::lock_guard<std::mutex> g(recLock_);
        r.AskedToRecord = false;
        r.AskedToStop = true;
    }
    // Closed before returning, so the host's record of the file sees it complete. No lock is held
    // while the file drains to the disk: frames go on arriving and decoding, and skip this recorder.
    r.Close();
    std::lock_guard<std::mutex> g(recLock_);
    r.AskedToStop = false;   // a dev_StartRec made meanwhile opens its file at the next frame
    return 1;
}

void CDQuendal::PTZ(int Cmd, int Param)
{
    if (auto s = Session()) s->PTZ(Cmd, Param, lastPtz_);
}

void CDQuendal::StartAudio()
{
    auto s = Session();
    if (!s || audioOn_.load()) return;
    s->StartAudio();
    audioOn_.store(true);
}

void CDQuendal::StopAudio()
{
    auto s = Session();
    if (!s || !audioOn_.load()) return;
    s->StopAudio();
    audioOn_.store(false);
}

void CDQuendal::TalkOpen()
{
    if (auto s = Session()) s->TalkOpen();
}

void CDQuendal::TalkClose()
{
    if (auto s = Session()) s->TalkClose();
}

void CDQuendal::SetTalkData(const uint8_t* Pcm, int Len)
{
    auto s = Session();
    if (!s || !Pcm || Len < 4) return;
    // The library takes at most 4096 bytes per block: longer input goes in pieces.
    constexpr int kMaxPcm = 4096 * 4;
    uint8_t adpcm[4096];
    for (int off = 0; off + 4 <= Len; off += kMaxPcm) {
        const int n = (Len - off) < kMaxPcm ? (Len - off) : kMaxPcm;
        int16_t samples[kMaxPcm / 2];
        std::memcpy(samples, Pcm + off, static_cast<size_t>(n / 2) * 2);
        AdpcmEncode(samples, n, adpcm);
        s->TalkData(adpcm, kv::AdpcmEncodedBytes(n));
    }
}

int CDQuendal::GetParam(int Code)
{
    auto s = Session();
    if (!s) return -1;
    s->GetParam(Code);
    return 0;
}

int CDQuendal::SetParam(int Code, const uint8_t* Data, int Len)
{
    auto s = Session();
    if (!s) return -1;
    s->SetParam(Code, Data, Len);
    return 0;
}

int CDQuendal::SDSearch(const TSDFileQuery& Query, TDevSDFileListProc Proc, void* User)
{
    auto s = Session();
    if (!s) return 0;
    s->SDSearch(Query, Proc, User);
    return 1;
}

int CDQuendal::SDStart(const char* Name, TDevDataProc Proc, void* User)
{
    auto s = Session();
    if (!s) return 0;
    return s->SDStart(Name, Proc, User) ? 1 : 0;
}

int CDQuendal::SDStop()
{
    auto s = Session();
    if (!s) return 0;
    s->SDStop();
    return 1;
}

int CDQuendal::SDSetPos(int Pos)
{
    auto s = Session();
    if (!s) return 0;
    s->SDSetPos(Pos);
    return 1;
}

void CDQuendal::Status(const char* Key)
{
    auto r = GetReg(onStatus_);
    if (r.proc) r.proc(Key, r.user);
}

void CDQuendal::Alarm(int Type, const void* Info)
{
    auto r = GetReg(onAlarm_);
    if (r.proc) r.proc(Type, Info, r.user);
}

void CDQuendal::OnSessionStatus(int Code, const uint8_t* Data, int Len)
{
    switch (Code) {
    case 1: netConnected_.store(false); Status("IDS_ERR_ACCESSAUTH"); break;
    case 2: Status("IDS_ERR_EXTUSER"); break;
    case 5: netConnected_.store(false); Status("IDS_ERR_ILLEGALDEV"); break;
    case 6: relay_.store(true); break;
    case 8: netConnected_.store(false); Status("IDS_OFFLINE"); break;
    case 32: Alarm(DEV_ALARM_MOTION, nullptr); break;
    case 33: Alarm(DEV_ALARM_INPUT, nullptr); break;
    case 36:
        if (Data && Len == 96) Alarm(DEV_ALARM_SENSOR, Data);
        break;
    case 100: netConnected_.store(true); break;
    case 101: netConnected_.store(false); Status("IDS_ERR_CONNECT_DEV"); break;
    default: break;
    }
}

void CDQuendal::OnSessionParamData(int Code, const uint8_t* Data, int Len)
{
    auto r = GetReg(onGetParam_);
    if (r.proc) r.proc(Code, Data, Len, r.user);
}

void CDQuendal::OnSessionParamResult(int Code, int Result)
{
    auto r = GetReg(onSetParam_);
    if (r.proc) r.proc(Code, Result, r.user);
}

void CDQuendal::AudioPacket(const uint8_t* Payload, int Len)
{
    if (!formatKnown_.load() || Len <= 0 || Len >= 2048) return;
    const auto audio = GetReg(onASample_);
    std::unique_lock<std::mutex> rec(recLock_);   // a recording closed meanwhile gets no more
    bool toRecorder[2];
    for (int i = 0; i < 2; ++i) toRecorder[i] = recorders_[i].AskedToRecord.load() && recorders_[i].IsOpen();
    if (!audio.proc && !toRecorder[0] && !toRecorder[1]) return;
    AdpcmDecode(Payload, Len, pcm_, 0, 0);
    const int bytes = Len * 4;
    for (int i = 0; i < 2; ++i)
        if (toRecorder[i]) recorders_[i].WriteAudio(reinterpret_cast<const uint8_t*>(pcm_), bytes);
    rec.unlock();
    if (audio.proc) audio.proc(reinterpret_cast<const uint8_t*>(pcm_), bytes, audio.user);
}

bool CDQuendal::PictureSize(const TDevFrameHead& Head, const uint8_t* Payload, int Len, int& Width, int& Height)
{
    const int type = Head.frameType;
    const int marker = Head.codecMarker;
    bool known = false;
    if (marker == DEV_MARKER_H264_A && (type == DEV_FRAME_H264_P || type == DEV_FRAME_H264_I)) {
        known = TableA(Head.sizeCode, Width, Height);
    } else if (type == DEV_FRAME_MJPEG || marker == DEV_MARKER_TABLEB) {
        TableB(Head.sizeCode, Width, Height);
        known = true;
    }
    if (!known) known = Len > 4 && ParseSPS(Payload + 4, Len - 4, &Width, &Height);
    if (!known) {
        if (!formatKnown_.load()) return false;
        Width = format_.biWidth;
        Height = format_.biHeight;
        return true;
    }
    if (Width == announcedW_ && Height == announcedH_) {
        Width = decodedW_;
        Height = decodedH_;
    }
    return true;
}

void CDQuendal::NewFormat(int Width, int Height, bool FreeDecoderInstances)
{
    audioFormat_ = WAVEFORMATEX{1, 1, 8000, 16000, 2, 16, 0};
    format_ = PictureHeader(Width, Height);
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (FreeDecoderInstances) FreeDecoders();
        picture_.reset();
        pictureBytes_ = 0;
    }
    const BITMAPINFOHEADER format = format_;
    const WAVEFORMATEX audio = audioFormat_;
    const auto connected = GetReg(onConnected_);
    if (connected.proc) connected.proc(&format, &audio, connected.user);
    if (relay_.load()) Alarm(DEV_ALARM_RELAY, nullptr);
    frameRate_.store(0);
    dataRate_.store(0);
    statFrames_ = 0;
    statBytes_ = 0;
    statStartMs_ = NowMs();
    Status("IDS_RECEIVING");
    formatKnown_.store(true);
}

void CDQuendal::RecordVideo(const TDevFrameHead& Head, const uint8_t* Payload, int Len)
{
    const bool mjpeg = Head.frameType == DEV_FRAME_MJPEG;
    const bool key = Head.frameType != DEV_FRAME_H264_P;
    std::lock_guard<std::mutex> g(recLock_);
    for (int slot = 0; slot < 2; ++slot) {
        CAviRecorder& r = recorders_[slot];
        // A stop in progress closes its file itself (dev_StopRec), off this thread. A failed
        // request waits for the host to ask again: it decides when a full disk is tried anew.
        if (!r.AskedToRecord.load() || r.AskedToStop.load() || r.Failed) continue;
        if (!r.IsOpen()) {
            // The file opens with its first picture, a key frame: sound is written only while it
            // is open, so both streams start together.
            if (!key) continue;
            BITMAPINFOHEADER fmt = format_;
            const uint32_t fourcc = mjpeg ? kv::FourCC("MJPG") : kv::FourCC("h264");
            fmt.biCompression = fourcc;
            // "Mirror" means the opposite thing for the two stream kinds.
            const bool turnText = mjpeg ? r.TurnFlag : !r.TurnFlag;
            bool print = !r.OpenFailReported;
            const int rc = r.Open(r.RequestedName, fmt, fourcc, audioFormat_, devName_, turnText,
                                  static_cast<int64_t>(std::time(nullptr)), print);
            if (rc != 0) {
                r.OpenFailReported = true;
                r.Failed = rc;
                QueueRecordNotice(slot, rc, r.RequestedName);
                continue;
            }
        }
        r.WriteVideo(Payload, Len, NowMs(), key);
        // Told once the file holds its first picture, as the host takes it for recording that
        // works again: a file the disk took the header of but refuses every picture of never is.
        if (!r.OpenAnnounced && r.PicturesWritten() > 0) {
            r.OpenAnnounced = true;
            QueueRecordNotice(slot, 0, r.RequestedName);
        }
        if (const int failed = r.WriteFailure()) {
            r.Failed = failed;
            QueueRecordNotice(slot, failed, r.RequestedName);
        }
    }
}

void CDQuendal::QueueRecordNotice(int Slot, int Error, const std::string& FileName)
{
    if (noticeCount_ >= kMaxNotices) return;
    TNotice& n = notices_[noticeCount_++];
    n.slot = Slot;
    n.error = Error;
    n.name = FileName;
}

void CDQuendal::SendRecordNotices()
{
    for (int i = 0; i < noticeCount_; ++i) {
        const TDevRecordNotice notice{notices_[i].slot, notices_[i].error, notices_[i].name.c_str()};
        Alarm(DEV_ALARM_RECORD, &notice);
    }
    noticeCount_ = 0;
}

kv::YuvView CDQuendal::FitPlanes(const kv::YuvView& p, int Width, int Height)
{
    const int cw = (Width + 1) / 2, ch = (Height + 1) / 2;
    const int pcw = (p.width + 1) / 2, pch = (p.height + 1) / 2;
    const size_t luma = static_cast<size_t>(Width) * Height, chroma = static_cast<size_t>(cw) * ch;
    fitCopy_.assign(luma + 2 * chroma, 0);
    std::memset(fitCopy_.data() + luma, 128, 2 * chroma);
    uint8_t* y = fitCopy_.data();
    uint8_t* u = y + luma;
    uint8_t* v = u + chroma;
    for (int r = 0; r < p.height; ++r)
        std::memcpy(y + static_cast<size_t>(r) * Width, p.y + static_cast<size_t>(r) * p.yStride, p.width);
    for (int r = 0; r < pch; ++r) {
        std::memcpy(u + static_cast<size_t>(r) * cw, p.u + static_cast<size_t>(r) * p.uvStride, pcw);
        std::memcpy(v + static_cast<size_t>(r) * cw, p.v + static_cast<size_t>(r) * p.uvStride, pcw);
    }
    return kv::YuvView::Of(y, Width, u, v, cw, Width, Height);
}

void CDQuendal::Deliver(const kv::YuvView& p, int Width, int Height, bool Jpeg, kv::JpegPlanesDecoder* KeepFrom)
{
    const uint64_t generation = decoderGeneration_;
    if (onYUVSample_.proc) {
        const int cw = (Width + 1) / 2, ch = (Height + 1) / 2;
        if (p.yStride == Width && p.uvStride == cw) {
            // The decoder's picture itself: the host may keep it instead of copying it.
            delivering_ = p.frame ? &p : nullptr;
            deliveringJpeg_ = KeepFrom;
            deliveringThread_ = std::this_thread::get_id();
            onYUVSample_.proc(p.y, Width, p.u, p.v, cw, onYUVSample_.user);
            delivering_ = nullptr;
            deliveringJpeg_ = nullptr;
        } else {
            // Hosts read the planes as rows of the picture's width: padded rows are packed first.
            const size_t luma = static_cast<size_t>(Width) * Height, chroma = static_cast<size_t>(cw) * ch;
            if (planeCopy_.size() != luma + 2 * chroma) planeCopy_.resize(luma + 2 * chroma);
            uint8_t* y = planeCopy_.data();
            uint8_t* u = y + luma;
            uint8_t* v = u + chroma;
            for (int r = 0; r < Height; ++r)
                std::memcpy(y + static_cast<size_t>(r) * Width, p.y + static_cast<size_t>(r) * p.yStride, Width);
            for (int r = 0; r < ch; ++r) {
                std::memcpy(u + static_cast<size_t>(r) * cw, p.u + static_cast<size_t>(r) * p.uvStride, cw);
                std::memcpy(v + static_cast<size_t>(r) * cw, p.v + static_cast<size_t>(r) * p.uvStride, cw);
            }
            onYUVSample_.proc(y, Width, u, v, cw, onYUVSample_.user);
        }
    }
    // The host may have stopped this connection from inside that call: the planes are gone then.
    if (generation != decoderGeneration_ || !decode_.load() || Jpeg) return;
    if (!onVSample_.proc || !picture_) return;
    const size_t bytes = static_cast<size_t>(Width) * Height * 3;
    if (bytes > pictureBytes_) return;
    YUV420ToRGB24Strided(p.y, p.yStride, p.v, p.u, p.uvStride, picture_.get(), Width, Height);
    onVSample_.proc(picture_.get(), static_cast<int>(bytes), onVSample_.user);
}

void CDQuendal::OnFrame(const uint8_t* Data, int Len)
{
    if (!Data || Len <= 0) return;
    statBytes_ += static_cast<uint64_t>(Len);
    TDevFrameHead head;
    if (Len < static_cast<int>(sizeof(head))) return;
    std::memcpy(&head, Data, sizeof(head));
    const uint32_t payloadLen = head.payloadLen;
    if (payloadLen > static_cast<uint32_t>(Len) - sizeof(head)) return;
    const uint8_t* payload = Data + sizeof(head);
    const int plen = static_cast<int>(payloadLen);
    const int type = head.frameType;

    if (type != DEV_FRAME_H264_P && type != DEV_FRAME_H264_I && type != DEV_FRAME_MJPEG) {
        if (type == DEV_FRAME_ADPCM) AudioPacket(payload, plen);
        return;
    }

    const uint32_t frameNo = head.frameNo;
    const uint32_t kept = lastFrameNo_.load();
    if (kept != 0 && type == DEV_FRAME_H264_P && frameNo - kept > 1) return;   // a hole: wait for a key frame
    lastFrameNo_.store(frameNo);

    if (!formatKnown_.load()) announcedW_ = announcedH_ = decodedW_ = decodedH_ = 0;
    int width = 0, height = 0;
    if (!PictureSize(head, payload, plen, width, height)) return;
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192) return;
    const BITMAPINFOHEADER header = PictureHeader(width, height);
    if (!formatKnown_.load() || std::memcmp(&header, &format_, sizeof(header)) != 0) NewFormat(width, height, true);

    int changeW = 0, changeH = 0;
    uint64_t generation = 0;
    CVideoDecoder* changed = nullptr;
    kv::YuvView planes;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (onUnVSample_.proc) onUnVSample_.proc(payload, plen, onUnVSample_.user);
        RecordVideo(head, payload, plen);

        if (decode_.load()) {
            if (!picture_) {
                pictureBytes_ = static_cast<size_t>(Align16(width)) * Align16(height) * 3;
                picture_ = kv::AllocAligned(pictureBytes_);
                if (!picture_) pictureBytes_ = 0;
            }
            if (picture_) {
                if (type == DEV_FRAME_MJPEG) {
                    // A JPEG larger than the announced picture is skipped; a smaller one goes to the
                    // top-left corner. Planes for the plane callback (no colour conversion), the
                    // 24-bit picture from the JPEG itself for the picture callback.
                    const uint64_t before = decoderGeneration_;
                    if (onYUVSample_.proc) {
                        if (!jpegPlanes_) jpegPlanes_ = std::make_unique<kv::JpegPlanesDecoder>();
                        kv::YuvView v;
                        // The camera's own size field comes first: a picture larger than the
                        // announced one is never decoded.
                        kv::BitmapInfoHeader jf{};
                        if (ReadJpegFormat(payload, plen, jf) && jf.biWidth <= width && std::abs(jf.biHeight) <= height &&
                            jpegPlanes_->Decode(payload, static_cast<size_t>(plen), v) && v.width <= width &&
                            v.height <= height) {
                            if (v.width == width && v.height == height)
                                Deliver(v, width, height, true, jpegPlanes_.get());
                            else
                                Deliver(FitPlanes(v, width, height), width, height, true);
                        }
                    }
                    if (before == decoderGeneration_ && decode_.load() && onVSample_.proc) {
                        if (!jpeg_) jpeg_ = std::make_unique<CJpegDec>();
                        if (jpeg_->Decode(payload, plen, picture_.get(), width, height, true))
                            onVSample_.proc(picture_.get(), static_cast<int>(header.biSizeImage), onVSample_.user);
                    }
                } else {
                    CVideoDecoder* dec = nullptr;
                    if (head.codecMarker == DEV_MARKER_H264_A) {
                        if (!decoderA_) {
                            decoderA_ = std::make_unique<CVideoDecoder>();
                            decoderA_->Init(width, height);
                        }
                        dec = decoderA_.get();
                    } else {
                        if (!decoderB_) {
                            decoderB_ = std::make_unique<CVideoDecoder2>();
                            decoderB_->Init(width, height);
                        }
                        dec = decoderB_.get();
                    }
                    if (dec->Ready() && dec->Decode(payload, plen, planes, width, height)) {
                        if (planes.width == width && planes.height == height) {
                            Deliver(planes, width, height);
                        } else if (planes.width <= width && planes.height <= height && Align16(planes.width) >= width &&
                                   Align16(planes.height) >= height) {
                            // A size from the coded macroblocks (an SPS says 1088 for a 1080-line
                            // picture): the picture keeps the format it was announced in, black
                            // below and to the right, rather than a second format notice.
                            Deliver(FitPlanes(planes, width, height), width, height);
                        } else if (planes.width <= 4096 && planes.height <= 4096) {
                            // The stream is not the size its header announces: a new format.
                            changeW = planes.width;
                            changeH = planes.height;
                            changed = dec;
                            generation = decoderGeneration_;
                        }
                    }
                }
            }
        }

        ++statFrames_;
        const uint64_t now = NowMs();
        const uint64_t elapsed = now - statStartMs_;
        if (elapsed > 3000) {
            frameRate_.store(static_cast<double>(statFrames_) * 1000.0 / static_cast<double>(elapsed));
            dataRate_.store(static_cast<double>(statBytes_) / static_cast<double>(elapsed));
            statStartMs_ = now;
            statFrames_ = 0;
            statBytes_ = 0;
        }
    }
    // Told with no lock held: the host may stop the recording in answer.
    if (noticeCount_ > 0) SendRecordNotices();

    if (changed) {
        announcedW_ = width;
        announcedH_ = height;
        decodedW_ = changeW;
        decodedH_ = changeH;
        NewFormat(changeW, changeH, false);   // the decoder keeps its references
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (generation != decoderGeneration_ || !decode_.load()) return;
        if (!picture_) {
            pictureBytes_ = static_cast<size_t>(Align16(changeW)) * Align16(changeH) * 3;
            picture_ = kv::AllocAligned(pictureBytes_);
            if (!picture_) pictureBytes_ = 0;
        }
        Deliver(planes, changeW, changeH);
    }
}
