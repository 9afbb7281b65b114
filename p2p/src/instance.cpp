#include "instance.h"

#include "psk_queue.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace kv::p2p {

namespace {

constexpr size_t kMaxOutMsgs = 256;
constexpr size_t kMaxOutBytes = 1u << 20;
constexpr size_t kMaxMsgsBeforeLogin = 64;
constexpr size_t kMaxTalkBlocks = 16;
constexpr size_t kMsgQueueItems = 1024;
constexpr size_t kMsgQueueBytes = 4u << 20;
constexpr size_t kPbQueueItems = 100;
constexpr size_t kPbQueueBytes = 8u << 20;
constexpr size_t kAvQueueItems = 100;
constexpr size_t kAvQueueBytes = 8u << 20;
// The spares each queue's pool keeps are held to the queue's own byte bound.
static_assert(kMsgItemPool.keepBytes == kMsgQueueBytes && kAvItemPool.keepBytes == kAvQueueBytes &&
              kAvItemPool.keepBytes == kPbQueueBytes);
constexpr size_t kChannelHighWater = 256u * 1024;
// What may wait on the socket for a camera at most (answers to its PINGs included); a camera
// that lets more pile up is not reading and is dropped.
constexpr size_t kChannelMaxBytes = 1u << 20;

// Alerts a camera sends when the PSK does not match (unknown identity, bad binder).
constexpr int kAlertIllegalParameter = 47;
constexpr int kAlertDecryptError = 51;
constexpr int kAlertUnknownPskIdentity = 115;

constexpr int32_t kStatusConnecting = 3;
constexpr int32_t kStatusLoggedIn = 2;
constexpr int32_t kStatusIllegalId = 1;
constexpr int32_t kStatusConnectFailed = 4;
constexpr int32_t kStatusOffline = 6;
constexpr int32_t kStatusAuth = 7;

// In the static TLS block (the library is loaded with dlopen, where the default model makes every
// thread that calls in allocate a block lazily, freed again by whoever joins or detaches it: the
// host's threads come and go with each connection).
[[gnu::tls_model("initial-exec")]] thread_local Instance* tlInstance = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool tlLibraryThread = false;

const uint8_t kEmpty[1] = {0};

struct PskClientData {
    Instance* instance = nullptr;
    std::string identity;
    PskKey key{};
};

int PskUseSession(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen, SSL_SESSION** sess) {
    auto* data = static_cast<PskClientData*>(SSL_get_app_data(ssl));
    *sess = nullptr;
    if (!data) return 0;
    SSL_SESSION* s = MakePskSession(ssl, data->key);
    if (!s) return 0;
    if (md && md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(s))) {
        SSL_SESSION_free(s);
        return 1;   // no usable PSK for this digest
    }
    *id = reinterpret_cast<const unsigned char*>(data->identity.data());
    *idlen = data->identity.size();
    *sess = s;
    return 1;
}

// The key cache lives from the first login after the library is initialised to its
// de-initialisation (ReleasePskCache): a library unloaded after that leaves no key behind. Each
// caller holds the queue while it uses it. The pointer itself is never destroyed: a derivation may
// still run when the process exits without P2PAPI_DeInitial.
union PskHolder {
    std::shared_ptr<PskQueue> queue;
    PskHolder() : queue() {}
    ~PskHolder() {}
};
std::mutex gPskLock;
PskHolder gPsk;

std::shared_ptr<PskQueue> Psk() {
    std::lock_guard<std::mutex> g(gPskLock);
    if (!gPsk.queue) gPsk.queue = std::make_shared<PskQueue>();
    return gPsk.queue;
}

}  // namespace

void InfoCallback(const SSL* ssl, int where, int ret) {
    if (!(where & SSL_CB_READ_ALERT)) return;
    auto* data = static_cast<PskClientData*>(SSL_get_app_data(ssl));
    if (data && data->instance) data->instance->lastAlert_.store(ret & 0xFF);
}

Instance* CurrentLibraryInstance() { return tlInstance; }
bool OnLibraryThread() { return tlLibraryThread; }
void MarkLibraryThread() { tlLibraryThread = true; }

std::optional<PskKey> CachedPsk(const std::string& normId, const std::string& user, const std::string& password,
                                const void* owner, const std::function<bool()>& aborted) {
    return Psk()->Get(normId, user, password, owner, aborted);
}

