#include "devices/video_data_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/settings.h"
#include "devices/video_thread_base.h"
#include "platform/clock.h"

using namespace kv::udpwire;

std::atomic<int> GVideoQueDepth{200};

TUdpDataTimings& UdpDataTimings() {
    static TUdpDataTimings t;
    return t;
}

namespace {
int64_t NowMs() { return static_cast<int64_t>(kv::TickCountMs()); }

// The rate pattern ".0": one decimal, no forced integer digit.
}  // namespace

// ---------------------------------------------------------------------------------------------

TVideoDataThread::TVideoDataThread(TUdpSessionIntf* Session, int BaseLevel)
    : kv::Thread("udp-video"), FSession(Session), FBaseLevel(BaseLevel) {
    FStatStart = NowMs() / 1000;
    Start();
}

TVideoDataThread::~TVideoDataThread() {
    Terminate();
    FEvent.Set();
    WaitFor(kv::kInfinite);
}


void TVideoDataThread::SetPaused(bool Paused) {
    FPaused = Paused;
    FQueue.Clear();
    FLastSeq = 0;
    FLastFrameNo = 0;
    FLossCount = 0;
}

void TVideoDataThread::Restart() {
    FQueue.Clear();
    FLastSeq = 0;
    FLastFrameNo = 0;
    FLossCount = 0;
}

void TVideoDataThread::AddCopy(const uint8_t* Packet, int Len) {
    // Only the header and announced payload: the queue's bound on packets is then one on bytes too.
    FQueue.Add(FQueue.Copy(Packet, std::min(static_cast<size_t>(Len), VideoPacketBytes(Packet, FQueue.HeaderMode()))));
}

void TVideoDataThread::DeliverReady() {
    // Every frame complete at the head leaves, not just one: after a re-sent fragment the frames
    // queued behind it go at once instead of adding to the delay for good.
    while (TPacketPtr f = FQueue.GetFrame(false)) {
        CountFrame(I32(f->data() + 12));
        Deliver(*f);
        FQueue.Recycle(std::move(f));
    }
}

int TVideoDataThread::AddPacket(const uint8_t* Packet, int Len) {
    const int mode = FQueue.HeaderMode();
    if (Len <= 0 || !ValidVideoPacket(Packet, static_cast<size_t>(Len), mode)) {
        ++FRejected;
        return 0;
    }
    const int32_t S = I32(Packet + 1);
    const int32_t frameNo = I32(Packet + 5);
    const int16_t index = I16(Packet + 9);
    const bool key = Packet[11] != 0;
    const int32_t L0 = FLastSeq.load();
    const int32_t last = FLastFrameNo.load();
    // Counters wrap as the camera's do: every comparison is of the wrapped difference.
    // A camera that restarted counts from the beginning again: its key frame restarts the
    // stream instead of being refused as stale for as long as the old numbers ran.
    if (key && (index == 0 || index == 1) && last != 0 && last != 1 &&
        (frameNo == 0 || frameNo == 1 || SeqDiff(last, frameNo) > 1000 || (L0 != 0 && SeqDiff(L0, S) > 10000))) {
        Restart();
    }
    // 0 is "no frame yet": then any number goes but 0 itself.
    if (FLastFrameNo.load() == 0 ? frameNo == 0 : SeqDiff(frameNo, FLastFrameNo.load()) <= 0) return 0;
    const int result = S;
    int32_t L = FLastSeq.load();
    if (L == 0 && !key) return result;
    const int32_t ahead = SeqDiff(S, L);
    if (mode == 2 || (!FJitterMode.load() && (L == 0 || ahead == 1))) {
        AddCopy(Packet, Len);
        if (index == -1 || index == 0) DeliverReady();
        FLastSeq = S;
        return result;
    }
    FJitterMode = true;
    const int level = FSession ? FSession->GetLevel() : 0;
    if (L == 0 || ahead == 1) {
        AddCopy(Packet, Len);
        FLastSeq = S;
        if (++FInOrderCount > 30) FLossCount = 0;
        if (FRaiseCount.load() < 5 && FInOrderCount.load() > 300 && level > FBaseLevel) {
            if (FSession) FSession->SetLevel(level - 1);
            FInOrderCount = 0;
            FLastSeq = 0;
            FLastFrameNo = 0;
        }
    } else if (ahead < 0) {
        // A late packet is kept only while the frames before it are still queued.
        if (SeqDiff(FQueue.FirstKey(), S) < 0) AddCopy(Packet, Len);
    } else if (ahead > 1 && ahead < 10) {
        if (FSession && FSession->GetResendEnabled()) {
            std::string list;
            for (int32_t k = 1; k < ahead; ++k) {
                if (!list.empty()) list += ";";
                list += std::to_string(static_cast<int32_t>(static_cast<uint32_t>(L) + static_cast<uint32_t>(k)));
            }
            FSession->SendNoWait("RFM", list);
        }
        AddCopy(Packet, Len);
        FLastSeq = S;
        if (++FLossCount > 30) FInOrderCount = 0;
    } else {
        // A jump or a repeated packet of the frame being received: start again at a key frame.
        FLastSeq = 0;
        if (FSession) FSession->SendNoWait("KFM", "");
    }
    const int lv = FSession ? FSession->GetLevel() : 0;
    if (FRaiseCount.load() < 5 && FLossCount.load() > 50 && lv < 6) {
        if (FSession) FSession->SetLevel(lv + 1);
        FLastSeq = 0;
        FLastFrameNo = 0;
        FLossCount = 0;
        ++FRaiseCount;
    } else if (FQueue.Count() > 1000 && lv < 6) {
        FQueue.Clear();
        if (FSession) FSession->SetLevel(lv + 1);
        FLastSeq = 0;
        FLastFrameNo = 0;
        FLossCount = 0;
        ++FRaiseCount;
    }
    if (FQueue.Count() > GVideoQueDepth.load() || Terminated()) FEvent.Set();
    return result;
}

