// One camera connection over the P2P library: connect, video, audio and talk, camera messages,
// and the translation between the host's parameter codes and the camera's message types.
#pragma once

#include "P2PAPI.h"
#include "dev_api.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#pragma pack(push, 1)
// What dev_Connect hands to the session: 264 bytes, zero-filled, texts zero-terminated.
struct TConnectRecord {
    char User[64];
    char Password[64];
    char Address[64];
    int32_t Port;
    char ID[64];
    uint8_t Flags;                 // 29
    uint8_t Reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(TConnectRecord) == 264);

// Calls from the session into its owner, on the P2P library's threads.
class ISessionOwner {
public:
    virtual void OnSessionStatus(int Code, const uint8_t* Data, int Len) = 0;
    virtual void OnSessionParamData(int Code, const uint8_t* Data, int Len) = 0;
    virtual void OnSessionParamResult(int Code, int Result) = 0;
    virtual void OnSessionFrame(const uint8_t* Data, int Len) = 0;

protected:
    ~ISessionOwner() = default;
};

class CP2PSession : public std::enable_shared_from_this<CP2PSession> {
public:
    // Makes the P2P instance, registers the three procedures and starts connecting with the
    // record's ID, user, password and flags. `ConnectID` is what goes to the library as the ID.
    static std::shared_ptr<CP2PSession> Create(const TConnectRecord& Record, const std::string& ConnectID,
                                               ISessionOwner* Owner);
    ~CP2PSession();
    CP2PSession(const CP2PSession&) = delete;
    CP2PSession& operator=(const CP2PSession&) = delete;

    void StartVideo(int Stream);
    void StopVideo();
    void StartAudio();
    void StopAudio();
    void TalkOpen();
    void TalkClose();
    void TalkData(const uint8_t* Data, int Len);
    void GetParam(int Code);
    void SetParam(int Code, const uint8_t* Data, int Len);
    void PTZ(int Cmd, int Value, std::atomic<int>& LastCode);

    void SDSearch(const TSDFileQuery& Query, TDevSDFileListProc Proc, void* User);
    // False (nothing sent) for a name that does not fit the 128-byte request.
    bool SDStart(const char* Name, TDevDataProc Proc, void* User);
    void SDSetPos(int Pos);
    void SDStop();

    // Procedures cleared, instance closed and destroyed. Waits for running procedures unless
    // called from one of them. Never call it while holding a lock the procedures take.
    void Close();

    int ConnectionState() const { return connState_.load(); }

    // A session without a P2P instance, for the fuzz target of the camera-message path: messages
    // go in as the library would deliver them, and nothing is ever sent.
    static std::shared_ptr<CP2PSession> CreateDetached(ISessionOwner* Owner)
    {
        return std::shared_ptr<CP2PSession>(new CP2PSession(Owner));
    }
    void DeliverMessage(int Type, const uint8_t* Data, int Len) { MessageProc(0, Type, Data, Len, this); }

private:
    explicit CP2PSession(ISessionOwner* owner) : owner_(owner) {}
    void Send(int Type, const void* Data, int Len);
    void OnMessage(int Type, const uint8_t* Data, int Len);
    void OnSDList(const uint8_t* Data, int Len);

    static void AVProc(P2PHandle h, int32_t isVideo, const uint8_t* data, int32_t len, void* user);
    static void MessageProc(P2PHandle h, int32_t type, const uint8_t* data, int32_t len, void* user);
    static void PlaybackProc(P2PHandle h, int32_t reserved, const uint8_t* data, int32_t len, void* user);

    ISessionOwner* owner_;
    P2PHandle handle_ = 0;
    TConnectRecord record_{};
    std::atomic<bool> closing_{false};
    std::atomic<int> connState_{-1};
    std::atomic<int> errorState_{-1};
    std::atomic<bool> videoWanted_{false};
    std::atomic<bool> videoStarted_{false};
    std::atomic<int> stream_{0};
    std::mutex videoLock_;             // StartVideo on a host thread against the connected message

    std::mutex receiverLock_;          // receiver pairs: swapped under it, called outside it
    TDevDataProc playProc_ = nullptr;
    void* playUser_ = nullptr;
    TDevSDFileListProc listProc_ = nullptr;
    void* listUser_ = nullptr;
    std::mutex sdLock_;
    char sdName_[128] = {};
    int32_t sdPos_ = 0;
};