void WakePskWaiters(const void* owner) {
    std::shared_ptr<PskQueue> queue;
    {
        std::lock_guard<std::mutex> g(gPskLock);
        queue = gPsk.queue;
    }
    if (queue) queue->Wake(owner);   // no queue: nobody waits in one
}

uint64_t PskDerivations() { return Psk()->Derivations(); }

void ReleasePskCache() {
    std::shared_ptr<PskQueue> queue;
    {
        std::lock_guard<std::mutex> g(gPskLock);
        queue.swap(gPsk.queue);
    }
}

Instance::Instance(P2PHandle h, const ServerConfig& cfg, SSL_CTX* ctx) : handle_(h), cfg_(cfg), ctx_(ctx) {}

Instance::~Instance() {
    MarkDestroyed();
    Join();
}

std::thread Instance::LibraryThread(void (Instance::*fn)(), const char* name) {
    return std::thread([this, fn, name] {
        pthread_setname_np(pthread_self(), name);
        tlInstance = this;
        tlLibraryThread = true;
        try {
            (this->*fn)();
        } catch (...) {
        }
    });
}

void Instance::StartThreads() {
    io_ = LibraryThread(&Instance::IoLoop, "p2p-io");
    msgThread_ = LibraryThread(&Instance::MessageLoop, "p2p-msg");
    // The playback thread comes with the first playback data: most sessions only ever show live
    // pictures, and hundreds of them start and end a thread less each.
}

bool Instance::IsOwnThread() const { return tlInstance == this; }

void Instance::MarkDestroyed() {
    {
        std::lock_guard<std::mutex> lock(procMutex_);
        avProc_ = nullptr;
        msgProc_ = nullptr;
        pbProc_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        destroyed_ = true;
        ++gen_;
        requestPending_ = false;
        loggedIn_ = false;
        for (Queue* q : {&msgQ_, &avQ_, &pbQ_}) {
            q->Clear();
            q->cv.notify_all();
        }
        outMsgs_.clear();
        outBytes_ = 0;
        talk_.clear();
        ioCv_.notify_all();
    }
    waker_.Wake();
    WakePskWaiters(this);
}

void Instance::Join() {
    for (std::thread* t : {&io_, &msgThread_, &pbThread_}) {
        if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    }
}

void Instance::SetAvProc(P2P_AVDataProc p, void* user) {
    std::lock_guard<std::mutex> lock(procMutex_);
    if (destroyed_) return;
    avProc_ = p;
    avUser_ = user;
}

void Instance::SetMessageProc(P2P_MessageProc p, void* user) {
    std::lock_guard<std::mutex> lock(procMutex_);
    if (destroyed_) return;
    msgProc_ = p;
    msgUser_ = user;
}

void Instance::SetPlaybackProc(P2P_PlaybackProc p, void* user) {
    std::lock_guard<std::mutex> lock(procMutex_);
    if (destroyed_) return;
    pbProc_ = p;
    pbUser_ = user;
}

// ---- calls from the host -------------------------------------------------------------------

int32_t Instance::Connect(const char* id, const char* user, const char* password, uint8_t flags) {
    Request req;
    req.idValid = id && NormaliseId(id, req.id);
    req.user = user ? user : "";
    req.password = password ? password : "";
    req.flags = flags;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (destroyed_) return -1;
        req.gen = ++gen_;
        request_ = std::move(req);
        requestPending_ = true;
        loggedIn_ = false;
        outMsgs_.clear();
        outBytes_ = 0;
        talk_.clear();
        sentVideo_ = sentAudio_ = sentTalk_ = false;
        PostStatus(request_.gen, 0, kStatusConnecting);
        ioCv_.notify_all();
    }
    waker_.Wake();
    WakePskWaiters(this);
    return 0;
}

int32_t Instance::StartVideo(int32_t stream) {
    if (stream < 0) return -3;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        videoOn_ = true;
        stream_ = stream;
    }
    waker_.Wake();
    return 0;
}

void Instance::DropQueuedAv(int32_t isVideo) {
    auto& items = avQ_.items;
    for (auto it = items.begin(); it != items.end();) {
        if (it->code == isVideo) {
            avQ_.bytes -= it->data.size();
            it = avQ_.Drop(it);
        } else {
            ++it;
        }
    }
}

int32_t Instance::StopVideo() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        videoOn_ = false;
        DropQueuedAv(1);
    }
    waker_.Wake();
    return 0;
}

int32_t Instance::SetAudio(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        audioOn_ = on;
        if (!on) DropQueuedAv(0);
    }
    waker_.Wake();
    return 0;
}

