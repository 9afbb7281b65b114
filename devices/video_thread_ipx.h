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

#include "codec/avi_record_writer.h"
#include "devices/video_thread.h"
#include "devices/video_thread_base.h"
#include "platform/socket.h"
#include "platform/tunable.h"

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
    kv::Tunable<int> RoundMs = 200;
    kv::Tunable<int> GesRetryMs = 5500;
    kv::Tunable<int> RepeatLookupMs = 3000;
    kv::Tunable<int> PathReceiveMs = 1000;
    kv::Tunable<int> ProbeMs = 5000;
    kv::Tunable<int> AccountMs = 20000;    // edition 105's account request
    kv::Tunable<int> BetterPathRounds = 300;
    // Ports of the UDP families when the path names none: MO_P and the own protocol, model 906.
    kv::Tunable<int> MopPort = 8175;
    kv::Tunable<int> Udp906Port = 28500;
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
    bool TalkOpen() override;
    void TalkClose() override;
    bool StartAudio() override;
    void StopAudio() override;
    bool IsTalking() override;
    void SendTalkData(const uint8_t* Data, int Len) override;
    bool StartRecord(int Which, const std::string& FileName, bool TurnImage, const std::string& DevName) override;
    bool StopRecord(int Which) override;
    std::shared_ptr<TDevPicture> Snapshot() override;
    void SwitchStream(int Index) override;
    void Reboot() override;
    void SendCameraAction(int Kind, const std::string& Param) override;
    bool RelayTimeUp() override;
    int SetParam(int Code, const uint8_t* Data, int Len) override;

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
    // Every inner thread: the candidates' sessions, the own session and the family thread.
    void ReleaseInner();
    // A change of ConnectState from outside the main loop (an error, the frame rate), counted so
    // that a search running meanwhile does not overwrite it.
    void MoveState(int State);
    void SendNotice(const std::string& Tag);
    bool RelayAddr(kv::SockAddr& Addr);
    std::shared_ptr<TVideoThread> Active();   // under FIPxLock
    // The thread that receives forwarded operations: the current path's or the own session, else
    // the other family's thread. Taken under the lock and called outside it on its reference, so a
    // thread replaced or released meanwhile lives on until the call returns, and a slow call (a
    // snapshot, talk) never holds up the dispatcher or an inner thread's handler that needs it.
    std::shared_ptr<TVideoThread_Base> Inner();
    template <typename Fn>
    void Forward(Fn&& Call) {
        if (auto t = Inner()) Call(*t);
    }
    template <typename R, typename Fn>
    R Forward(R Default, Fn&& Call) {
        auto t = Inner();
        return t ? Call(*t) : Default;
    }
    // Hands every event of an inner thread on through this thread's gate; its errors go to Error.
    void WireEvents(TVideoThread_Base& T, std::function<void(int)> Error);
    // Recording of the picture families, whose threads keep none: the dispatcher writes what passes.
    void KeepFormat(const BITMAPINFOHEADER& Video, const WAVEFORMATEX& Audio);
    void RecordPicture(const uint8_t* Data, int Len, kv::TDateTime Time);
    void RecordSound(const uint8_t* Data, int Len);
    bool StopOwnRecord(int Which);
    // This thread's loop tells the device what became of its own files: the first picture of a
    // file, or the failure that ended it (once each); never on the writer's or a frame's thread,
    // since the device's answer to a failure closes the file.
    void DeliverRecordNotices();
    static kv::AviRecordWriter::Options OwnRecordOptions() {
        kv::AviRecordWriter::Options o;
        o.endOnFailure = true;   // a refused write ends the file's growth: nothing follows the gap
        return o;
    }
    // Protocol families other than the own UDP one (MJPEG over HTTP, ...), chosen by model text
    // or, for a direct address, by sub-type; defined with those families.
    bool StartProtocolThread(const TDevIPInfo& Info);
    // Edition 105, a device addressed by its ID: the camera's account from the ID service.
    void QueryAccount();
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
    std::atomic<uint64_t> FStateMoves{0};      // changed under FIPxLock
    std::atomic<double> FStoredRate{30.0};
    std::string FPreferredProxies;
    kv::UdpSocket FLookupSocket;
    std::atomic<bool> FVideoWanted{false};
    std::mutex FRecLock;                       // leaf: the formats and the two recordings below
    BITMAPINFOHEADER FRecVideo{};
    WAVEFORMATEX FRecAudio{};
    kv::AviRecordWriter FRecAvi[2]{kv::AviRecordWriter(OwnRecordOptions()),
                                   kv::AviRecordWriter(OwnRecordOptions())};   // 0 normal, 1 alarm
    std::string FRecName[2];                   // the files asked for, "" none
    int FRecOpenError[2] = {0, 0};             // the file could not be made
    bool FRecToldOpened[2] = {false, false};
    bool FRecToldFailed[2] = {false, false};
};
