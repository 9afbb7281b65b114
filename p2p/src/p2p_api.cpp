// The exported P2PAPI_* functions over the process-wide library state.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include <openssl/ssl.h>

#include "P2PAPI.h"
#include "instance.h"

using kv::p2p::Instance;

namespace {

// OpenSSL registers its exit-time cleanup when first initialised. Doing that as this library
// loads puts the cleanup after the destructors of whatever loads us (the plug-in calls
// P2PAPI_DeInitial from one), so sessions never outlive OpenSSL.
__attribute__((constructor)) void InitialiseOpenSsl() { OPENSSL_init_ssl(0, nullptr); }

struct Reaper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

struct Library {
    std::mutex mutex;
    bool initialized = false;
    kv::p2p::ServerConfig cfg;
    SSL_CTX* ctx = nullptr;
    std::map<P2PHandle, std::shared_ptr<Instance>> instances;
    P2PHandle lastHandle = 0;          // never reused in a process
    std::vector<Reaper> reapers;
};

// Never destroyed (threads may still run when the process exits without P2PAPI_DeInitial), and in
// the library's own storage: what it holds besides is freed by P2PAPI_DeInitial, so a library
// unloaded after that leaves nothing behind.
union LibraryHolder {
    Library lib;
    LibraryHolder() : lib() {}
    ~LibraryHolder() {}
};
LibraryHolder gLibrary;

Library& Lib() { return gLibrary.lib; }

std::shared_ptr<Instance> Find(P2PHandle h) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    auto it = lib.instances.find(h);
    return it == lib.instances.end() ? nullptr : it->second;
}

// Joins reapers that have finished (under the library mutex).
void PurgeReapers(Library& lib) {
    for (auto it = lib.reapers.begin(); it != lib.reapers.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = lib.reapers.erase(it);
        } else {
            ++it;
        }
    }
}

template <typename F>
int32_t Guard(F&& f) {
    try {
        return f();
    } catch (...) {
        return -3;
    }
}

template <typename F>
int32_t WithInstance(P2PHandle h, F&& f) {
    return Guard([&]() -> int32_t {
        auto inst = Find(h);
        if (!inst) return -1;
        return f(*inst);
    });
}

}  // namespace