int32_t Instance::SetTalk(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        talkOn_ = on;
        if (!on) talk_.clear();
    }
    waker_.Wake();
    return 0;
}

int32_t Instance::TalkData(const uint8_t* data, int32_t len) {
    if (!data || len < 1 || static_cast<size_t>(len) > kMaxTalk) return -3;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!talkOn_ || !loggedIn_) return 0;   // dropped: nobody listens
        talk_.push_back(MakeFrame(kTalk, data, static_cast<size_t>(len)));
        while (talk_.size() > kMaxTalkBlocks) talk_.pop_front();
    }
    waker_.Wake();
    return 0;
}

int32_t Instance::SendMessage(int32_t type, const uint8_t* data, int32_t len) {
    if (len < 0 || static_cast<size_t>(len) > kMaxMsgPayload || (len > 0 && !data)) return -3;
    std::vector<uint8_t> body(4 + static_cast<size_t>(len));
    PutI32(body, 0, type);
    if (len > 0) std::memcpy(body.data() + 4, data, static_cast<size_t>(len));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (destroyed_) return -1;
        size_t limit = loggedIn_ ? kMaxOutMsgs : kMaxMsgsBeforeLogin;
        if (outMsgs_.size() >= limit || outBytes_ + body.size() + kHeaderSize > kMaxOutBytes) return -4;
        outBytes_ += body.size() + kHeaderSize;
        outMsgs_.push_back(MakeFrame(kMsg, body));
    }
    waker_.Wake();
    return 0;
}

int32_t Instance::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++gen_;
        ioCv_.notify_all();   // a retry waiting for its turn ends
        requestPending_ = false;
        loggedIn_ = false;
        outMsgs_.clear();
        outBytes_ = 0;
        talk_.clear();
        for (Queue* q : {&msgQ_, &avQ_, &pbQ_}) q->Clear();
    }
    waker_.Wake();
    WakePskWaiters(this);
    return 0;
}

// ---- delivery ------------------------------------------------------------------------------

void Instance::PostStatus(uint64_t gen, int32_t type, int32_t value) {
    Item& item = msgQ_.Emplace(4);
    item.gen = gen;
    item.code = type;
    item.status = true;
    item.data.resize(4);
    PutI32(item.data, 0, value);
    msgQ_.bytes += item.data.size();
    msgQ_.Notify();
}

void Instance::PostMessage(uint64_t gen, int32_t type, const uint8_t* data, size_t len) {
    // One read can bring thousands of short messages: those beyond the bound are dropped, the
    // newest, as a queue full before the read would not have read them. States (PostStatus) are
    // few and always kept.
    if (msgQ_.items.size() >= kMsgQueueItems || msgQ_.bytes + len > kMsgQueueBytes) return;
    Item& item = msgQ_.Emplace(len);
    item.gen = gen;
    item.code = type;
    msgQ_.Fill(item, data, len);
    msgQ_.bytes += item.data.size();
    msgQ_.Notify();
}

bool Instance::MessagesFull() const {
    return msgQ_.items.size() >= kMsgQueueItems || msgQ_.bytes >= kMsgQueueBytes;
}

bool Instance::PlaybackFull() const {
    return pbQ_.items.size() >= kPbQueueItems || pbQ_.bytes >= kPbQueueBytes;
}

bool Instance::PopItem(Queue& q, Item& out, bool gated) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (destroyed_) return false;
        if (q.items.empty()) {
            ++q.waiting;
            q.cv.wait(lock);
            --q.waiting;
            continue;
        }
        Item& front = q.items.front();
        if (front.gen != gen_) {
            q.bytes -= front.data.size();
            q.Drop(q.items.begin());
            continue;
        }
        if (gated && avOpenGen_ != front.gen) {
            ++q.waiting;
            q.cv.wait(lock);
            --q.waiting;
            continue;
        }
        bool wasBlocked = readBlocked_;
        q.bytes -= front.data.size();
        // The buffers change hands: the node goes back with the one the caller gave up.
        out.gen = front.gen;
        out.code = front.code;
        out.status = front.status;
        out.data.swap(front.data);
        q.Drop(q.items.begin());
        if (wasBlocked && !MessagesFull() && !PlaybackFull()) {
            readBlocked_ = false;
            waker_.Wake();
        }
        return true;
    }
}