void TVideoDataThread::Deliver(const TPacket& Frame) {
    const int hs = FQueue.HeaderSize();
    if (Frame.size() < static_cast<size_t>(hs)) return;
    const int32_t frameNo = I32(Frame.data() + 5);
    const bool key = Frame[11] != 0;
    const int32_t len = I32(Frame.data() + 12);
    if (len < 0 || static_cast<size_t>(hs) + static_cast<size_t>(len) > Frame.size()) return;
    double t = F64(Frame.data() + 21);
    if (!(t >= 1e-6 && t <= 1e6)) t = kv::Now();   // NaN fails both tests
    std::lock_guard<std::mutex> g(FDeliverLock);
    if (!FKeySeen) {
        if (!key) return;
        FKeySeen = true;
    }
    if (FSession) {
        try {
            FSession->DeliverVideo(frameNo, Frame.data() + hs, t, key, len);
        } catch (...) {
        }
    }
    FLastFrameNo = frameNo;
}

void TVideoDataThread::CountFrame(int Bytes) {
    double fps = 0, kbps = 0;
    {
        std::lock_guard<std::mutex> g(FStatLock);
        FStatBytes += Bytes;
        ++FStatFrames;
        const int64_t now = NowMs() / 1000;
        const int64_t secs = now - FStatStart;
        if (secs <= UdpDataTimings().StatsSeconds) return;
        fps = static_cast<double>(FStatFrames) / static_cast<double>(secs);
        kbps = static_cast<double>(FStatBytes) / (static_cast<double>(secs) * 1024.0);
        FStatBytes = 0;
        FStatFrames = 0;
        FStatStart = now;
    }
    if (FSession) {
        std::string& text = StatusTextRoom();
        MakeRateStatusText(text, fps, kbps);
        text += "UDP";
        FSession->DataStatusPlain(text);
        FSession->DataRates(fps, kbps);
    }
}

