#pragma once
// Session of the MO_P protocol over UDP (model "902" behind a router): login, stream request,
// JPEG pictures in numbered fragments acknowledged one by one, IMA ADPCM audio, alarm notices,
// quality steps, PTZ codes and talk packets. Datagrams are taken only from the camera (any port
// of its address while a login waits for its answer, then the endpoint that answered alone) or
// the relay of a relayed path, and must begin "MO_P".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/video_thread_udp_picture.h"
#include "platform/tunable.h"

// Time-outs and counts; production values by default, shortened by tests.
struct TMopTimings : TUdpPictureTimings {
    kv::Tunable<int> RequestPauseMs = 10;
    kv::Tunable<int> WaitReceiveMs = 500;
    kv::Tunable<int> ReceiveMs = 1000;
    kv::Tunable<int> IdleLimit = 15;
    kv::Tunable<int> KeepAliveMs = 20000;
    kv::Tunable<int> LoginRounds = 10;
    kv::Tunable<int> SweepGapMs = 30;      // between the datagrams of the port sweep of rounds 5 and 6
    kv::Tunable<int> GatherUs = 1000;      // the rest of a frame's fragments is let gather this long (0: not)
};
TMopTimings& TimingsMop();

// The relay request of login: "MO_Pr", the device ID in 30 bytes (zero-filled, cut at 30), two
// 32-bit ones.
std::string MopRelayRequest(const std::string& ID);
// A datagram for the relay: the 9-byte "REQ" record of the device endpoint, then the datagram.
void AppendMopRelayed(std::string& Out, const kv::SockAddr& Device, const std::string& Datagram);

// Fragments and audio packets of the stream, in arrival order, and the frames made from them.
// Fragment buffers, the frame and the lists keep their room from one frame to the next (spare
// buffers bounded in count), so a steady stream allocates nothing per datagram.
class TMopFrames {
public:
    struct Frame {
        uint32_t Id = 0;
        uint32_t Stamp = 0;
        std::vector<uint8_t> Jpeg;
    };
    // Bytes the listed fragments may hold: a frame that would need more is given up.
    static constexpr size_t kMaxBytes = 4 * 1024 * 1024;
    // 0x0E datagram: stored unless it is a copy or belongs to a finished frame. False when it is
    // not a video fragment at all (too short).
    bool StoreVideo(const uint8_t* Data, size_t Len);
    // 0x10 datagram of at least 186 bytes.
    bool StoreAudio(const uint8_t* Data, size_t Len);
    // Hands on what is due at Tick10 (the session clock in 10 ms units): frames through OnFrame
    // (answering False when it could not use the frame), audio through OnAudio; Quality(False)
    // for a frame given up.
    void Assemble(uint64_t Tick10, const std::function<bool(const Frame&)>& OnFrame,
                  const std::function<void(const uint8_t* Adpcm160)>& OnAudio,
                  const std::function<void(bool Better)>& Quality);
    void Clear();
    size_t Packets() const { return FVideo.size(); }
    bool HasBase() const { return FBaseSet; }

private:
    struct Packet {
        uint32_t Frame, Stamp;
        int16_t Count, Index;
        std::vector<uint8_t> Data;
    };
    struct Audio {
        uint32_t Stamp;
        uint8_t Data[160];
    };
    static constexpr size_t kRecent = 16;
    void Finished(uint32_t Id);
    bool Recent(uint32_t Id) const;
    void DropFrame(uint32_t Id);
    // Keeps a fragment's buffer for the next fragment when it is of a usual size and the pool has room.
    void Recycle(std::vector<uint8_t>& Data);
    std::vector<Packet> FVideo;
    size_t FVideoBytes = 0;
    std::vector<std::vector<uint8_t>> FSpare;   // fragment buffers for reuse
    std::vector<const Packet*> FParts;          // the head frame's fragments by index
    Frame FFrame;
    std::vector<Audio> FAudio;
    uint32_t FDone[kRecent] = {};   // the last frames delivered or dropped, a ring
    size_t FDoneCount = 0;
    bool FBaseSet = false;
    uint32_t FBaseStamp = 0;
    uint64_t FBaseTick = 0;
};

class TVideoThread_608_UDP : public TVideoThread_UdpPicture {
public:
    TVideoThread_608_UDP(const std::string& Host, int Port, bool DirectAddress, const std::string& ID,
                         const std::string& User, const std::string& Password, bool CreateSuspended);
    ~TVideoThread_608_UDP() override;

    void StopVideo() override;
    int GetVideoCodec() override { return 2; }
    int PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
            int Delay) override;
    bool TalkOpen() override;
    void TalkClose() override;
    bool IsTalking() override { return true; }
    void GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) override;
    void SendTalkData(const uint8_t* Data, int Len) override;
    bool Relayed() const { return FRelayedNow.load(); }

    int QualityLevel() const { return FLevel.load(); }
    static std::string LoginDatagram(const std::string& User, const std::string& Password);

protected:
    void Execute() override;

private:
    enum class TLogin { Ok, Refused, NoAnswer };
    TLogin Login();
    bool Send(uint8_t Cmd, const std::string& Body = "");
    // A whole datagram to the device: straight, or behind the "REQ" record through the relay
    // while the path is relayed.
    bool SendRequest(const std::string& Datagram);
    // The camera (or the relay while relayed), and only this protocol's datagrams.
    bool Accept(const uint8_t* Buf, long Len, const kv::SockAddr& From) override;
    void PathFound(const TDevIPInfo& Info) override;
    // A receive while a request waits for its answer: into a buffer of the protocol's 1064 bytes,
    // a longer datagram being the socket's "message too long" (10040), which says bye and waits on.
    long ReceiveAnswer(uint8_t* Buf, int TimeoutMs, kv::SockAddr* From = nullptr);
    void SetQuality(bool Better);
    bool OnFrame(const TMopFrames::Frame& F);
    // The acknowledgement of a video fragment (its frame and index), sent with the others of the
    // same receive by FlushAcks: the same datagrams in the same order, in one call. Stream thread.
    void QueueAck(const uint8_t* Fragment);
    void FlushAcks();

    std::atomic<int> FLevel{1};

    kv::SockAddr FRelay;              // under FSendLock
    bool FRelayed = false;            // under FSendLock: requests go through the relay
    std::atomic<bool> FRelayedNow{false};
    std::vector<uint8_t> FAnswerBuf;  // stream thread: receives while waiting for an answer
    uint8_t FAcks[kv::kUdpBatch][6] = {};   // stream thread: acknowledgements not yet sent
    size_t FAckCount = 0;
    std::string FAckBuf;              // under FSendLock: the datagrams of FlushAcks
    std::string FRelayBuf;            // under FSendLock: a relayed request

    std::mutex FPtzLock;
    int FLastPtz = -1;                // under FPtzLock
    uint32_t FTalkCounter = 0;        // under FPtzLock

    std::vector<std::pair<int, uint64_t>> FHistory;   // stream thread: level changes
    // Last member: stopped first, before the socket and locks its sends use.
    std::unique_ptr<TAudioSendThread> FTalkSender;
};