void Instance::MessageLoop() {
    Item item;
    while (PopItem(msgQ_, item, false)) {
        P2P_MessageProc proc;
        void* user;
        {
            std::lock_guard<std::mutex> lock(procMutex_);
            proc = msgProc_;
            user = msgUser_;
        }
        const uint8_t* data = item.data.empty() ? kEmpty : item.data.data();
        if (proc) proc(handle_, item.code, data, static_cast<int32_t>(item.data.size()), user);
        if (item.status && item.code == 0 && GetI32(item.data.data()) == kStatusLoggedIn) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (item.gen == gen_) {
                avOpenGen_ = item.gen;
                pbQ_.cv.notify_all();
                waker_.Wake();   // the I/O thread delivers what waited for this
            }
        }
    }
}

void Instance::DeliverAv(int32_t isVideo, const uint8_t* data, size_t len) {
    P2P_AVDataProc proc;
    void* user;
    {
        std::lock_guard<std::mutex> lock(procMutex_);
        proc = avProc_;
        user = avUser_;
    }
    if (proc) proc(handle_, isVideo, data, static_cast<int32_t>(len), user);
}

bool Instance::DeliverQueuedAv(uint64_t gen) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (destroyed_ || gen != gen_) return false;
        // What an earlier session left (a Connect without a Close) is never delivered.
        while (!avQ_.items.empty() && avQ_.items.front().gen != gen) {
            avQ_.bytes -= avQ_.items.front().data.size();
            avQ_.Drop(avQ_.items.begin());
        }
        if (avOpenGen_ != gen || avQ_.items.empty()) return false;
        if (avTurnUsed_) return true;
        Item& front = avQ_.items.front();
        avQ_.bytes -= front.data.size();
        // The buffers change hands: the node goes back with the one delivered last time.
        avOut_.code = front.code;
        avOut_.data.swap(front.data);
        avQ_.Drop(avQ_.items.begin());
    }
    DeliverAv(avOut_.code, avOut_.data.data(), avOut_.data.size());
    std::lock_guard<std::mutex> lock(mutex_);
    return !destroyed_ && gen == gen_ && !avQ_.items.empty();
}

void Instance::PlaybackLoop() {
    Item item;
    while (PopItem(pbQ_, item, true)) {
        P2P_PlaybackProc proc;
        void* user;
        {
            std::lock_guard<std::mutex> lock(procMutex_);
            proc = pbProc_;
            user = pbUser_;
        }
        if (proc) proc(handle_, 0, item.data.data(), static_cast<int32_t>(item.data.size()), user);
    }
}

// ---- I/O -----------------------------------------------------------------------------------

bool Instance::Aborted(uint64_t gen) {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyed_ || gen != gen_;
}

void Instance::IoLoop() {
    for (;;) {
        Request req;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ioCv_.wait(lock, [this] { return destroyed_ || requestPending_; });
            if (destroyed_) return;
            req = request_;
            requestPending_ = false;
        }
        waker_.Drain();
        // A connect that failed before its login (the directory or the camera did not answer in
        // time, or was busy) goes on: the next attempt one retry period after the last one began,
        // so an attempt that a busy machine stretched past its deadlines is followed at once,
        // while a camera that refuses at once is not asked more often than that.
        for (;;) {
            const TimePoint began = SteadyClock::now();
            if (!RunSession(req)) break;
            std::unique_lock<std::mutex> lock(mutex_);
            const bool ended = ioCv_.wait_until(lock, began + std::chrono::milliseconds(cfg_.retryMs), [&] {
                return destroyed_ || requestPending_ || req.gen != gen_;
            });
            if (ended) break;
            PostStatus(req.gen, 0, kStatusConnecting);
        }
        // What the session's peer made the queues keep is not kept for the next one.
        std::lock_guard<std::mutex> lock(mutex_);
        for (Queue* q : {&msgQ_, &avQ_, &pbQ_}) q->Trim();
    }
}

