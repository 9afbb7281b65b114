#pragma once
// Session of the picture-over-UDP cameras (model "906"): a login request, then one request per
// picture; the picture comes back in 900-byte chunks with offsets, closed by an end marker, and
// missing chunks are asked for again. Datagrams are taken only from the camera: any port of its
// address while a login waits for its answer, then the endpoint that answered alone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/video_thread_udp_picture.h"
#include "platform/tunable.h"

// Time-outs and counts; production values by default, shortened by tests.
struct T906Timings : TUdpPictureTimings {
    kv::Tunable<int> ReceiveMs = 500;
    kv::Tunable<int> LoginRounds = 10;
    kv::Tunable<int> MissSleepMs = 10;
    kv::Tunable<int> PictureMs = 10000;      // one picture from its request to its end marker
    kv::Tunable<int> GatherUs = 1000;        // after part of a picture, the rest is let gather this long (0: not)
    kv::Tunable<int> RelayPort = 30003;
};
T906Timings& Timings906();

// The header in front of every datagram (big-endian fields).
std::string Make906(uint8_t Type, uint16_t Length, uint32_t Offset, uint32_t Extra, const std::string& Text);

// One picture as its chunks arrive: kept in offset order, bounded, checked before it is joined.
// The chunks' bytes and their index keep their room from one picture to the next, so a steady
// stream allocates nothing per datagram; the room is bounded by the limits below.
class T906Picture {
public:
    static constexpr uint32_t kChunk = 900;
    static constexpr size_t kLimit = 3 * 1024 * 1024;
    // Chunks of one picture: as many as whole chunks fill the limit.
    static constexpr size_t kMaxChunks = kLimit / kChunk + 1;
    void Clear();
    // Takes one datagram from the camera. Answers the offsets to ask for again (gaps before this
    // chunk); sets Ended at the end marker. Datagrams that are too short, lie about their length
    // or are not chunks change nothing.
    std::vector<uint32_t> Add(const uint8_t* Data, size_t Len);
    bool Ended() const { return FEnded; }
    bool Overflow() const { return FOverflow; }
    size_t Chunks() const { return FChunks.size(); }
    // Joins the chunks when they run from the start offset in steps of 900; False otherwise.
    bool Assemble(std::vector<uint8_t>& Out) const;

private:
    struct Chunk {
        uint32_t Offset;
        uint32_t At;    // in FBytesOf
        uint32_t Len;
    };
    std::vector<Chunk> FChunks;         // in offset order
    std::vector<uint8_t> FBytesOf;      // the chunks' payloads as they came
    size_t FBytes = 0;
    int64_t FStart = -1;
    int64_t FLast = -1;
    bool FEnded = false;
    bool FOverflow = false;
};

class TVideoThread_906_UDP : public TVideoThread_UdpPicture {
public:
    // Host is the camera's address; Port its UDP port (28500 by default).
    TVideoThread_906_UDP(const std::string& Host, int Port, bool DirectAddress, const std::string& ID,
                         const std::string& User, const std::string& Password, bool CreateSuspended);
    ~TVideoThread_906_UDP() override;

    void StopVideo() override;
    int GetVideoCodec() override { return 2; }
    int PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
            int Delay) override;

    static std::string LoginText(const std::string& User, const std::string& Password);
    static std::string PictureText(const std::string& User, const std::string& Password, const std::string& WanHost,
                                   int Port);
    int LastPtzCode() const { return FLastPtz.load(); }
    // The most chunks one picture ever held.
    size_t LargestPicture() const { return FLargestPicture.load(); }

protected:
    void Execute() override;

private:
    bool Login();
    bool Send(const std::string& Datagram);
    bool ReceivePicture(T906Picture& Picture, TDatagramBatch& Batch);
    void Deliver(const std::vector<uint8_t>& Jpeg);
    // Waits until the next picture may be asked for at the requested frame rate.
    void AwaitNextRequest();

    std::atomic<int> FLastPtz{-1};
    std::atomic<size_t> FLargestPicture{0};

    int FFrame = 0;
    uint64_t FRequestTick = 0;   // when the last picture was asked for (session thread only)
};
