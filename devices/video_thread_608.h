#pragma once
// Stream thread of the 608 protocol over TCP: a control connection ("MO_O") for login, alarms and
// talk switching, a media connection ("MO_V") for JPEG pictures, camera audio and talk audio, and
// HTTP on the same port for PTZ. The alarm watcher TVideoThread_608Test polls the control
// connection once logged in.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/video_thread_jpeg.h"
#include "platform/thread.h"
#include "platform/tunable.h"

namespace kv {
class TcpSocket;
}

#pragma pack(push, 1)
struct T608Head {
    char magic[4];          // "MO_O" control, "MO_V" media
    uint16_t opcode;
    uint8_t zero1[9];
    uint32_t payloadLen;
    uint8_t zero2[4];
};
#pragma pack(pop)
static_assert(sizeof(T608Head) == 23, "608 header");

// Time-outs and pauses; production values by default, shortened by tests.
struct T608Timings {
    kv::Tunable<int> ConnectMs = 20000;
    kv::Tunable<int> ReadMs = 20000;          // each wait for data, and the bound of one awaited reply
    kv::Tunable<int> FatalStepMs = 1000;      // nine of these after a refusal
    kv::Tunable<int> FatalSteps = 9;
    kv::Tunable<int> RetryMs = 1000;          // between failed attempts
    kv::Tunable<int> WatcherErrorMs = 1000;   // the watcher's pause after a broken control connection
    kv::Tunable<int> IdleStepMs = 100;
    kv::Tunable<int> StatisticsMs = 3000;
    kv::Tunable<int> VersionReadMs = 50000;
    kv::Tunable<int> SnapshotMs = 30000;
    kv::Tunable<int> ActRetryMs = 10000;      // between the attempts of a camera action
};
T608Timings& Timings608();

// The frame-rate code of opcode 7 for a requested rate; 0 = none (never sent).
uint32_t RateCode608(double Rate);

// The message header of Opcode with PayloadLen bytes after it.
std::string Make608(const char* Magic, uint16_t Opcode, const std::string& Payload);

// Reads whole 608 messages from a byte source (a socket, or memory for the fuzz target).
class T608Reader {
public:
    // Fills exactly Len bytes; False on an error, a close or the end of the time allowed.
    using TReadFn = std::function<bool(void* Data, size_t Len)>;
    explicit T608Reader(TReadFn Read) : FRead(std::move(Read)) {}
    // Awaits a "MO_O" message with Opcode, skipping others (each skipped payload at most 1 MiB);
    // at most MaxSkips messages are skipped.
    bool AwaitReply(uint16_t Opcode, int MaxSkips = 1000);
    bool ReadHead(T608Head& Head);
    bool Read(void* Data, size_t Len) { return FRead(Data, Len); }

private:
    TReadFn FRead;
};

// One media message as the media loop handles it.
struct T608Media {
    int Kind = 0;                 // 1 video, 2 audio, 0 other (only its header was read)
    std::vector<uint8_t> Data;    // the JPEG or the ADPCM block
};
// Reads the next media message; False ends the media loop (wrong magic, bad length, read error).
bool Read608Media(T608Reader& Reader, T608Media& Out);

// One camera action over a plain TCP connection: up to 3 attempts, ActRetryMs apart, until the
// request is sent; no reply is read. Starts at once and frees itself.
class TAct_902_Thread : public kv::Thread {
public:
    // Host is a name or a dotted IPv4 address, resolved on the action's own thread; Auth is
    // user + ":" + password.
    static void Run(const std::string& Host, int Kind, const std::string& Param, int Port, const std::string& Auth);
    // The request of Kind 0 as the camera expects it, byte for byte; empty for any other kind.
    static std::string Request(int Kind, const std::string& Param, const std::string& Host, int Port,
                               const std::string& Auth);

protected:
    void Execute() override;

private:
    TAct_902_Thread(const std::string& Host, int Kind, const std::string& Param, int Port, const std::string& Auth);
    std::string FHost, FParam, FAuth;
    int FKind, FPort;
};

class TVideoThread_608 : public TVideoThread_Jpeg {
public:
    TVideoThread_608(const std::string& Host, const std::string& User, const std::string& Password,
                     bool CreateSuspended);
    ~TVideoThread_608() override;

    int PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
            int Delay) override;
    bool TalkOpen() override;
    void TalkClose() override;
    bool IsTalking() override { return true; }
    void GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) override;
    void SendTalkData(const uint8_t* Data, int Len) override;
    // The camera's own picture over HTTP; null on any failure.
    std::shared_ptr<TDevPicture> Snapshot() override;
    // Starts a TAct_902_Thread to the camera's address.
    void SendCameraAction(int Kind, const std::string& Param) override;

    // The PTZ request path for Command (empty: nothing is sent); updates the last code. Exposed
    // for tests; MinorVersion -1 when unknown.
    std::string PtzPath(int Command, int Param, int MinorVersion);
    static std::string PtzRequest(const std::string& Path, const std::string& Host, int Port,
                                  const std::string& User, const std::string& Password);
    int GetState() const { return FState.load(); }
    static WAVEFORMATEX AudioFormat();

    // For the alarm watcher: one whole control message; an alarm code; a broken control connection.
    bool WriteControl(const std::string& Message);
    void AlarmCode(int Code);
    void ControlBroken();
    // The PTZ request of a command that waited for the firmware version (-1 when unreadable).
    void PtzAfterVersion(int Command, int Param, int MinorVersion);

protected:
    void Execute() override;
    void ShutdownSockets() override;

private:
    enum class TResult { Ok, Retry, Fatal, Stop };
    TResult Attempt();
    TResult Login(kv::TcpSocket& Control, uint32_t& Ticket, int& Version);
    void MediaLoop(uint32_t Ticket);
    bool WriteMedia(const std::string& Message);

    std::atomic<int> FState{0};
    std::atomic<int> FMinorVersion{-1};
    std::atomic<bool> FVersionRead{false};

    std::mutex FSockLock;                       // the two socket pointers; one message per write
    std::shared_ptr<kv::TcpSocket> FControl, FMedia;

    std::mutex FPtzLock;
    int FLastPtz = -1;                          // under FPtzLock
    bool FMoved = false;                        // under FPtzLock: a movement was sent on this connection

    std::mutex FTalkLock;
    int FTalkPredictor = 0, FTalkIndex = 0;     // under FTalkLock
    uint32_t FTalkCounter = 0;                  // under FTalkLock
};

// The alarm watcher: polls with opcode 255 and raises the camera's alarm code.
class TVideoThread_608Test : public kv::Thread {
public:
    TVideoThread_608Test(TVideoThread_608& Owner, std::shared_ptr<kv::TcpSocket> Control);
    ~TVideoThread_608Test() override;

protected:
    void Execute() override;

private:
    TVideoThread_608& FOwner;
    std::shared_ptr<kv::TcpSocket> FControl;
};
