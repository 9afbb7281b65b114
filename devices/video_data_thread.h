#pragma once
// The video and audio data threads of one own-UDP session. The session's receive thread hands each
// datagram to AddPacket; the video thread orders packets, asks for re-sends ("RFM") and key frames
// ("KFM"), adapts the session's quality level to the loss rate and, after the first packet out of
// order, holds a jitter buffer of GVideoQueDepth packets from which frames leave at the pace of
// their time stamps. Until then frames leave on the receive thread the moment they complete.
//
// Delivery can run on either thread; the two paths share the last frame number and the key-seen
// flag under one small lock, and the session's handler serialises itself.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "devices/data_que.h"
#include "platform/date_time.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/tunable.h"

// Queue depth in packets that every video data thread waits for before it plays (shared by all
// sessions of the process; the last writer wins).
extern std::atomic<int> GVideoQueDepth;

// What the data threads need of their session.
class TUdpSessionIntf {
public:
    virtual ~TUdpSessionIntf() = default;
    virtual int GetLevel() const = 0;
    virtual void SetLevel(int Level) = 0;
    virtual bool GetResendEnabled() const = 0;
    virtual bool GetAudioWanted() const = 0;
    // A request sent without waiting for a reply ("RFM", "KFM").
    virtual void SendNoWait(const std::string& Tag, const std::string& Data) = 0;
    virtual void DataStatusKey(const std::string& Key) = 0;
    virtual void DataStatusPlain(const std::string& Text) = 0;
    virtual void DataRates(double Fps, double KBps) = 0;
    virtual void DeliverVideo(int Index, const uint8_t* Data, kv::TDateTime Time, bool Key, int Len) = 0;
    virtual void DeliverAudio(int Index, const uint8_t* Data, int Len) = 0;
};

// Time-outs of the data threads; production values by default.
struct TUdpDataTimings {
    kv::Tunable<int> WaitMs = 3000;          // wake-event wait of the video thread
    kv::Tunable<int> PaceSlackMs = 15;       // a frame is due this much early
    kv::Tunable<int> AfterFrameMs = 10;      // pause after each paced frame
    kv::Tunable<int> MaxPaceWaitMs = 1000;   // a frame never waits longer than this for its time stamp
    kv::Tunable<int> StatsSeconds = 5;       // statistics report period (more than this many whole seconds)
};
TUdpDataTimings& UdpDataTimings();

class TVideoDataThread : public kv::Thread {
public:
    explicit TVideoDataThread(TUdpSessionIntf* Session, int BaseLevel = 1);
    ~TVideoDataThread() override;

    // The sequence number of an accepted datagram, 0 when it was rejected at once.
    int AddPacket(const uint8_t* Packet, int Len);
    void SetPaused(bool Paused);
    void SetHeaderMode(int Mode) { FQueue.SetHeaderMode(Mode); }
    int HeaderMode() const { return FQueue.HeaderMode(); }
    void Wake() { FEvent.Set(); }

    // Observation (tests, statistics).
    bool JitterMode() const { return FJitterMode.load(); }
    int QueueCount() const { return FQueue.Count(); }
    int LastSeq() const { return FLastSeq.load(); }
    int RaiseCount() const { return FRaiseCount.load(); }
    uint64_t Rejected() const { return FRejected.load(); }


protected:
    void Execute() override;

private:
    void AddCopy(const uint8_t* Packet, int Len);
    void DeliverReady();   // immediate delivery: every complete frame at the head
    void Deliver(const TPacket& Frame);
    void CountFrame(int Bytes);
    void Restart();

    TUdpSessionIntf* FSession;
    TVDataQue FQueue;
    kv::Event FEvent{true, false};
    std::atomic<int> FLastSeq{0};
    std::atomic<int> FLastFrameNo{0};
    std::atomic<bool> FJitterMode{false};
    std::atomic<int> FLossCount{0}, FInOrderCount{0}, FRaiseCount{0};
    const int FBaseLevel;
    std::atomic<bool> FPaused{false};
    std::atomic<uint64_t> FRejected{0};
    std::mutex FDeliverLock;    // the two delivery paths
    bool FKeySeen = false;      // under FDeliverLock
    std::mutex FStatLock;
    int64_t FStatBytes = 0;
    int FStatFrames = 0;
    int64_t FStatStart = 0;     // whole seconds
    int FWaiting = 0;           // data thread only
};

class TAudioDataThread : public kv::Thread {
public:
    explicit TAudioDataThread(TUdpSessionIntf* Session);
    ~TAudioDataThread() override;
    void AddPacket(const uint8_t* Packet, int Len);
    // Terminate that also ends the thread's wait for a packet or for a packet's time at once.
    void Stop();
    int QueueCount() const { return FQueue.Count(); }

protected:
    void Execute() override;

private:
    static constexpr int kMaxQueued = 500;
    TUdpSessionIntf* FSession;
    TADataQue FQueue{0, kMaxQueued};
    kv::Event FArrived{false, false};   // a packet was queued, or Stop
};