void TVideoDataThread::Execute() {
    const TUdpDataTimings& tm = UdpDataTimings();
    while (!Terminated()) {
        FEvent.Wait(static_cast<uint32_t>(tm.WaitMs));
        if (Terminated()) break;
        if (FQueue.Count() < GVideoQueDepth.load()) {
            if (FJitterMode.load() && !FPaused.load() && ++FWaiting > 10 && FSession)
                FSession->DataStatusKey("IDS_RECEIVINGDATA");
            FEvent.Reset();
            continue;
        }
        TPacketPtr frame = FQueue.GetFrame(true);
        if (!frame) {
            FEvent.Reset();
            if (++FWaiting > 15 && FSession) FSession->DataStatusKey("IDS_RECEIVINGDATA");
            continue;
        }
        int64_t refStamp = I32(frame->data() + 17);
        int64_t refTick = NowMs();
        while (frame && !Terminated()) {
            const int32_t no = I32(frame->data() + 5);
            if (SeqDiff(no, FLastFrameNo.load()) != 1 && (*frame)[11] == 0) {
                FQueue.Recycle(std::move(frame));
                if (FQueue.Count() < GVideoQueDepth.load()) break;
                frame = FQueue.GetFrame(false);
                if (!frame) break;
            } else {
                FWaiting = 0;
            }
            const int64_t stamp = I32(frame->data() + 17);
            const int64_t elapsed = NowMs() - refTick;
            // A time stamp far ahead of its reference would stop the stream for that long.
            if (stamp - refStamp >= elapsed + tm.PaceSlackMs && elapsed < tm.MaxPaceWaitMs) {
                // One sleep until the frame is due, not a wake-up every millisecond meanwhile.
                const int64_t due = std::min<int64_t>(stamp - refStamp - elapsed - tm.PaceSlackMs + 1,
                                                      tm.MaxPaceWaitMs - elapsed);
                Sleep(static_cast<uint32_t>(std::max<int64_t>(1, due)));
                continue;
            }
            CountFrame(I32(frame->data() + 12));
            refStamp = stamp;
            refTick = NowMs();
            Deliver(*frame);
            FQueue.Recycle(std::move(frame));
            Sleep(static_cast<uint32_t>(tm.AfterFrameMs));
            if (FQueue.Count() < GVideoQueDepth.load()) break;
            frame = FQueue.GetFrame(false);
        }
        FEvent.Reset();
    }
}

// ---------------------------------------------------------------------------------------------

TAudioDataThread::TAudioDataThread(TUdpSessionIntf* Session) : kv::Thread("udp-audio"), FSession(Session) {
    Start();
}

TAudioDataThread::~TAudioDataThread() {
    Stop();
    WaitFor(kv::kInfinite);
}

void TAudioDataThread::Stop() {
    Terminate();
    FArrived.Set();
}

void TAudioDataThread::AddPacket(const uint8_t* Packet, int Len) {
    if (Len <= 0 || !ValidAudioPacket(Packet, static_cast<size_t>(Len))) return;
    if (FQueue.Count() >= kMaxQueued) return;   // nobody drains: the camera is not heard anyway
    FQueue.Add(FQueue.Copy(Packet, AudioPacketBytes(Packet)));
    FArrived.Set();
}

void TAudioDataThread::Execute() {
    const TUdpDataTimings& tm = UdpDataTimings();
    TPacketPtr held;
    bool any = false;
    int64_t lastStamp = 0, lastTick = 0;
    while (!Terminated()) {
        if (!held) held = FQueue.PopFirst();
        if (!held) {
            // A camera without sound sends none: the thread sleeps until a packet or Stop wakes it.
            FArrived.Wait(kv::kInfinite);
            continue;
        }
        const int64_t stamp = I32(held->data() + 5);
        const int64_t elapsed = NowMs() - lastTick;
        if (any && stamp - lastStamp >= elapsed + tm.PaceSlackMs && elapsed < tm.MaxPaceWaitMs) {
            // One wait until the packet is due, not a look every few milliseconds meanwhile; a
            // packet arriving meanwhile only wakes it to wait again.
            const int64_t due = std::min<int64_t>(stamp - lastStamp - elapsed - tm.PaceSlackMs + 1,
                                                  tm.MaxPaceWaitMs - elapsed);
            FArrived.Wait(static_cast<uint32_t>(std::max<int64_t>(1, due)));
            continue;
        }
        if (FSession && FSession->GetAudioWanted()) {
            try {
                FSession->DeliverAudio(I32(held->data() + 1), held->data() + kAudioHeader, I32(held->data() + 9));
            } catch (...) {
            }
        }
        lastStamp = stamp;
        lastTick = NowMs();
        any = true;
        FQueue.Recycle(std::move(held));
    }
}