extern "C" {

int32_t P2PAPI_InitialWithServer(const char* serverText) {
    return Guard([&]() -> int32_t {
        Library& lib = Lib();
        std::lock_guard<std::mutex> lock(lib.mutex);
        if (lib.initialized) return 0;   // the first server text wins
        lib.cfg = kv::p2p::ParseServerText(serverText);
        lib.ctx = kv::p2p::NewClientContext();
        lib.initialized = true;
        return 0;
    });
}

int32_t P2PAPI_DeInitial(void) {
    return Guard([&]() -> int32_t {
        if (kv::p2p::OnLibraryThread()) return -5;
        Library& lib = Lib();
        std::map<P2PHandle, std::shared_ptr<Instance>> instances;
        std::vector<Reaper> reapers;
        SSL_CTX* ctx = nullptr;
        {
            std::lock_guard<std::mutex> lock(lib.mutex);
            if (!lib.initialized) return -2;
            instances.swap(lib.instances);
            reapers.swap(lib.reapers);
            ctx = lib.ctx;
            lib.ctx = nullptr;
            lib.cfg = {};
            lib.initialized = false;
        }
        for (auto& [h, inst] : instances) inst->MarkDestroyed();
        for (auto& [h, inst] : instances) inst->Join();
        instances.clear();
        for (auto& r : reapers) r.thread.join();
        if (ctx) SSL_CTX_free(ctx);
        // No instance is left to log in or hold a socket: the keys and the sockets' method go too.
        kv::p2p::ReleasePskCache();
        kv::p2p::ReleaseSocketBioMethod();
        return 0;
    });
}

int32_t P2PAPI_CreateInstance(P2PHandle* out) {
    return Guard([&]() -> int32_t {
        if (!out) return -3;
        Library& lib = Lib();
        std::lock_guard<std::mutex> lock(lib.mutex);
        if (!lib.initialized) return -2;
        PurgeReapers(lib);
        P2PHandle h = ++lib.lastHandle;
        auto inst = std::make_shared<Instance>(h, lib.cfg, lib.ctx);
        inst->StartThreads();
        lib.instances.emplace(h, inst);
        *out = h;
        return 0;
    });
}

int32_t P2PAPI_DestroyInstance(P2PHandle h) {
    return Guard([&]() -> int32_t {
        Library& lib = Lib();
        std::shared_ptr<Instance> inst;
        {
            std::lock_guard<std::mutex> lock(lib.mutex);
            auto it = lib.instances.find(h);
            if (it == lib.instances.end()) return -1;
            inst = std::move(it->second);
            lib.instances.erase(it);
        }
        inst->MarkDestroyed();
        if (!inst->IsOwnThread()) {
            inst->Join();
            return 0;
        }
        // Called from one of its own procedures: free it once that call has unwound.
        std::lock_guard<std::mutex> lock(lib.mutex);
        PurgeReapers(lib);
        auto done = std::make_shared<std::atomic<bool>>(false);
        lib.reapers.push_back(Reaper{std::thread([inst, done]() mutable {
                                         pthread_setname_np(pthread_self(), "p2p-reap");
                                         kv::p2p::MarkLibraryThread();
                                         inst->Join();
                                         inst.reset();
                                         done->store(true);
                                     }),
                                     done});
        return 0;
    });
}

int32_t P2PAPI_SetAVDataCallBack(P2PHandle h, P2P_AVDataProc p, void* user) {
    return WithInstance(h, [&](Instance& i) { i.SetAvProc(p, user); return 0; });
}

int32_t P2PAPI_SetMessageCallBack(P2PHandle h, P2P_MessageProc p, void* user) {
    return WithInstance(h, [&](Instance& i) { i.SetMessageProc(p, user); return 0; });
}

int32_t P2PAPI_SetPlaybackAVDataCallBack(P2PHandle h, P2P_PlaybackProc p, void* user) {
    return WithInstance(h, [&](Instance& i) { i.SetPlaybackProc(p, user); return 0; });
}

int32_t P2PAPI_Connect(P2PHandle h, const char* id, const char* user, const char* password, uint8_t flags) {
    return WithInstance(h, [&](Instance& i) { return i.Connect(id, user, password, flags); });
}

int32_t P2PAPI_StartVideo(P2PHandle h, int32_t stream) {
    return WithInstance(h, [&](Instance& i) { return i.StartVideo(stream); });
}

int32_t P2PAPI_StopVideo(P2PHandle h) {
    return WithInstance(h, [&](Instance& i) { return i.StopVideo(); });
}

int32_t P2PAPI_StartAudio(P2PHandle h) {
    return WithInstance(h, [&](Instance& i) { return i.SetAudio(true); });
}

int32_t P2PAPI_StopAudio(P2PHandle h) {
    return WithInstance(h, [&](Instance& i) { return i.SetAudio(false); });
}

int32_t P2PAPI_StartTalk(P2PHandle h) {
    return WithInstance(h, [&](Instance& i) { return i.SetTalk(true); });
}

int32_t P2PAPI_StopTalk(P2PHandle h) {
    return WithInstance(h, [&](Instance& i) { return i.SetTalk(false); });
}

int32_t P2PAPI_TalkData(P2PHandle h, const uint8_t* data, int32_t len) {
    return WithInstance(h, [&](Instance& i) { return i.TalkData(data, len); });
}

int32_t P2PAPI_SendMessage(P2PHandle h, int32_t type, const uint8_t* data, int32_t len) {
    return WithInstance(h, [&](Instance& i) { return i.SendMessage(type, data, len); });
}

int32_t P2PAPI_Close(P2PHandle h) {
    return WithInstance(h, [&](Instance& i) { return i.Close(); });
}

}  // extern "C"
