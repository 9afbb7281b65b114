/*
 * Sends HTTP GET requests on worker threads, ignoring the answers. Create rejects URLs or
 * credentials containing line breaks. Without a queue key each call gets its own thread. With a
 * key, the g_urlQueues entry marks a running worker: Create appends to its deque, and Execute pops
 * from it under g_urlQueueLock after each request, so calls with one key run one at a time in
 * order.
 */
#include "devices/call_url_thread.h"

#include <deque>
#include <map>
#include <mutex>

#include "platform/http_client.h"

namespace {
struct TUrlCall {
    std::string Url, User, Password;
    int TimeoutMs;
};
std::mutex g_urlQueueLock;
std::map<std::string, std::deque<TUrlCall>> g_urlQueues;   // a key is present while its worker runs
constexpr size_t kMaxQueuedCalls = 64;

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }
}  // namespace

TCallUrlThread::TCallUrlThread(std::string Url, std::string User, std::string Password, int TimeoutMs, std::string QueueKey)
    : kv::Thread("call-url"), FUrl(std::move(Url)), FUser(std::move(User)), FPassword(std::move(Password)),
      FQueueKey(std::move(QueueKey)), FTimeoutMs(TimeoutMs) {
    // Create keeps no pointer to the thread after Start succeeds; the object is set to free itself
    // when it ends.
    SetFreeOnTerminate(true);
}

void TCallUrlThread::Create(const std::string& Url, const std::string& User, const std::string& Password, int TimeoutMs,
                            const std::string& QueueKey) {
    // A line break would add header lines to the request.
    if (HasLineBreak(Url) || HasLineBreak(User) || HasLineBreak(Password)) return;
    if (!QueueKey.empty()) {
        std::lock_guard<std::mutex> g(g_urlQueueLock);
        auto it = g_urlQueues.find(QueueKey);
        if (it != g_urlQueues.end()) {
            // Calls past 64 waiting for the same key are dropped silently.
            if (it->second.size() < kMaxQueuedCalls) it->second.push_back({Url, User, Password, TimeoutMs});
            return;
        }
        // An empty deque marks that a worker for this key now runs, so calls arriving before it
        // starts are queued rather than starting a second thread.
        g_urlQueues[QueueKey];
    }
    auto* t = new TCallUrlThread(Url, User, Password, TimeoutMs, QueueKey);
    if (!t->Start()) {
        delete t;
        std::lock_guard<std::mutex> g(g_urlQueueLock);
        // The marker is erased if the thread never started, so the key is not left blocked.
        if (!QueueKey.empty()) g_urlQueues.erase(QueueKey);
    }
}

void TCallUrlThread::Execute() {
    for (;;) {
        kv::HttpOptions o;
        o.connectTimeoutMs = FTimeoutMs;
        o.totalTimeoutMs = FTimeoutMs;
        o.maxBodyBytes = 512000;
        // A new client is built for each request because the timeout and credentials can change
        // between queued calls.
        kv::HttpClient http(o);
        if (!FUser.empty() || !FPassword.empty()) http.SetBasicAuth(FUser, FPassword);
        http.Get(FUrl);   // the answer and a failure are ignored
        if (FQueueKey.empty()) return;
        std::lock_guard<std::mutex> g(g_urlQueueLock);
        auto it = g_urlQueues.find(FQueueKey);
        if (it == g_urlQueues.end()) return;
        // The key is erased under the same lock Create checks, so a call arriving just after this
        // starts a new worker. When the thread is terminated, any calls still queued are dropped.
        if (it->second.empty() || Terminated()) {
            g_urlQueues.erase(it);
            return;
        }
        TUrlCall next = std::move(it->second.front());
        it->second.pop_front();
        FUrl = std::move(next.Url);
        FUser = std::move(next.User);
        FPassword = std::move(next.Password);
        FTimeoutMs = next.TimeoutMs;
    }
}
