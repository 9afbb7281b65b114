#pragma once
// Stream thread of MJPEG cameras served over HTTP: one GET per TCP connection, a multipart (or
// bare) stream of JPEG pictures back, each picture cut at its markers and handed on compressed.
// PTZ commands are URLs from the device type's table, called by a URL thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/video_thread_jpeg.h"
#include "platform/tunable.h"

namespace kv {
class TcpSocket;
}

// Time-outs and pauses; production values by default, shortened by tests.
struct TVilarTimings {
    kv::Tunable<int> ConnectMs = 20000;
    kv::Tunable<int> ReadMs = 20000;        // each wait for data
    kv::Tunable<int> PauseStepMs = 1000;    // nine of these after a refusal or a failed connection
    kv::Tunable<int> PauseSteps = 9;
    kv::Tunable<int> IdleStepMs = 100;      // while video is not wanted
    kv::Tunable<int> StatisticsMs = 3000;
};
TVilarTimings& VilarTimings();

class TVideoThread_Vilar : public TVideoThread_Jpeg {
public:
    // Host is "address:port" (port 80 when missing); DevType selects the table section.
    TVideoThread_Vilar(const std::string& Host, int DevType, const std::string& User, const std::string& Password,
                       bool CreateSuspended);
    ~TVideoThread_Vilar() override;

    int PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
            int Delay) override;

    // The request for Path with the login put in; empty when it cannot be made safely.
    static std::string BuildRequest(const std::string& Path, const std::string& User, const std::string& Password);
    // The vendor words a type-906 camera must show ([Vilar] "VendorWords", comma separated).
    static std::vector<std::string> VendorWords();

    int GetSessionState() const { return FSessionState.load(); }
    uint64_t PictureCount() const { return FPictures.load(); }
    // The most bytes of one unfinished picture the session ever held.
    size_t LargestPending() const { return FLargestPending.load(); }
    uint64_t Connections() const { return FConnections.load(); }

protected:
    void Execute() override;
    void ShutdownSockets() override;

private:
    enum class TEnd { Stop, Pause, Again };
    TEnd RunConnection(int IntervalMs);
    void Picture(const uint8_t* Data, size_t Len, int IntervalMs);

    const int FDevType;
    std::atomic<int> FSessionState{0};
    std::atomic<uint64_t> FPictures{0};
    std::atomic<size_t> FLargestPending{0};
    std::atomic<uint64_t> FConnections{0};

    std::mutex FSockLock;
    std::shared_ptr<kv::TcpSocket> FSocket;   // under FSockLock while a connection runs

    // Stream thread only.
    bool FConnected = false;       // OnConnected fired on this connection
    bool FDelivered = false;       // a picture was delivered on this connection
    uint64_t FPaceTick = 0;
};