bool Instance::RunSession(const Request& req) {
    int32_t status = kStatusConnectFailed;
    bool loggedIn = false;
    if (cfg_.valid && ctx_ && !req.idValid) {
        status = kStatusIllegalId;
    } else if (cfg_.valid && ctx_) {
        LookupReply reply;
        if (Lookup(req, reply) == End::Aborted) return false;
        if (reply.status == kLookupUnknown) {
            status = kStatusIllegalId;
        } else if (reply.status == kLookupOffline) {
            status = kStatusOffline;
        } else if (reply.status == kLookupOnline) {
            std::unique_ptr<Channel> ch;
            uint8_t mode = 0;
            endStatus_ = kStatusConnectFailed;
            if (Login(req, reply, ch, mode) == End::Aborted) return false;
            if (ch) {
                loggedIn = true;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (destroyed_ || req.gen != gen_) return false;
                    loggedIn_ = true;
                    // The mode first, so the host knows it before the first picture.
                    PostStatus(req.gen, 1, mode == 1 ? 0 : 1);
                    PostStatus(req.gen, 0, kStatusLoggedIn);
                }
                endStatus_ = kStatusConnectFailed;
                if (Exchange(req, *ch) == End::Aborted) return false;
            }
            status = endStatus_;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_ || req.gen != gen_) return false;
    loggedIn_ = false;
    // An unknown ID, a wrong password or a camera that says it is offline stay so: no retry.
    const bool retry = !loggedIn && status == kStatusConnectFailed && cfg_.valid && ctx_;
    // Messages sent before the login wait for the retry's login: the host asked once, and a busy
    // machine's first attempt running out of time is no answer to them.
    if (!retry) {
        outMsgs_.clear();
        outBytes_ = 0;
    }
    talk_.clear();
    PostStatus(req.gen, 0, status);
    return retry;
}

Instance::End Instance::Lookup(const Request& req, LookupReply& reply) {
    reply = LookupReply{};
    reply.status = 0xFF;
    std::vector<uint8_t> query = EncodeLookup(req.id);
    AbortCheck aborted = [this, &req] { return Aborted(req.gen); };
    for (const ServerEntry& entry : cfg_.entries) {
        if (Aborted(req.gen)) return End::Aborted;
        bool woken = false;
        int fd = ConnectTcp(entry.host, entry.port, SteadyClock::now() + std::chrono::milliseconds(cfg_.dirConnectMs),
                            &waker_, &woken, aborted);
        if (woken && Aborted(req.gen)) return End::Aborted;
        if (fd < 0) continue;
        Channel plain(fd, nullptr, {kLookupReply});
        TimePoint deadline = SteadyClock::now() + std::chrono::milliseconds(cfg_.dirConnectMs);
        if (!SendAllPlain(fd, query.data(), query.size(), deadline, &waker_, aborted)) {
            if (Aborted(req.gen)) return End::Aborted;
            continue;
        }
        bool answered = false, bad = false;
        while (!answered && !bad) {
            Wait w = WaitFd(fd, POLLIN, deadline, &waker_);
            if (w == Wait::Woken) {
                if (Aborted(req.gen)) return End::Aborted;
                waker_.Drain();
                continue;
            }
            if (w != Wait::Ready) {
                bad = true;
                break;
            }
            Channel::Io io = plain.Read(4096);
            Frame f;
            if (plain.NextFrame(f)) {
                LookupReply r;
                if (ParseLookupReply(f.body.data(), f.body.size(), r)) {
                    reply = r;
                    answered = true;
                } else {
                    bad = true;
                }
            } else if (io == Channel::Io::Closed || io == Channel::Io::Error) {
                bad = true;
            }
        }
        if (answered) break;
    }
    return End::Failed;   // the reply (or its absence) tells the outcome
}

