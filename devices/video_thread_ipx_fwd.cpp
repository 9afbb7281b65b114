// The dispatcher's operations that go on to its inner thread (talk, sound, snapshot, recording,
// stream switch, reboot), the events every inner thread hands on to the device, and the recording
// of the picture families (608, MO_P, 906, MJPEG over HTTP), whose threads keep none: the device
// asks its thread to record, so the dispatcher writes the pictures and sound that pass through it.
#include <cmath>
#include <cstdlib>

#include <unistd.h>

#include "codec/dib.h"
#include "devices/video_thread_hisi.h"
#include "devices/video_thread_ipx.h"

namespace {
constexpr uint32_t kMJPG = kv::FourCC("MJPG");
constexpr uint32_t kXVID = kv::FourCC("XVID");
}  // namespace

std::shared_ptr<TVideoThread_Base> TVideoThread_IPx::Inner() {
    std::lock_guard<std::mutex> g(FIPxLock);
    if (auto t = Active()) return t;
    return FProto;
}

bool TVideoThread_IPx::TalkOpen() {
    return Forward(false, [](TVideoThread_Base& t) { return t.TalkOpen(); });
}

void TVideoThread_IPx::TalkClose() {
    Forward([](TVideoThread_Base& t) { t.TalkClose(); });
}

bool TVideoThread_IPx::StartAudio() {
    return Forward(false, [](TVideoThread_Base& t) { return t.StartAudio(); });
}

void TVideoThread_IPx::StopAudio() {
    Forward([](TVideoThread_Base& t) { t.StopAudio(); });
}

bool TVideoThread_IPx::IsTalking() {
    return Forward(false, [](TVideoThread_Base& t) { return t.IsTalking(); });
}

void TVideoThread_IPx::SendTalkData(const uint8_t* Data, int Len) {
    Forward([&](TVideoThread_Base& t) { t.SendTalkData(Data, Len); });
}

std::shared_ptr<TDevPicture> TVideoThread_IPx::Snapshot() {
    return Forward(std::shared_ptr<TDevPicture>(), [](TVideoThread_Base& t) { return t.Snapshot(); });
}

void TVideoThread_IPx::SwitchStream(int Index) {
    // Only the plug-in stream has a second stream to switch to.
    Forward([&](TVideoThread_Base& t) {
        if (dynamic_cast<TVideoThread_Hisi*>(&t)) t.SwitchStream(Index);
    });
}

void TVideoThread_IPx::SendCameraAction(int Kind, const std::string& Param) {
    Forward([&](TVideoThread_Base& t) { t.SendCameraAction(Kind, Param); });
}

void TVideoThread_IPx::Reboot() {
    Forward([](TVideoThread_Base& t) { t.Reboot(); });
}

bool TVideoThread_IPx::RelayTimeUp() {
    return Forward(false, [](TVideoThread_Base& t) { return t.RelayTimeUp(); });
}

int TVideoThread_IPx::SetParam(int Code, const uint8_t* Data, int Len) {
    return Forward(-1, [&](TVideoThread_Base& t) { return t.SetParam(Code, Data, Len); });
}

// ---------------------------------------------------------------------------------------------
// Events

void TVideoThread_IPx::WireEvents(TVideoThread_Base& T, std::function<void(int)> Error) {
    // A session's handler reaches into this thread: this thread stays until the handler is done,
    // also when the wait for the handler at this thread's end ran out (a handler held up past that
    // bound would else return into a freed thread).
    const std::weak_ptr<TVideoThread_Base> self = weak_from_this();
    T.SetServices(ServicesPtr());
    T.SetOnVideoSample([this, self](int i, const uint8_t* d, kv::TDateTime tm, bool k, int l) {
        const auto keep = self.lock();
        if (!keep) return false;
        RecordPicture(d, l, tm);
        return RaiseVideoSample(i, d, tm, k, l);
    });
    T.SetOnYUVSample([this, self](int i, const kv::YuvView& p, kv::TDateTime tm) {
        const auto keep = self.lock();
        return keep && RaiseYUVSample(i, p, tm);
    });
    T.SetOnRawVideo([this, self](int i, const uint8_t* d, kv::TDateTime tm, bool k, int l) {
        const auto keep = self.lock();
        return keep && RaiseRawVideo(i, d, tm, k, l);
    });
    T.SetOnAudioSample([this, self](int i, const uint8_t* d, int l) {
        const auto keep = self.lock();
        if (!keep) return;
        RecordSound(d, l);
        RaiseAudioSample(i, d, l);
    });
    T.SetOnPackage([this, self](int i, const uint8_t* d, kv::TDateTime tm, bool k, int l) {
        const auto keep = self.lock();
        return keep && RaisePackage(i, d, tm, k, l);
    });
    T.SetOnStatusText([this, self](const std::string& s) {
        if (const auto keep = self.lock()) RaiseStatusText(s);
    });
    T.SetOnConnected([this, self](TVideoThread_Base*, const BITMAPINFOHEADER& v, const WAVEFORMATEX& a) {
        const auto keep = self.lock();
        if (!keep) return false;
        KeepFormat(v, a);
        return RaiseConnected(v, a);
    });
    T.SetOnAlarm([this, self](void*, bool st, int tr, const TAlarmInfo& info, kv::TDateTime tm) {
        const auto keep = self.lock();
        return keep && RaiseAlarm(st, tr, info, tm);
    });
    T.SetOnError([self, error = std::move(Error)](int b) {
        if (const auto keep = self.lock()) error(b);
    });
    T.SetOnErrorClear([this, self](int b) {
        if (const auto keep = self.lock()) RaiseErrorClear(b);
    });
    T.SetOnDeviceInfo([this, self](const void* d, size_t l) {
        if (const auto keep = self.lock()) RaiseDeviceInfo(d, l);
    });
    T.SetOnRecordEnd([this, self](int w, bool r) {
        if (const auto keep = self.lock()) RaiseRecordEnd(w, r);
    });
    // A family thread that writes its own files (the plug-in's) says what became of them.
    T.SetOnRecordNotice([this, self](int w, int e, const std::string& n) {
        if (const auto keep = self.lock()) RaiseRecordNotice(w, e, n);
    });
    T.SetStream(GetStream());
}

