#pragma once
// Session thread of the system's own UDP video protocol: finds one channel of a device (direct
// address, lookup by ID, relay), logs in, asks for the stream and receives video, audio and notice
// datagrams on one UDP socket; video and audio go to the session's data threads. Made by the
// dispatcher TVideoThread_IPx, which hands it the device's handlers.
//
// Only datagrams from the endpoint the session talks to (the device, or the relay while relayed)
// are read; anything else is counted and dropped. Stopping never waits on the caller's thread:
// TerminateAll only signals, and the session joins its data threads itself when it ends.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "devices/video_data_thread.h"
#include "devices/video_thread_base.h"
#include "platform/socket.h"
#include "platform/tunable.h"

// Time-outs and counts of the session; production values by default, shortened by tests.
struct TUdpSessionTimings {
    kv::Tunable<int> RequestPauseMs = 10;       // before every request
    kv::Tunable<int> WaitReceiveMs = 500;       // one receive of SendAndWait
    kv::Tunable<int> ReceiveMs = 1000;          // one receive of the stream loop
    kv::Tunable<int> IdleLimit = 15;            // empty receives before "no data"
    kv::Tunable<int> KeepAliveMs = 15000;       // "LGN" period
    kv::Tunable<int> ReconnectStepMs = 1000;    // nine of these between passes
    kv::Tunable<int> LookupStepMs = 500;        // sixty of these between failed lookups
    kv::Tunable<int> PauseStepMs = 100;         // while video is not wanted
    kv::Tunable<int> GatherUs = 1000;           // the rest of a frame's fragments is let gather this long (0: not)
};
TUdpSessionTimings& UdpSessionTimings();

// A login reply ("INF" of 125, 156, 157 or 8 bytes) read into formats; False for any other length or
// a picture size outside 1..8192. Video keeps the fields of the base format the short reply lacks.
struct TInfReply {
    BITMAPINFOHEADER Video{};
    WAVEFORMATEX Audio{};
    uint8_t DeviceBlock[64]{};
    int HeaderMode = 0;
    int VideoCodec = 1;
    int AudioKind = 1;
    std::string ChannelName;
};
bool ParseInfReply(const std::string& Reply, TInfReply& Out);

class TVideoThread : public TVideoThread_Base, public TUdpSessionIntf {
public:
    TVideoThread(const std::string& Host, bool CreateSuspended, int AddressKind, int Port, bool DirectAddress,
                 unsigned Channel, const std::string& Password, const std::string& User, const std::string& ID);
    ~TVideoThread() override;

    bool StartVideo() override;
    void StopVideo() override;
    int GetVideoCodec() override { return FVideoCodec.load(); }
    void GetHost(std::string& Text) override;
    int GetPort() override;
    bool StopAndTerminate() override;

    void SetDevIPInfo(const TDevIPInfo& Info);
    TDevIPInfo GetDevIPInfo();
    // The dispatcher's path test, on its own thread before Resume: socket, address, hole punch,
    // one login attempt. True when logged in.
    bool Connect();
    bool IsStreaming() const { return FSessionState.load() == 5; }
    int GetSessionState() const { return FSessionState.load(); }
    void SetResendEnabled(bool Value) { FResendEnabled = Value; }
    void SetReportNoData(bool Value) { FReportNoData = Value; }
    // Signals the end: video stopped, threads woken; never waits.
    void TerminateAll();
    int GetAudioKind() const { return FAudioKind.load(); }
    void GetDeviceBlock(uint8_t (&Block)[64]);
    int GetHeaderMode() const { return FVideoData->HeaderMode(); }
    uint16_t LocalPort() const { return FLocalPort.load(); }
    // Datagrams dropped because they came from another sender.
    uint64_t ForeignDatagrams() const { return FForeign.load(); }
    TVideoDataThread* VideoData() { return FVideoData.get(); }

    // TUdpSessionIntf (data threads)
    int GetLevel() const override { return FLevel.load(); }
    void SetLevel(int Level) override;
    bool GetResendEnabled() const override { return FResendEnabled.load(); }
    bool GetAudioWanted() const override { return true; }
    void SendNoWait(const std::string& Tag, const std::string& Data) override;
    void DataStatusKey(const std::string& Key) override { DoStatusText(Key); }
    void DataStatusPlain(const std::string& Text) override { DoStatusPlain(Text); }
    void DataRates(double Fps, double KBps) override;
    void DeliverVideo(int Index, const uint8_t* Data, kv::TDateTime Time, bool Key, int Len) override;
    void DeliverAudio(int Index, const uint8_t* Data, int Len) override;

protected:
    void Execute() override;

private:
    bool CreateSocket();
    void FreeSocket();
    bool ResolvePath();            // direct address or lookup; true with an address and port
    void UpdateEndpoints();
    bool Accepted(const kv::SockAddr& From);
    // Sends Tag + Data (relay-wrapped when relayed) after the request pause; with Expect1 set,
    // waits for a datagram from the device that begins with Expect1 or Expect2.
    bool SendRequest(const std::string& Tag, const std::string& Data, std::string& Reply, const std::string& Expect1,
                     const std::string& Expect2);
    bool SendRaw(const std::string& Tag, const std::string& Data);
    bool Login(int Attempts);
    bool LoginWithRetry();
    bool ParseInf(const std::string& Reply);
    bool RequestData();
    void NoData();
    void ErrorText(const std::string& Key);

    const unsigned FChannel;
    const int FDefaultPort;
    uint16_t FRemotePort;
    const bool FDirectAddress;
    std::mutex FInfoLock;
    TDevIPInfo FIPInfo;                 // under FInfoLock
    std::atomic<bool> FVideoWanted{false};
    std::atomic<int> FSessionState{0};
    std::atomic<int> FLevel{1};
    std::atomic<int> FVideoCodec{1};
    std::atomic<int> FAudioKind{1};
    std::atomic<bool> FResendEnabled{true};
    std::atomic<bool> FReportNoData{true};
    std::atomic<bool> FNoResponse{false};
    std::atomic<uint16_t> FLocalPort{0};
    std::atomic<uint64_t> FForeign{0};
    uint8_t FDeviceBlock[64]{};         // under FLock
    std::string FErrorText;             // session thread

    std::mutex FSendLock;               // the socket pointer and the endpoints
    std::unique_ptr<kv::UdpSocket> FSocket;
    bool FPortMapped = false;
    kv::SockAddr FDevice, FRelay;
    bool FRelayed = false;

    std::unique_ptr<TVideoDataThread> FVideoData;
    std::unique_ptr<TAudioDataThread> FAudioData;
};
