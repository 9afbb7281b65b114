#pragma once
// Dispatcher of ID-addressed devices: finds the device (lookup by ID or a direct address), asks the
// relay for candidate paths through other clients and tries them, else chooses an inner protocol
// thread by the device's model text. The device's handlers reach the inner thread through this
// thread's own event gate, so stopping the device closes one gate for every inner thread at once.
// Forwarded operations go to the active inner thread under the dispatcher lock; inner threads are
// always taken out of their slot under the lock and stopped outside it (their handlers may need
// the lock), and releasing only signals them: each frees itself when its loop ends.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/video_thread.h"
#include "devices/video_thread_base.h"
#include "platform/socket.h"

// One candidate path through another client.
struct TP2PInfo {
    std::string ID;
    TDevIPInfo IPInfo;
    int RelayLevel = 0;
    int Capacity = 5;
    int Weight = 0;
    int Load = 0;
    int Score = 0;
    std::shared_ptr<TVideoThread> Session;
    int64_t ConnectTime = -1;
    bool Failed = false;
};

// Time-outs of the dispatcher; production values by default.
struct TIPxTimings {
    int RoundMs = 200;
    int GesRetryMs = 5500;
    int RepeatLookupMs = 3000;
    int PathReceiveMs = 1000;
    int ProbeMs = 5000;
    int BetterPathRounds = 300;
    // Ports of the UDP families when the path names none: MO_P and the own protocol, model 906.
    int MopPort = 8175;
    int Udp906Port = 28500;
};
TIPxTimings& IPxTimings();

class TVideoThread_IPx : public TVideoThread_Base {
public:
    TVideoThread_IPx(const std::string& ClientGuid, int ConnMode, bool IsHost, const std::string& ConnectAddress,
                     unsigned Channel, const std::string& Password, const std::string& Account, int DevType,
                     int SubType, const std::string& DeviceAddress);
    ~TVideoThread_IPx() override;

    void GetVideoFormat(BITMAPINFOHEADER& Header) override;
    void SetFrameRate(double Rate) override;
    int GetVideoCodec() override;
    void GetHost(std::string& Text) override;
    int GetPort() override;
    bool StartVideo() override;
    void StopVideo() override;
    void ClearEvents() override;
    void SetDecode(bool Enable) override;
    void GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) override;
    bool StopAndTerminate() override;
    int PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
            int Delay) override;

    int GetAudioKind();
    void GetDeviceBlock(uint8_t (&Block)[64]);
    void SetPreferredProxies(const std::string& Text) { FPreferredProxies = Text; }
    int GetConnectState() const { return FConnectState.load(); }
    int GetPathLevel() const { return FPathLevel.load(); }
    TDevIPInfo GetIPInfo();
    std::shared_ptr<TVideoThread> OwnSession();

    // Candidate choice over a list (exposed for tests): the index of the winner, -1 when none.
    // ClientHost is this client's public address from the lookup.
    int ChooseCandidate(std::vector<TP2PInfo>& List, bool BetterPath, const std::string& ExcludeID,
                        int CurrentRelayLevel, const std::string& ClientHost);
    // Parses a "GWE" reply body (after the tag) into candidates; skips records of this client.
    std::vector<TP2PInfo> ParsePaths(const std::string& Body);

protected:
    void Execute() override;

private:
    bool Lookup();
    bool QueryPaths(bool BetterPath);
    bool TryPath(TP2PInfo& Candidate);
    void StartByModel();
    void StartSession(const TDevIPInfo& Info, int Port);
    void WireInner(TVideoThread& T);
    void OnInnerError(int Bits);
    void ReleaseSession(std::shared_ptr<TVideoThread> T);
    void ReleaseCandidates();
    void SendNotice(const std::string& Tag);
    bool RelayAddr(kv::SockAddr& Addr);
    std::shared_ptr<TVideoThread> Active();   // under FIPxLock
    // Protocol families other than the own UDP one (MJPEG over HTTP, ...), chosen by model text
    // or, for a direct address, by sub-type; defined with those families.
    bool StartProtocolThread(const TDevIPInfo& Info);
    void StartUdpFamily(const TDevIPInfo& Info);
    std::shared_ptr<TVideoThread_Base> ProtoThread();
    void ReleaseProto();

    const std::string FClientGuid;
    const unsigned FChannel;
    const int FDevType, FSubType;
    const bool FDirectAddress;
    std::mutex FIPxLock;                       // inner slot, CurrentPath, candidates, IPInfo
    TDevIPInfo FIPInfo;
    std::shared_ptr<TVideoThread> FOwn;        // own-protocol inner session of the model choice
    std::shared_ptr<TVideoThread_Base> FProto; // inner thread of another protocol family
    std::vector<TP2PInfo> FCandidates;
    int FCurrentPath = -1;                     // index into FCandidates
    std::atomic<int> FPathLevel{0};
    std::atomic<int> FConnectState{1};
    std::atomic<double> FStoredRate{30.0};
    std::string FPreferredProxies;
    kv::UdpSocket FLookupSocket;
    std::atomic<bool> FVideoWanted{false};
};