Instance::End Instance::Login(const Request& req, const LookupReply& reply, std::unique_ptr<Channel>& out,
                              uint8_t& mode) {
    lastAlert_.store(-1);
    PskClientData psk;
    psk.instance = this;
    psk.identity = PskIdentity(req.id, req.user);
    const std::optional<PskKey> key = CachedPsk(req.id, req.user, req.password, this, [this, &req] { return Aborted(req.gen); });
    if (!key || Aborted(req.gen)) return End::Aborted;
    psk.key = *key;

    bool woken = false;
    int fd = ConnectTcp(reply.host, reply.port, SteadyClock::now() + std::chrono::milliseconds(cfg_.camConnectMs),
                        &waker_, &woken, [this, &req] { return Aborted(req.gen); });
    if (woken && Aborted(req.gen)) return End::Aborted;
    if (fd < 0) return End::Failed;
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) {
        ::close(fd);
        return End::Failed;
    }
    auto ch = std::make_unique<Channel>(fd, ssl, std::vector<uint8_t>{kWelcome, kMsg, kAv, kPing, kPong, kBye});
    BIO* bio = NewSocketBio(fd);
    if (!bio) return End::Failed;
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, &psk);
    SSL_set_psk_use_session_callback(ssl, PskUseSession);
    SSL_set_info_callback(ssl, InfoCallback);

    TimePoint deadline = SteadyClock::now() + std::chrono::milliseconds(cfg_.handshakeMs);
    auto fail = [&](int32_t status) {
        SSL_set_app_data(ssl, nullptr);
        endStatus_ = status;
        return End::Failed;
    };
    for (;;) {
        Channel::Io io = ch->Handshake(true);
        if (io == Channel::Io::Ok) break;
        if (io != Channel::Io::Want) {
            int alert = lastAlert_.load();
            bool pskFailed = alert == kAlertUnknownPskIdentity || alert == kAlertDecryptError || alert == kAlertIllegalParameter;
            return fail(pskFailed ? kStatusAuth : kStatusConnectFailed);
        }
        Wait w = WaitFd(fd, ch->PollEvents(false) ? ch->PollEvents(false) : POLLIN, deadline, &waker_);
        if (w == Wait::Woken) {
            if (Aborted(req.gen)) return End::Aborted;
            waker_.Drain();
        } else if (w != Wait::Ready) {
            return fail(kStatusConnectFailed);
        }
    }
    SSL_set_app_data(ssl, nullptr);
    if (SSL_session_reused(ssl) != 1) return fail(kStatusConnectFailed);

    uint8_t hello = req.flags;
    ch->QueueFrame(kHello, &hello, 1);
    for (;;) {
        if (ch->WantsWrite() && ch->Flush() == Channel::Io::Error) return fail(kStatusConnectFailed);
        Channel::Io io = ch->Read();
        if (io == Channel::Io::Error || io == Channel::Io::Closed) return fail(kStatusConnectFailed);
        Frame f;
        if (ch->NextFrame(f)) {
            int32_t status = WelcomeStatus(f, mode);
            if (status != kStatusLoggedIn) return fail(status);
            out = std::move(ch);
            return End::Failed;   // the caller tells success by the channel it got
        }
        if (ch->HasPending()) continue;
        Wait w = WaitFd(fd, ch->PollEvents(true), deadline, &waker_);
        if (w == Wait::Woken) {
            if (Aborted(req.gen)) return End::Aborted;
            waker_.Drain();
        } else if (w != Wait::Ready) {
            return fail(kStatusConnectFailed);
        }
    }
}

int32_t Instance::WelcomeStatus(const Frame& f, uint8_t& mode) {
    if (f.type == kBye) return f.body[0] == kByeOffline ? kStatusOffline : kStatusConnectFailed;
    if (f.type != kWelcome) return kStatusConnectFailed;
    if (f.body[0] == kWelcomeOffline) return kStatusOffline;
    if (f.body[0] != kWelcomeOk) return kStatusConnectFailed;
    mode = f.body[1];
    return kStatusLoggedIn;
}

int32_t Instance::ReplayCameraBytes(const uint8_t* data, size_t len) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    Request req;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        req.gen = ++gen_;
        loggedIn_ = true;
        videoOn_ = audioOn_ = true;
    }
    Channel ch(sv[0], nullptr, {kWelcome, kMsg, kAv, kPing, kPong, kBye});
    size_t at = 0;
    bool welcomed = false;
    int32_t status = 0;
    while (status == 0) {
        if (at < len) {
            ssize_t n = send(sv[1], data + at, len - at, MSG_NOSIGNAL);
            if (n > 0) at += static_cast<size_t>(n);
            if (at == len) shutdown(sv[1], SHUT_WR);
        }
        Channel::Io io = ch.Read();
        Frame f;
        bool ended = false;
        while (!ended && status == 0 && ch.NextFrame(f)) {
            if (!welcomed) {
                uint8_t mode = 0;
                status = WelcomeStatus(f, mode);
                if (status == kStatusLoggedIn) status = 0;
                welcomed = true;
                continue;
            }
            HandleFrame(req, ch, f, ended, status);
            std::lock_guard<std::mutex> lock(mutex_);
            // Nobody delivers here: what the procedures would take is taken at once.
            if (MessagesFull() || PlaybackFull() || avQ_.items.size() >= kAvQueueItems) {
                for (Queue* q : {&msgQ_, &avQ_, &pbQ_}) q->Clear();
            }
        }
        if (status != 0) break;
        if (io == Channel::Io::Error) status = kStatusConnectFailed;
        else if (io == Channel::Io::Closed) break;
        else if (io == Channel::Io::Want && at == len) break;
    }
    ::close(sv[1]);
    std::lock_guard<std::mutex> lock(mutex_);
    ++gen_;
    loggedIn_ = false;
    for (Queue* q : {&msgQ_, &avQ_, &pbQ_}) q->Clear();
    return status;
}