// ---------------------------------------------------------------------------------------------
// Recording

void TVideoThread_IPx::KeepFormat(const BITMAPINFOHEADER& Video, const WAVEFORMATEX& Audio) {
    std::lock_guard<std::mutex> g(FRecLock);
    FRecVideo = Video;
    FRecAudio = Audio;
}

bool TVideoThread_IPx::StartRecord(int Which, const std::string& FileName, bool TurnImage,
                                   const std::string& DevName) {
    if (Which != 0 && Which != 1) return false;
    auto t = Inner();
    if (!t) return false;
    // The plug-in and outside-library threads write their own files.
    if (t->StartRecord(Which, FileName, TurnImage, DevName)) return true;
    const int codec = t->GetVideoCodec();
    if (codec != 1 && codec != 2) return false;   // pictures this dispatcher cannot store as they come
    std::lock_guard<std::mutex> g(FRecLock);
    if (FRecVideo.biWidth == 0 || FRecVideo.biHeight == 0) return false;   // no stream yet: asked again
    kv::AviWriter::VideoParams vp;
    vp.width = std::abs(FRecVideo.biWidth);
    vp.height = std::abs(FRecVideo.biHeight);
    vp.handler = codec == 2 ? kMJPG : kXVID;
    // The sound that passes is PCM; the file describes exactly those bytes (no extra format bytes).
    const bool pcm = FRecAudio.wFormatTag == 1 && FRecAudio.wBitsPerSample != 0 && FRecAudio.nAvgBytesPerSec != 0;
    const kv::AviWriter::AudioParams ap = kv::AviWriter::AudioParams::Of(FRecAudio);
    // The players read the flag as the plug-in writes it: a JPEG recording is marked when its
    // pictures are upright (they are stored top-down, as the camera sends them), an MPEG-4 one
    // when they are to be shown turned. TurnImage is set when the device turns its picture.
    const bool turnText = codec == 2 ? !TurnImage : TurnImage;
    if (!kv::ValidPictureSize(vp.width, vp.height)) return false;
    FRecName[Which] = FileName;
    FRecToldOpened[Which] = FRecToldFailed[Which] = false;
    // A file the disk refuses (a full disk) is a start that failed: the device hears of it from
    // this thread's loop, as of a refused write, and its recorder holds the next try back.
    FRecOpenError[Which] =
        FRecAvi[Which].Open(FileName, vp, pcm ? &ap : nullptr, kv::DateTimeToUnix(kv::Now()), DevName, turnText);
    return true;
}

bool TVideoThread_IPx::StopOwnRecord(int Which) {
    std::lock_guard<std::mutex> g(FRecLock);
    const std::string name = std::move(FRecName[Which]);
    FRecName[Which].clear();
    FRecOpenError[Which] = 0;
    if (!FRecAvi[Which].IsOpen()) return false;
    FRecAvi[Which].Close();
    // Headers without a picture (the disk refused the first one) are no recording: no player
    // shows them, and the file gets no record.
    if (FRecAvi[Which].VideoSamples() == 0) ::unlink(name.c_str());
    return true;
}

void TVideoThread_IPx::DeliverRecordNotices() {
    struct Notice {
        int Which, Error;
        std::string FileName;
    };
    std::vector<Notice> notices;
    {
        std::lock_guard<std::mutex> g(FRecLock);
        for (int which = 0; which < 2; ++which) {
            if (FRecName[which].empty()) continue;
            kv::AviRecordWriter& avi = FRecAvi[which];
            if (!FRecToldOpened[which] && avi.IsOpen() && avi.VideoSamples() > 0) {
                FRecToldOpened[which] = true;
                notices.push_back({which, 0, FRecName[which]});
            }
            const int error = FRecOpenError[which] != 0 ? FRecOpenError[which] : avi.Failed();
            if (error != 0 && !FRecToldFailed[which]) {
                FRecToldFailed[which] = true;
                notices.push_back({which, error, FRecName[which]});
            }
        }
    }
    for (const Notice& n : notices) RaiseRecordNotice(n.Which, n.Error, n.FileName);
}

bool TVideoThread_IPx::StopRecord(int Which) {
    if (Which != 0 && Which != 1) return false;
    const bool own = StopOwnRecord(Which);
    const bool inner = Forward(false, [&](TVideoThread_Base& t) { return t.StopRecord(Which); });
    return own || inner;
}

// The writers take the samples without FRecLock: a file draining to the disk at its close never
// holds up the pictures.
void TVideoThread_IPx::RecordPicture(const uint8_t* Data, int Len, kv::TDateTime Time) {
    if (!Data || Len <= 0) return;
    const int64_t ms = static_cast<int64_t>(std::trunc(Time * 86400000.0));
    for (kv::AviRecordWriter& avi : FRecAvi)
        if (avi.IsOpen()) avi.PutVideo(ms, Data, static_cast<uint32_t>(Len), true);
}

void TVideoThread_IPx::RecordSound(const uint8_t* Data, int Len) {
    if (!Data || Len <= 0) return;
    for (kv::AviRecordWriter& avi : FRecAvi)
        if (avi.IsOpen() && avi.HasAudio()) avi.PutAudio(Data, static_cast<uint32_t>(Len));
}
