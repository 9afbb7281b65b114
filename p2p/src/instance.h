// One P2P instance: an I/O thread that runs the directory lookup, the TLS session and the frame
// exchange and calls the audio/video procedure itself, and a delivery thread each for the message
// and the playback procedures, fed by bounded FIFOs. Audio/video that cannot go at once (the
// host has not returned from the login message yet, or packets wait) waits in a bounded FIFO of
// its own, taken one packet a turn between reads. A slow message procedure never holds back the
// pictures; a slow audio/video procedure loses pictures, not messages. No lock of ours is held
// while a procedure runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "P2PAPI.h"
#include "channel.h"
#include "item_queue.h"
#include "wire.h"

namespace kv::p2p {

class Instance;

// The library thread the caller runs on, if any (its instance), for the "own thread" rules.
Instance* CurrentLibraryInstance();
bool OnLibraryThread();
void MarkLibraryThread();

class Instance : public std::enable_shared_from_this<Instance> {
public:
    Instance(P2PHandle h, const ServerConfig& cfg, SSL_CTX* ctx);
    ~Instance();

    void StartThreads();
    P2PHandle Handle() const { return handle_; }

    void SetAvProc(P2P_AVDataProc p, void* user);
    void SetMessageProc(P2P_MessageProc p, void* user);
    void SetPlaybackProc(P2P_PlaybackProc p, void* user);

    int32_t Connect(const char* id, const char* user, const char* password, uint8_t flags);
    int32_t StartVideo(int32_t stream);
    int32_t StopVideo();
    int32_t SetAudio(bool on);
    int32_t SetTalk(bool on);
    int32_t TalkData(const uint8_t* data, int32_t len);
    int32_t SendMessage(int32_t type, const uint8_t* data, int32_t len);
    int32_t Close();

    // Stops every delivery; no procedure starts after this returns.
    void MarkDestroyed();
    // Joins every thread of the instance (not from one of them).
    void Join();
    // True when the calling thread is one of this instance's.
    bool IsOwnThread() const;

    // For the fuzz target of the session: bytes a camera sends after the TLS handshake go through
    // the frame reader, the WELCOME check and the frame handling of a logged-in session, on a
    // local socket pair instead of TLS. The status the session would end with; 0 while it would
    // go on. Only on an instance whose threads were never started.
    int32_t ReplayCameraBytes(const uint8_t* data, size_t len);

private:
    using Item = QueueItem;
    // A delivery FIFO and the thread that waits on it.
    struct Queue : ItemQueue {
        explicit Queue(const Pool& pool) : ItemQueue(pool) {}
        std::condition_variable cv;
        int waiting = 0;   // delivery threads asleep on cv: only then is a new item worth a wake
        void Notify() {
            if (waiting > 0) cv.notify_one();
        }
    };
    struct Request {
        uint64_t gen = 0;
        std::string id, user, password;
        bool idValid = false;
        uint8_t flags = 0;
    };
    enum class End { Failed, Aborted };

    // Delivery.
    void MessageLoop();
    void PlaybackLoop();
    // I/O thread: one call of the audio/video procedure.
    void DeliverAv(int32_t isVideo, const uint8_t* data, size_t len);
    // I/O thread: the next waiting packet of session gen, unless this turn delivered one already;
    // true when more wait.
    bool DeliverQueuedAv(uint64_t gen);
    // A thread of this instance running fn, named name.
    std::thread LibraryThread(void (Instance::*fn)(), const char* name);
    bool PopItem(Queue& q, Item& out, bool gated);
    void PostStatus(uint64_t gen, int32_t type, int32_t value);
    void PostMessage(uint64_t gen, int32_t type, const uint8_t* data, size_t len);
    bool MessagesFull() const;       // under mutex_
    bool PlaybackFull() const;       // under mutex_
    void DropQueuedAv(int32_t isVideo);   // under mutex_: what is queued of a stream switched off

    // I/O.
    void IoLoop();
    // One attempt and, once logged in, the session. True when the attempt failed before its
    // login in a way that a later attempt may not (status 4) and nothing ended it meanwhile.
    bool RunSession(const Request& req);
    bool Aborted(uint64_t gen);
    End Lookup(const Request& req, LookupReply& reply);
    End Login(const Request& req, const LookupReply& reply, std::unique_ptr<Channel>& ch, uint8_t& mode);
    End Exchange(const Request& req, Channel& ch);
    void HandleFrame(const Request& req, Channel& ch, Frame& f, bool& ended, int32_t& endStatus);
    static int32_t WelcomeStatus(const Frame& f, uint8_t& mode);   // kStatusLoggedIn when accepted
    void SyncControl(Channel& ch);
    void MoveOutgoing(Channel& ch);

    const P2PHandle handle_;
    const ServerConfig cfg_;
    SSL_CTX* const ctx_;

    mutable std::mutex mutex_;
    std::condition_variable ioCv_;
    Queue msgQ_{kMsgItemPool}, avQ_{kAvItemPool}, pbQ_{kAvItemPool};
    std::atomic<bool> destroyed_{false};
    uint64_t gen_ = 0;                // session generation: bumped by Connect and Close
    uint64_t avOpenGen_ = 0;          // the generation whose 0/2 the message procedure returned from
    bool loggedIn_ = false;
    bool requestPending_ = false;
    Request request_;

    // Desired stream state (applied by the I/O thread).
    bool videoOn_ = false;
    int32_t stream_ = 0;
    bool audioOn_ = false;
    bool talkOn_ = false;
    // What the camera was last told.
    bool sentVideo_ = false;
    int32_t sentStream_ = 0;
    bool sentAudio_ = false;
    bool sentTalk_ = false;

    std::deque<std::vector<uint8_t>> outMsgs_;
    size_t outBytes_ = 0;
    std::deque<std::vector<uint8_t>> talk_;
    bool readBlocked_ = false;        // the I/O thread waits for the delivery queues to drain

    std::mutex procMutex_;
    P2P_AVDataProc avProc_ = nullptr;
    void* avUser_ = nullptr;
    P2P_MessageProc msgProc_ = nullptr;
    void* msgUser_ = nullptr;
    P2P_PlaybackProc pbProc_ = nullptr;
    void* pbUser_ = nullptr;

    Waker waker_;
    std::thread io_, msgThread_, pbThread_;
    Item avOut_;                       // I/O thread: the waiting packet being delivered
    bool avTurnUsed_ = false;          // I/O thread: this turn called the audio/video procedure
    std::atomic<int> lastAlert_{-1};   // the last TLS alert the camera sent
    int32_t endStatus_ = 0;            // I/O thread only: how the session attempt ended
    friend void InfoCallback(const SSL* ssl, int where, int ret);
};

// Key cache shared by every instance: one derivation per (ID, user, password) per process, a few
// side by side, the rest in the order asked. `aborted` is asked whenever the waiter wakes: a
// session closed meanwhile (WakePskWaiters with its owner) derives nothing (nullopt), so closing
// with many cameras still connecting waits for the derivations already running only.
std::optional<PskKey> CachedPsk(const std::string& normId, const std::string& user, const std::string& password,
                                const void* owner, const std::function<bool()>& aborted = {});
void WakePskWaiters(const void* owner);
uint64_t PskDerivations();
// Frees the cache with its keys once no instance is left (the library's de-initialisation): the
// next login starts a new one.
void ReleasePskCache();

}  // namespace kv::p2p