void Instance::SyncControl(Channel& ch) {
    auto ctrl = [&ch](uint8_t op, int32_t arg) {
        const uint32_t u = static_cast<uint32_t>(arg);
        const uint8_t body[8] = {op, 0, 0, 0, static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                                 static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
        ch.QueueFrame(kCtrl, body, sizeof body);
    };
    std::lock_guard<std::mutex> lock(mutex_);
    if (videoOn_ && (!sentVideo_ || sentStream_ != stream_)) {
        ctrl(kCtrlVideoOn, stream_);
        sentVideo_ = true;
        sentStream_ = stream_;
    } else if (!videoOn_ && sentVideo_) {
        ctrl(kCtrlVideoOff, 0);
        sentVideo_ = false;
    }
    if (audioOn_ != sentAudio_) {
        ctrl(audioOn_ ? kCtrlAudioOn : kCtrlAudioOff, 0);
        sentAudio_ = audioOn_;
    }
    if (talkOn_ != sentTalk_) {
        ctrl(talkOn_ ? kCtrlTalkOn : kCtrlTalkOff, 0);
        sentTalk_ = talkOn_;
    }
}

void Instance::MoveOutgoing(Channel& ch) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!outMsgs_.empty() && ch.QueuedBytes() < kChannelHighWater) {
        outBytes_ -= outMsgs_.front().size();
        ch.Queue(std::move(outMsgs_.front()));
        outMsgs_.pop_front();
    }
    while (!talk_.empty() && ch.QueuedBytes() < kChannelHighWater) {
        ch.Queue(std::move(talk_.front()));
        talk_.pop_front();
    }
}

void Instance::HandleFrame(const Request& req, Channel& ch, Frame& f, bool& ended, int32_t& endStatus) {
    switch (f.type) {
    case kMsg: {
        int32_t type = GetI32(f.body.data());
        if (type == 0 || type == 1) return;   // connection states are ours to report, never a camera's
        std::lock_guard<std::mutex> lock(mutex_);
        if (req.gen == gen_) PostMessage(req.gen, type, f.body.data() + 4, f.body.size() - 4);
        return;
    }
    case kAv: {
        uint8_t channel = f.body[0];
        const uint8_t* packet = f.body.data() + kAvPrefix;
        size_t len = f.body.size() - kAvPrefix;
        std::unique_lock<std::mutex> lock(mutex_);
        if (req.gen != gen_) return;
        if (channel == kChanPlayback) {
            // Only this thread starts it; Join joins this thread first.
            if (!pbThread_.joinable()) pbThread_ = LibraryThread(&Instance::PlaybackLoop, "p2p-pb");
            // A read can bring thousands of short frames: beyond the bound they are dropped as
            // live video is.
            if (pbQ_.items.size() >= kPbQueueItems || pbQ_.bytes + len > kPbQueueBytes) return;
            Item& item = pbQ_.Emplace(len);
            item.gen = req.gen;
            pbQ_.Fill(item, packet, len);
            pbQ_.bytes += len;
            pbQ_.Notify();
            return;
        }
        bool video = channel == kChanVideo;
        if (video ? !videoOn_ : !audioOn_) return;
        if (!avTurnUsed_ && avOpenGen_ == req.gen && avQ_.items.empty() && !destroyed_) {
            // Nothing waits before it and the host has taken the login: straight from the frame.
            avTurnUsed_ = true;
            lock.unlock();
            DeliverAv(video ? 1 : 0, packet, len);
            return;
        }
        bool full = avQ_.items.size() >= kAvQueueItems || avQ_.bytes + len > kAvQueueBytes;
        if (full) {
            if (video) return;   // a hole in the numbers; the next I frame recovers
            auto it = std::find_if(avQ_.items.begin(), avQ_.items.end(), [](const Item& i) { return i.code == 0; });
            if (it == avQ_.items.end()) return;
            avQ_.bytes -= it->data.size();
            avQ_.Drop(it);
        }
        Item& item = avQ_.Emplace(len);
        item.gen = req.gen;
        item.code = video ? 1 : 0;
        avQ_.Fill(item, packet, len);
        avQ_.bytes += len;
        return;
    }
    case kPing:
        if (ch.QueuedBytes() + kHeaderSize + f.body.size() > kChannelMaxBytes) {
            ended = true;   // it floods us and does not read our answers
            endStatus = kStatusConnectFailed;
            return;
        }
        ch.QueueFrame(kPong, f.body.data(), f.body.size());
        return;
    case kPong:
        return;
    case kBye:
        ended = true;
        endStatus = f.body[0] == kByeOffline ? kStatusOffline : kStatusConnectFailed;
        return;
    default:   // a second WELCOME
        ended = true;
        endStatus = kStatusConnectFailed;
        return;
    }
}

Instance::End Instance::Exchange(const Request& req, Channel& ch) {
    const int64_t keepalive = cfg_.keepaliveMs;
    int64_t lastRecv = MonotonicMs();   // the last whole frame, not the last byte
    int64_t lastSend = lastRecv;
    int64_t lastDrain = lastRecv;       // the socket last took bytes, or had none waiting
    auto lost = [this](int32_t status) {
        endStatus_ = status;
        return End::Failed;
    };
    Frame f;   // its buffer goes round with the reader's for every frame of the session
    for (;;) {
        if (Aborted(req.gen)) {
            uint8_t reason = kByeClose;
            ch.QueueFrame(kBye, &reason, 1);
            ch.Flush();
            return End::Aborted;
        }
        // One call of the audio/video procedure a turn: between two, the socket is read and what
        // came queued (video dropped when full), so a slow procedure neither delays the messages
        // behind pictures in the stream nor lets the pictures fall ever further behind.
        avTurnUsed_ = false;
        bool blocked;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocked = MessagesFull() || PlaybackFull();
            readBlocked_ = blocked;
        }
        int64_t now = MonotonicMs();
        if (!blocked) {
            Channel::Io io = ch.Read();
            // Frames that arrived whole before a fault are still delivered, in order. Only a
            // whole frame shows the camera alive: a byte now and then keeps nothing open.
            bool ended = false;
            int32_t endStatus = 0;
            while (!ended && ch.NextFrame(f)) {
                lastRecv = now;
                HandleFrame(req, ch, f, ended, endStatus);
            }
            if (ended) return lost(endStatus);
            if (io == Channel::Io::Error || io == Channel::Io::Closed) return lost(kStatusConnectFailed);
        } else {
            lastRecv = now;   // the peer is not to blame while we hold back
        }
        bool moreAv = DeliverQueuedAv(req.gen);
        size_t before = ch.QueuedBytes();
        SyncControl(ch);
        MoveOutgoing(ch);
        if (ch.QueuedBytes() != before) lastSend = now;
        if (now - lastSend >= keepalive) {
            uint8_t stamp[8];
            uint64_t ms = static_cast<uint64_t>(now);
            for (int i = 0; i < 8; ++i) stamp[i] = static_cast<uint8_t>(ms >> (8 * i));
            ch.QueueFrame(kPing, stamp, sizeof stamp);
            lastSend = now;
        }
        size_t queued = ch.QueuedBytes();
        if (ch.WantsWrite() && ch.Flush() == Channel::Io::Error) return lost(kStatusConnectFailed);
        if (ch.QueuedBytes() == 0 || ch.QueuedBytes() < queued) lastDrain = now;
        if (ch.QueuedBytes() > kChannelMaxBytes) return lost(kStatusConnectFailed);
        if (now - lastRecv >= 3 * keepalive) return lost(kStatusConnectFailed);
        if (now - lastDrain >= 3 * keepalive) return lost(kStatusConnectFailed);   // it stopped reading
        if (moreAv || (!blocked && ch.HasPending())) continue;

        int64_t wait = std::min(keepalive - (now - lastSend), 3 * keepalive - (now - lastRecv));
        if (ch.QueuedBytes() > 0) wait = std::min(wait, 3 * keepalive - (now - lastDrain));
        wait = std::max<int64_t>(wait, 1);
        pollfd p[2] = {{ch.Fd(), ch.PollEvents(!blocked), 0}, {waker_.Fd(), POLLIN, 0}};
        int r = poll(p, 2, static_cast<int>(wait));
        if (r < 0 && errno != EINTR) return lost(kStatusConnectFailed);
        if (r > 0 && (p[1].revents & POLLIN)) waker_.Drain();
        if (r > 0 && (p[0].revents & (POLLERR | POLLNVAL))) return lost(kStatusConnectFailed);
    }
}

}  // namespace kv::p2p
