/*
 * Base machinery shared by the stream threads: a live-thread count with waits, a single detached
 * reaper that frees released threads once their Execute returns, and an event gate that counts
 * running handlers so ClearEvents can wait for them before dropping every handler. ID-server
 * lookups (a UDP "GES" exchange with the relay or an HTTP query) fill a TDevIPInfo, which
 * PunchUdpPath then uses to open a UDP path with "CVU"/"TST" datagrams. It also holds the
 * latest-block talk sender, the factory that maps a device type to a stream class, and a
 * per-camera queue that sends raw TCP requests one after another. Snapshot decoding, rate text and
 * a frame/byte rate meter complete it.
 */
#include "devices/video_thread_base.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "codec/dib.h"
#include "codec/jpeg.h"
#include "platform/clock.h"
#include "core/encodings.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"
#include "devices/device_view.h"
#include "devices/device_services.h"
#include "devices/video_thread_hisi.h"
#include "devices/video_thread_hisi2.h"
#include "devices/video_thread_ipx.h"
#include "platform/ini_file.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/qt/messages.h"
#include "platform/socket.h"
#include "platform/strings.h"

namespace {

// Counts TVideoThread_Base objects built and not yet through ThreadFinished; gLiveCv is notified
// on each decrement so WaitAllEnded and WaitEnded re-check.
std::mutex gLiveLock;
std::condition_variable gLiveCv;
int gLive = 0;

// The threads whose handlers the calling thread is inside (ClearEvents from inside a handler
// must not wait for itself).
thread_local std::vector<const TVideoThread_Base*> tInside;

// Counts ClearEvents calls that waited at least once and still reached their deadline with
// handlers running; read by HandlerWaitsRunOut.
std::atomic<int> gHandlerWaitsRunOut{0};

// The latest end of ClearEvents' wait on this thread (TWaitDeadline); none by default.
thread_local std::chrono::steady_clock::time_point tWaitDeadline = std::chrono::steady_clock::time_point::max();

// Released threads waiting for their Execute to return, freed in the order they were released by
// one reaper at a time: a close with hundreds of streams makes no thread per stream.
// Never destroyed: the reaper may still be waiting on a stream while the program exits.
struct TReapQueue {
    std::mutex Lock;
    std::deque<std::shared_ptr<TVideoThread_Base>> Queue;
    // True while a reaper drains the queue; set by the ReleaseThread that starts it and cleared,
    // under Lock, by the reaper when it finds the queue empty, so the next release starts a new
    // one.
    bool Running = false;
};

TReapQueue& Reap() {
    // A function-local static is set up on first use, once, even with several threads calling; the
    // pointer is never deleted.
    static auto* queue = new TReapQueue();
    return *queue;
}

// The front entry stays queued while it is waited on and is popped only after its Execute
// returned, so Running stays true and later releases just append.
void ReapReleased(kv::Thread& self) {
    for (;;) {
        std::shared_ptr<TVideoThread_Base> t;
        {
            std::lock_guard<std::mutex> g(Reap().Lock);
            if (Reap().Queue.empty()) {
                Reap().Running = false;
                return;
            }
            t = Reap().Queue.front();
        }
        // The wait wakes when Execute returns; the period only looks for the program's exit.
        while (!t->WaitFor(200)) {
            if (self.Terminated()) t->Terminate();
        }
        {
            std::lock_guard<std::mutex> g(Reap().Lock);
            Reap().Queue.pop_front();
        }
        // When this is the last reference, the destructor (Terminate, Join, ThreadFinished) runs
        // here on the reaper, outside the queue lock, so releases can keep queueing meanwhile.
        t.reset();
    }
}

using kv::Split;

// The whole text must be a base-10 number: "8168" gives 8168, while "81x", "" or a value outside
// long's range give def (stol throws or stops early).
int ToInt(const std::string& s, int def) {
    try {
        size_t used = 0;
        const long v = std::stol(s, &used, 10);
        if (used != s.size()) return def;
        return static_cast<int>(v);
    } catch (...) {
        return def;
    }
}

// Falls back to def when no option INI is loaded.
int SettingInt(const char* section, const char* key, int def) {
    return GOptionIni ? GOptionIni->ReadInteger(section, key, def) : def;
}

// The relay's UDP port of the ID lookups (a setting so tests can point it at a loopback fake).
int RelayUdpPort() { return SettingInt("Net", "RelayUdpPort", 30000); }

// Step 4 onwards of the GES reply: Items after "GES" split at #5.
bool ParseGes(const std::string& body, const std::string& ID, TDevIPInfo& Info, int Channel, bool readChannels,
              int localPort) {
    // Fields after splitting at byte 5: [0] ID (compared ignoring case), [1] client host, [2]
    // client port, [3] WAN host, [4] LAN host, [5] data port, [6] mode, [8] model; from [9] on,
    // one record per channel. At least 9 fields are required.
    const auto items = Split(body, '\x05');
    if (items.size() < 9 || !kv::SameTextNoCase(items[0], ID)) return false;
    Info.ClientHost = items[1];
    Info.ClientPort = ToInt(items[2], localPort);
    Info.WanHost = items[3];
    Info.Host = items[3];
    Info.LanHost = items[4];
    Info.DataPort = ToInt(items[5], 8168);
    Info.Mode = ToInt(items[6], 1);
    Info.Model = items[8];
    // UsePort stays 0 unless a matching channel record or the LAN switch below sets it.
    Info.UsePort = 0;
    if (readChannels) {
        for (size_t i = 9; i < items.size(); ++i) {
            const auto parts = Split(items[i], '\x06');
            // A record needs four fields split at byte 6: channel number, name, port, LAN port.
            // The number is compared as decimal text, so "01" does not match channel 1.
            if (parts.size() > 3 && parts[0] == std::to_string(Channel)) {
                Info.ChannelName = parts[1];
                Info.Port = ToInt(parts[2], 0);
                Info.UsePort = static_cast<uint16_t>(Info.Port);
                Info.LanPort = ToInt(parts[3], 0);
                // A zero LAN port gets a model default; for a model other than "906", "900" or
                // "901", channel 2 gives 60012.
                if (Info.LanPort == 0) {
                    if (Info.Model == "906") Info.LanPort = 28500;
                    else if (Info.Model == "900" || Info.Model == "901") Info.LanPort = 8175;
                    else Info.LanPort = 60010 + Channel;
                }
                break;
            }
        }
        // Mode 4 marks the device as relayed, and only when channels are read.
        if (Info.Mode == 4) Info.Relayed = true;
    }
    // When the device's WAN host equals the client host in the reply, the LAN host and LAN port
    // replace them; LanPort is whatever Info already held unless a channel record set it.
    if (!Info.LanHost.empty() && Info.Host == Info.ClientHost) {
        Info.Host = Info.LanHost;
        Info.UsePort = static_cast<uint16_t>(Info.LanPort & 0xFFFF);
        Info.UseLan = true;
    }
    return true;
}

}  // namespace

// One process-wide set of timeouts, built on first use.
TStreamTimeouts& StreamTimeouts() {
    static TStreamTimeouts t;
    return t;
}

std::string StatusTextOf(const std::string& Key) {
    std::string t;
    AppendStatusText(t, Key);
    return t;
}

// Appends the resource text for Key, or Key itself when no resource matches; an empty Key appends
// nothing.
void AppendStatusText(std::string& out, std::string_view Key) {
    if (!Key.empty() && !AppendResString(out, Key)) out += Key;
}

// One buffer per thread, its capacity of kStatusTextRoom reserved once on that thread's first
// call.
std::string& StatusTextRoom() {
    thread_local std::string room = [] {
        std::string r;
        r.reserve(kStatusTextRoom);
        return r;
    }();
    return room;
}

// ---------------------------------------------------------------------------------------------

TVideoThread_Base::TVideoThread_Base(const std::string& Host, const std::string& ID, const std::string& User,
                                     const std::string& Password, int ConnMode, bool CreateSuspended)
    : kv::Thread("stream"), FHost(Host), FID(ID), FUser(User), FPassword(Password), FConnMode(ConnMode),
      FCreateSuspended(CreateSuspended) {
    // Default format before any stream reports one: 320x240 at 24 bits, so biSizeImage is
    // 320*240*3 = 230400.
    FVideoFormat.biSize = 40;
    FVideoFormat.biWidth = 320;
    FVideoFormat.biHeight = 240;
    FVideoFormat.biPlanes = 1;
    FVideoFormat.biBitCount = 24;
    FVideoFormat.biCompression = 4;
    FVideoFormat.biSizeImage = 230400;
    // Every object counted here must later pass ThreadFinished exactly once, or WaitAllEnded never
    // sees zero.
    std::lock_guard<std::mutex> g(gLiveLock);
    ++gLive;
}

// ThreadFinished here is harmless when Execute already reported, since the flag makes the
// decrement happen once.
TVideoThread_Base::~TVideoThread_Base() {
    Terminate();
    Join();
    ThreadFinished();
}

void TVideoThread_Base::ThreadFinished() {
    // exchange makes the first caller the only one to decrement, whether that is the end of
    // Execute or the destructor.
    if (FFinishedCounted.exchange(true)) return;
    std::lock_guard<std::mutex> g(gLiveLock);
    --gLive;
    gLiveCv.notify_all();
}

int TVideoThread_Base::LiveCount() {
    std::lock_guard<std::mutex> g(gLiveLock);
    return gLive;
}

// True when the count reached zero within TimeoutMs.
bool TVideoThread_Base::WaitAllEnded(int TimeoutMs) {
    std::unique_lock<std::mutex> g(gLiveLock);
    return gLiveCv.wait_for(g, std::chrono::milliseconds(TimeoutMs), [] { return gLive == 0; });
}

// A thread counts as ended when null, never started, already counted or finished. The predicate is
// re-checked whenever gLiveCv is notified (any ThreadFinished) and once at the timeout.
bool TVideoThread_Base::WaitEnded(const std::vector<std::shared_ptr<TVideoThread_Base>>& Threads, int TimeoutMs) {
    const auto ended = [&] {
        return std::all_of(Threads.begin(), Threads.end(), [](const std::shared_ptr<TVideoThread_Base>& t) {
            return !t || !t->Started() || t->FFinishedCounted.load() || t->Finished();
        });
    };
    std::unique_lock<std::mutex> g(gLiveLock);
    return gLiveCv.wait_for(g, std::chrono::milliseconds(TimeoutMs), ended);
}

int TVideoThread_Base::HandlerWaitsRunOut() { return gHandlerWaitsRunOut.load(); }

// Nested scopes only shorten the deadline: the inner one is the earlier of the outer and its own,
// and the destructor restores the outer.
TVideoThread_Base::TWaitDeadline::TWaitDeadline(std::chrono::steady_clock::time_point Deadline)
    : FOuter(tWaitDeadline) {
    tWaitDeadline = std::min(FOuter, Deadline);
}

TVideoThread_Base::TWaitDeadline::~TWaitDeadline() { tWaitDeadline = FOuter; }

// Start runs only once; later calls do nothing.
void TVideoThread_Base::Resume() {
    if (!Started()) Start();
}

// Takes the caller's reference, leaving Thread null. A thread never started or already finished is
// freed when t leaves scope, if that was the last reference; otherwise it is asked to stop and
// handed to the reaper.
void TVideoThread_Base::ReleaseThread(std::shared_ptr<TVideoThread_Base>& Thread) {
    std::shared_ptr<TVideoThread_Base> t;
    t.swap(Thread);
    if (!t) return;
    if (!t->Started() || t->Finished()) return;   // freed here (joined at once)
    t->Terminate();
    // The object goes to the tracked reaper, which frees it once Execute has returned, so the
    // caller never waits.
    {
        std::lock_guard<std::mutex> g(Reap().Lock);
        Reap().Queue.push_back(std::move(t));
        // A reaper already draining will reach this entry, so only the release that finds none
        // running starts one.
        if (Reap().Running) return;
        Reap().Running = true;
    }
    // If no detached thread can be made, Running was set by this call, so no reaper exists; the
    // caller takes the whole queue and waits for each thread with no limit, freeing them as left
    // goes out of scope.
    if (kv::RunDetached("stream-reaper", ReapReleased)) return;
    // No reaper could be made: the caller waits for what it would have freed.
    std::deque<std::shared_ptr<TVideoThread_Base>> left;
    {
        std::lock_guard<std::mutex> g(Reap().Lock);
        left.swap(Reap().Queue);
        Reap().Running = false;
    }
    for (auto& r : left) r->WaitFor(kv::kInfinite);
}

// Negative or zero Ms becomes a zero sleep.
bool TVideoThread_Base::SleepMs(int Ms) { return Sleep(static_cast<uint32_t>(Ms > 0 ? Ms : 0)); }

// Reads datagrams with a zero wait until one read fails, at least 1 ms (MaxMs below 1 counts as 1)
// has passed, or the thread is terminated.
void TVideoThread_Base::DiscardQueued(kv::UdpSocket& Socket, int MaxMs) {
    const uint64_t end = kv::TickCountMs() + static_cast<uint64_t>(std::max(1, MaxMs));
    // A room of one byte takes a datagram of any length off the queue.
    char byte;
    kv::SockAddr from;
    while (kv::TickCountMs() < end && !Terminated())
        if (Socket.RecvFrom(&byte, 1, from, 0) < 0) break;
}

void TVideoThread_Base::GetVideoFormat(BITMAPINFOHEADER& Header) {
    // FLock guards FVideoFormat, so a reader never sees a half-written header.
    std::lock_guard<std::recursive_mutex> g(FLock);
    Header = FVideoFormat;
}

// Only records the rate; subclasses decide whether and when to apply it.
void TVideoThread_Base::SetFrameRate(double Rate) { FRequestedRate = Rate; }

// Defaults for streams without PTZ, talk or recording: nothing sent, zero format, record refused.
int TVideoThread_Base::PTZ(int, int, int, int, int, int, uint8_t, int) { return 0; }

void TVideoThread_Base::GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) {
    BlockSize = 0;
    Format = WAVEFORMATEX{};
}

bool TVideoThread_Base::StartRecord(int, const std::string&, bool, const std::string&) { return false; }

// Only asks the thread to stop; it does not wait for Execute to return.
bool TVideoThread_Base::StopAndTerminate() {
    Terminate();
    return true;
}

void TVideoThread_Base::SetPorts(int DataPort, int CtrlPort, int AlarmPort) {
    FDataPort = DataPort;
    FCtrlPort = CtrlPort;
    FAlarmPort = AlarmPort;
}

std::string TVideoThread_Base::GetBaseUrl() {
    std::string host;
    GetHost(host);
    const int port = GetPort();
    return "http://" + host + (port != 80 ? ":" + std::to_string(port) : std::string());
}

bool TVideoThread_Base::ParseLookupAnswer(const std::string& Body, const std::string& ID, TDevIPInfo& Info,
                                          int Channel, bool ReadChannels, int LocalPort) {
    return ParseGes(Body, ID, Info, Channel, ReadChannels, LocalPort);
}

// Splits at the first colon: "cam:81" gives "cam" and 81, "cam" and "cam:x" give port 80.
void TVideoThread_Base::ParseHostPort(const std::string& Text, std::string& Host, int& Port) {
    const size_t at = Text.find(':');
    if (at == std::string::npos) {
        Host = Text;
        Port = 80;
        return;
    }
    Host = Text.substr(0, at);
    Port = ToInt(Text.substr(at + 1), 80);
}

// ---------------------------------------------------------------------------------------------
// Events and their gate

template <typename E>
void TVideoThread_Base::SetSlot(TSlot<E>& Slot, E Handler) {
    // An empty handler clears the slot. The handler is kept as a shared pointer to const so Enter
    // can copy it under the lock and call it after releasing the lock.
    TSlot<E> made = Handler ? std::make_shared<const E>(std::move(Handler)) : nullptr;
    std::lock_guard<std::mutex> g(FEventLock);
    // g is declared after made, so the lock is released before made, now holding the old handler,
    // is destroyed.
    Slot.swap(made);
    // The handler replaced goes after the lock is let go.
}

// One setter per event slot, each routed through SetSlot.
#define KV_EVENT_SETTER(Name, Type, Slot) \
    void TVideoThread_Base::Name(Type E) { SetSlot(Slot, std::move(E)); }
KV_EVENT_SETTER(SetOnVideoSample, TVideoSampleEvent, FOnVideoSample)
KV_EVENT_SETTER(SetOnYUVSample, TYUVSampleEvent, FOnYUVSample)
KV_EVENT_SETTER(SetOnRawVideo, TVideoSampleEvent, FOnRawVideo)
KV_EVENT_SETTER(SetOnAudioSample, TAudioSampleEvent, FOnAudioSample)
KV_EVENT_SETTER(SetOnPackage, TPackageEvent, FOnPackage)
KV_EVENT_SETTER(SetOnStatusText, TStatusTextEvent, FOnStatusText)
KV_EVENT_SETTER(SetOnConnected, TStreamConnectedEvent, FOnConnected)
KV_EVENT_SETTER(SetOnDisconnected, TThreadEndEvent, FOnDisconnected)
KV_EVENT_SETTER(SetOnAlarm, TAlarmEvent, FOnAlarm)
KV_EVENT_SETTER(SetOnError, TErrorEvent, FOnError)
KV_EVENT_SETTER(SetOnErrorClear, TErrorEvent, FOnErrorClear)
KV_EVENT_SETTER(SetOnDeviceInfo, TDeviceInfoEvent, FOnDeviceInfo)
KV_EVENT_SETTER(SetOnRecordEnd, TRecordEndEvent, FOnRecordEnd)
KV_EVENT_SETTER(SetOnRecordNotice, TRecordNoticeEvent, FOnRecordNotice)
#undef KV_EVENT_SETTER

// Runs fn(handler) with the gate held open: the handler count covers the call, the event lock does
// not. False when the gate is closed or no handler is set.
template <typename E, typename Fn>
bool TVideoThread_Base::Enter(const TSlot<E>& Slot, Fn&& fn) {
    // The slot is copied and FEventsRunning raised under the lock; the call itself runs unlocked,
    // so a handler may set handlers or raise further events without deadlocking on FEventLock.
    TSlot<E> h;
    {
        std::lock_guard<std::mutex> g(FEventLock);
        if (!FEventsOpen || !Slot) return false;
        h = Slot;
        ++FEventsRunning;
    }
    // tInside records that this thread is inside one of this object's handlers, so ClearEvents
    // called from here discounts it.
    tInside.push_back(this);
    // Swallowing the exception keeps the pop and the decrement below running, so FEventsRunning
    // and tInside stay balanced.
    try {
        fn(*h);
    } catch (...) {
        // A handler never lets an exception into the plug-in's thread.
    }
    tInside.pop_back();
    // Nothing of the handler outlives the gate: it may be the last reference to it.
    h.reset();
    {
        std::lock_guard<std::mutex> g(FEventLock);
        // The last handler to leave wakes a ClearEvents waiting for the count to fall.
        if (--FEventsRunning == 0) FEventIdle.notify_all();
    }
    return true;
}

// Stops new handler calls but neither waits for running ones nor drops the slots.
void TVideoThread_Base::CloseEvents() {
    std::lock_guard<std::mutex> g(FEventLock);
    FEventsOpen = false;
}

void TVideoThread_Base::ClearEvents() {
    // own is how many of this object's handlers are on the caller's own stack. For example, called
    // from one handler while another thread runs a second: FEventsRunning is 2, own is 1, and it
    // waits until the other returns.
    const int own = static_cast<int>(std::count(tInside.begin(), tInside.end(), this));
    std::unique_lock<std::mutex> g(FEventLock);
    FEventsOpen = false;
    // The wait ends at the earlier of this thread's TWaitDeadline and HandlerWaitMs from now.
    const auto deadline = std::min(
        tWaitDeadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(StreamTimeouts().HandlerWaitMs));
    bool waited = false;
    while (FEventsRunning > own) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kv::DebugLog("stream thread: a device handler still runs after the wait");
            // Only a call that actually waited counts as run out; a deadline already past on entry
            // is logged but not counted.
            if (waited) ++gHandlerWaitsRunOut;
            break;
        }
        waited = true;
        // A handler may be blocked in a message sent to this thread (an alarm start): serve it.
        FEventIdle.wait_for(g, std::chrono::milliseconds(10));
        // The lock is released while pending messages are served, so a handler finishing meanwhile
        // can take FEventLock to decrement the count.
        g.unlock();
        kv::ProcessPendingSends();
        if (const auto& f = Services(); f.ProcessSentMessages) f.ProcessSentMessages();
        g.lock();
    }
    // Dropped under the lock even after a run-out wait; a handler still running keeps its own copy
    // from Enter, so its object lives until it returns.
    FOnVideoSample = nullptr;
    FOnYUVSample = nullptr;
    FOnRawVideo = nullptr;
    FOnAudioSample = nullptr;
    FOnPackage = nullptr;
    FOnStatusText = nullptr;
    FOnConnected = nullptr;
    FOnDisconnected = nullptr;
    FOnAlarm = nullptr;
    FOnError = nullptr;
    FOnErrorClear = nullptr;
    FOnDeviceInfo = nullptr;
    FOnRecordEnd = nullptr;
    FOnRecordNotice = nullptr;
}

bool TVideoThread_Base::RaiseVideoSample(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len) {
    // Each Raise returns false when the gate is closed or no handler is set, otherwise the
    // handler's answer.
    bool r = false;
    Enter(FOnVideoSample, [&](const TVideoSampleEvent& h) { r = h(Index, Data, Time, KeyFrame, Len); });
    return r;
}

bool TVideoThread_Base::RaiseYUVSample(int Index, const kv::YuvView& Planes, kv::TDateTime Time) {
    bool r = false;
    Enter(FOnYUVSample, [&](const TYUVSampleEvent& h) { r = h(Index, Planes, Time); });
    return r;
}

bool TVideoThread_Base::RaiseRawVideo(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len) {
    bool r = false;
    Enter(FOnRawVideo, [&](const TVideoSampleEvent& h) { r = h(Index, Data, Time, KeyFrame, Len); });
    return r;
}

void TVideoThread_Base::RaiseAudioSample(int Index, const uint8_t* Data, int Len) {
    Enter(FOnAudioSample, [&](const TAudioSampleEvent& h) { h(Index, Data, Len); });
}

bool TVideoThread_Base::RaisePackage(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len) {
    bool r = false;
    Enter(FOnPackage, [&](const TPackageEvent& h) { r = h(Index, Data, Time, KeyFrame, Len); });
    return r;
}

void TVideoThread_Base::RaiseStatusText(const std::string& Text) {
    Enter(FOnStatusText, [&](const TStatusTextEvent& h) { h(Text); });
}

bool TVideoThread_Base::RaiseConnected(const BITMAPINFOHEADER& Video, const WAVEFORMATEX& Audio) {
    bool r = false;
    Enter(FOnConnected, [&](const TStreamConnectedEvent& h) { r = h(this, Video, Audio); });
    return r;
}

void TVideoThread_Base::RaiseDisconnected() {
    Enter(FOnDisconnected, [&](const TThreadEndEvent& h) { h(); });
}

bool TVideoThread_Base::RaiseAlarm(bool Start, int Trigger, const TAlarmInfo& Info, kv::TDateTime Time) {
    bool r = false;
    Enter(FOnAlarm, [&](const TAlarmEvent& h) { r = h(this, Start, Trigger, Info, Time); });
    return r;
}

void TVideoThread_Base::RaiseError(int Bits) {
    // Bits are recorded before the call, so they count as raised even when no handler is set.
    FErrorsRaised.fetch_or(Bits);
    Enter(FOnError, [&](const TErrorEvent& h) { h(Bits); });
}

// For example, with 0b0110 raised: clearing 0b0001 does nothing; clearing 0b0011 leaves 0b0100 and
// passes 0b0011 to the handler.
void TVideoThread_Base::RaiseErrorClear(int Bits) {
    // 0 clears every error of the device; otherwise only bits this thread may have set are news.
    if (Bits != 0 && (FErrorsRaised.load() & Bits) == 0) return;
    if (Bits == 0) FErrorsRaised = 0;
    else FErrorsRaised.fetch_and(~Bits);
    Enter(FOnErrorClear, [&](const TErrorEvent& h) { h(Bits); });
}

void TVideoThread_Base::RaiseDeviceInfo(const void* Data, size_t Len) {
    Enter(FOnDeviceInfo, [&](const TDeviceInfoEvent& h) { h(Data, Len); });
}

void TVideoThread_Base::RaiseRecordEnd(int Which, bool Reopen) {
    Enter(FOnRecordEnd, [&](const TRecordEndEvent& h) { h(Which, Reopen); });
}

void TVideoThread_Base::RaiseRecordNotice(int Which, int Error, const std::string& FileName) {
    Enter(FOnRecordNotice, [&](const TRecordNoticeEvent& h) { h(Which, Error, FileName); });
}

// Status text stops once the thread is terminated, so a closing stream posts nothing new.
void TVideoThread_Base::DoStatusText(const std::string& Key) {
    if (Terminated()) return;
    RaiseStatusText(StatusTextOf(Key));
}

void TVideoThread_Base::DoStatusPlain(const std::string& Text) {
    if (Terminated()) return;
    RaiseStatusText(Text);
}

// ---------------------------------------------------------------------------------------------
// ID-server lookups

bool TVideoThread_Base::LookupByGES(kv::UdpSocket* Client, const std::string& ID, TDevIPInfo& Info, int Channel) {
    // The host fields and flags are reset first, so a failed lookup leaves no stale address in
    // Info.
    if (!Client || !Client->IsOpen()) return false;
    Info.Host.clear();
    Info.WanHost.clear();
    Info.LanHost.clear();
    Info.UseLan = Info.Relayed = Info.Found = false;
    DoStatusText("IDS_SEARCHREMOTE");
    kv::SockAddr relay;
    if (!kv::ResolveHost(GProxyHost.get(), static_cast<uint16_t>(RelayUdpPort()), relay)) {
        DoStatusText("IDS_SERVERNORESPONSE");
        return false;
    }
    // The request is "GES", the ID, byte 5 and the DNS version number.
    const std::string request = "GES" + ID + "\x05" + std::to_string(GDnsVerType.load());
    std::string reply;
    std::string lastStatus;
    // Up to 3 passes, each one send followed by up to 5 receives of GesReceiveMs; termination is
    // checked before and after each receive.
    for (int pass = 0; pass < 3 && reply.empty(); ++pass) {
        Client->SendTo(relay, request.data(), request.size());
        for (int r = 0; r < 5; ++r) {
            if (Terminated()) return false;
            char buf[2048];
            kv::SockAddr from;
            const long n = Client->RecvFrom(buf, sizeof buf, from, StreamTimeouts().GesReceiveMs);
            if (Terminated()) return false;
            if (n < 0) continue;
            // Only the relay asked may answer (its address and port); anyone else is told to go away.
            if (from != relay) {
                Client->SendTo(from, "QUT", 3);
                continue;
            }
            const std::string d(buf, static_cast<size_t>(n));
            // A reply from the relay beginning "GES" is taken with the prefix removed; "ERR" shows
            // the rest as a status key, raises a server error and gives up at once; anything else
            // from the relay is also answered "QUT".
            if (d.rfind("GES", 0) == 0) {
                reply = d.substr(3);
                break;
            }
            if (d.rfind("ERR", 0) == 0) {
                DoStatusText(d.substr(3));
                RaiseError(ERRTYPE_SERVEROTHER);
                return false;
            }
            Client->SendTo(from, "QUT", 3);
        }
        // A status is posted after every pass that got no reply.
        if (reply.empty()) DoStatusText("IDS_SERVERNORESPONSE");
    }
    if (reply.empty()) return false;
    // Channels are read, and a client port that does not parse falls back to this socket's port.
    if (!ParseGes(reply, ID, Info, Channel, true, Client->Port())) {
        DoStatusText("IDS_ERRDATA");
        return false;
    }
    Info.Found = true;
    return true;
}

// RetrySeconds tells the caller when to try again: 5 by default, 300 for the three ERR replies
// below.
bool TVideoThread_Base::LookupByDevInfo(const std::string& ID, int& RetrySeconds, TDevIPInfo& Info) {
    RetrySeconds = 5;
    if (GProxyHost.get().empty()) {
        DoStatusText("IDS_NOSERVER");
        return false;
    }
    DoStatusText("IDS_SEARCHREMOTE");
    const std::string url = "http://" + GetProxyAddress(false) + "/api/getdevinfo.asp?id=" + URLEncode(ID, false) +
                            "&ver=" + std::to_string(GDnsVerType.load());
    std::string text;
    bool got = TTools::HttpGet(url, text, 15000);
    // One retry on failure unless the thread was terminated meanwhile.
    if (!got && !Terminated()) got = TTools::HttpGet(url, text, 15000);
    if (!got) {
        DoStatusText("IDS_CONNECTSERVER");
        return false;
    }
    if (text.rfind("ERR", 0) == 0) {
        if (text == "ERRIDS_SERVER_OFFLINE" || text == "ERRIDS_SERVER_NOAUTH" || text == "ERRIDS_SERVER_NOID")
            RetrySeconds = 300;
        DoStatusText(text.substr(3));
        RaiseError(ERRTYPE_SERVEROTHER);
        return false;
    }
    bool ok = false;
    // Parsed for channel 0 without channel records, so UsePort is set only by the LAN switch.
    if (text.rfind("GES", 0) == 0) ok = ParseGes(text.substr(3), ID, Info, 0, false, 0);
    if (!ok) DoStatusText("IDS_ERRDATA");
    Info.Found = false;
    return ok;
}

bool TVideoThread_Base::QueryRemoteAddr(std::string& Host, int& Port, std::string& Password, std::string& Account) {
    return QueryRemote(false, Host, Port, Password, Account);
}

bool TVideoThread_Base::QueryRemoteAddr2(std::string& Host, int& Port, std::string& Password, std::string& Account) {
    return QueryRemote(true, Host, Port, Password, Account);
}

// HostOnly is passed to GetProxyAddress. A reply beginning '1' succeeds; otherwise the rest is
// shown as resource text when one matches, or as plain text, and the thread sleeps
// LookupRefusedSleepMs before returning false.
bool TVideoThread_Base::QueryRemote(bool HostOnly, std::string& Host, int& Port, std::string& Password,
                                    std::string& Account) {
    const std::string server = GetProxyAddress(HostOnly);
    if (server.empty()) return false;
    const bool v105 = GVerType.load() == 105;
    const std::string url = "http://" + server + (v105 ? "/api/getremote2.asp?id=" : "/func/getremote.asp?id=") +
                            URLEncode(FID, false);
    std::string text;
    if (!TTools::HttpGet(url, text, StreamTimeouts().LookupHttpMs) || text.empty()) return false;
    if (text[0] != '1') {
        const std::string rest = text.substr(1);
        const std::string t = GetResString(rest);
        DoStatusPlain(t.empty() ? rest : t);
        SleepMs(StreamTimeouts().LookupRefusedSleepMs);
        return false;
    }
    const std::string rest = text.substr(1);
    // Version 105 replies split at byte 5 into host, port (80 when unparsable), encrypted account
    // and password; Account and Password change only when the account decrypts to non-empty text,
    // and an exception from decryption gives false.
    if (v105) {
        try {
            const auto items = Split(rest, '\x05');
            if (items.size() < 4) return false;
            Host = items[0];
            Port = ToInt(items[1], 80);
            const std::string acc = DecryptFromBase64(items[2], kv::cipher::kNameServiceKey);
            if (!acc.empty()) {
                Account = acc;
                Password = DecryptFromBase64(items[3], kv::cipher::kNameServiceKey);
            }
            return true;
        } catch (...) {
            return false;
        }
    }
    // Other versions reply "host:port"; without a colon the port is 80, with an unparsable port it
    // is 8168.
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) {
        Host = rest;
        Port = 80;
    } else {
        Host = rest.substr(0, colon);
        Port = ToInt(rest.substr(colon + 1), 8168);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// UDP path

namespace {
bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
}  // namespace

// Sends "CVU", the device host, byte 5 and its port to the relay, waits CvuTstGapMs, then sends
// "TST" to the device. It returns true whenever the socket is open, even when neither name
// resolved.
bool TVideoThread_Base::SendCVUAndTST(kv::UdpSocket* Client, const TDevIPInfo& Info) {
    if (!Client || !Client->IsOpen()) return false;
    kv::SockAddr relay, device;
    const std::string cvu = "CVU" + Info.Host + "\x05" + std::to_string(Info.UsePort);
    if (kv::ResolveHost(GProxyHost.get(), static_cast<uint16_t>(RelayUdpPort()), relay))
        Client->SendTo(relay, cvu.data(), cvu.size());
    SleepMs(StreamTimeouts().CvuTstGapMs);
    if (kv::ResolveHost(Info.Host, Info.UsePort, device)) Client->SendTo(device, "TST", 3);
    return true;
}

// With an empty Expect the request is sent and not answered. Otherwise up to 51 receives of
// UdpRequestReceiveMs, with one resend after the first 10; an answer must come from the same IP,
// from any port, and begin with Expect.
bool TVideoThread_Base::UdpRequest(kv::UdpSocket* Client, const std::string& Host, std::string& Reply,
                                   const std::string& Expect, const TAbortFunc& Abort, int& FromPort,
                                   std::string& FromHost, const std::string& Request, int Port) {
    Reply.clear();
    if (!Client || !Client->IsOpen()) return false;
    kv::SockAddr to;
    if (!kv::ResolveHost(Host, static_cast<uint16_t>(Port), to)) return false;
    if (!Client->SendTo(to, Request.data(), Request.size())) return false;
    if (Expect.empty()) return true;
    for (int wait = 0; wait < 51; ++wait) {
        if (Abort && Abort()) return false;
        if (wait == 10) Client->SendTo(to, Request.data(), Request.size());
        char buf[1064];
        kv::SockAddr from;
        const long n = Client->RecvFrom(buf, sizeof buf, from, StreamTimeouts().UdpRequestReceiveMs);
        if (n < 0) continue;
        if (from.ip != to.ip) continue;   // only the host asked may answer
        const std::string d(buf, static_cast<size_t>(n));
        if (d.size() < Expect.size() || !StartsWith(d, Expect)) continue;
        Reply = d;
        FromHost = from.IpText();
        FromPort = from.port;
        return true;
    }
    return false;
}

// Relayed, LAN or relay-less devices get a direct TST exchange. Mode 1, or Force, sends CVU to the
// relay and then does the same exchange.
bool TVideoThread_Base::PunchUdpPath(kv::UdpSocket* Client, TDevIPInfo& Info, const TAbortFunc& Abort, bool Force) {
    if (!Client || !Client->IsOpen()) return false;
    std::string reply, fromHost;
    int fromPort = 0;
    const bool noRelay = GProxyHost.get().empty();
    if (Info.Relayed || Info.UseLan || noRelay)
        return UdpRequest(Client, Info.Host, reply, "TST", Abort, fromPort, fromHost, "TST", Info.UsePort);
    kv::SockAddr relay;
    const bool haveRelay = kv::ResolveHost(GProxyHost.get(), static_cast<uint16_t>(RelayUdpPort()), relay);
    if (Info.Mode == 1 || Force) {
        const std::string cvu = "CVU" + Info.Host + "\x05" + std::to_string(Info.UsePort);
        if (haveRelay) Client->SendTo(relay, cvu.data(), cvu.size());
        return UdpRequest(Client, Info.Host, reply, "TST", Abort, fromPort, fromHost, "TST", Info.UsePort);
    }
    if (!SendCVUAndTST(Client, Info)) return false;
    // The addresses a genuine answer can come from.
    std::vector<uint32_t> allowed;
    // Only datagrams from the device host, its LAN host or the relay are taken as answers.
    uint32_t ip;
    if (kv::ResolveHost(Info.Host, ip)) allowed.push_back(ip);
    if (!Info.LanHost.empty() && kv::ResolveHost(Info.LanHost, ip)) allowed.push_back(ip);
    if (haveRelay) allowed.push_back(relay.ip);
    // Up to 31 receives of PunchReceiveMs; CVU and TST are sent again after the 1st, 11th, 21st
    // and 31st receive that brings no accepted answer.
    for (int r = 0; r < 31; ++r) {
        if (Abort && Abort()) return false;
        char buf[1064];
        kv::SockAddr from;
        const long n = Client->RecvFrom(buf, sizeof buf, from, StreamTimeouts().PunchReceiveMs);
        if (Abort && Abort()) return false;
        if (n >= 3 && std::find(allowed.begin(), allowed.end(), from.ip) != allowed.end()) {
            const std::string d(buf, static_cast<size_t>(n));
            if (StartsWith(d, "TST") || StartsWith(d, "CVT")) {
                // The answering address and port become the path. A "CVT" answer then needs a TST
                // exchange with that address; when the answerer equals the client host and a LAN
                // host is known, the LAN host is used with the answering port.
                Info.Host = from.IpText();
                Info.UsePort = from.port;
                Info.Relayed = false;
                if (!Info.LanHost.empty() && Info.Host == Info.ClientHost) Info.Host = Info.LanHost;
                if (StartsWith(d, "CVT"))
                    return UdpRequest(Client, Info.Host, reply, "TST", Abort, fromPort, fromHost, "TST", Info.UsePort);
                return true;
            }
        }
        if ((r == 0 || r % 10 == 0) && !SendCVUAndTST(Client, Info)) return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

TAudioSendThread::TAudioSendThread(bool CreateSuspended) : kv::Thread("talk-send") {
    // Starts at 200 bytes and grows to the largest block given; it never shrinks.
    FBuffer.resize(200);
    if (!CreateSuspended) Start();
}

TAudioSendThread::~TAudioSendThread() {
    // The notify is done under FLock so a wait in Execute cannot miss it; the wait's predicate
    // checks Terminated, so the thread leaves before Join.
    Terminate();
    {
        std::lock_guard<std::mutex> g(FLock);
        FWake.notify_all();
    }
    Join();
}

void TAudioSendThread::SetOnSend(std::function<void(const uint8_t*, int)> E) {
    std::lock_guard<std::mutex> g(FLock);
    FOnSend = std::move(E);
    FWake.notify_all();
}

void TAudioSendThread::SetData(const uint8_t* Data, int Len) {
    // Null or non-positive input is ignored; only the latest block is kept, and only FLen of the
    // buffer is sent.
    if (!Data || Len <= 0) return;
    std::lock_guard<std::mutex> g(FLock);
    if (FBuffer.size() < static_cast<size_t>(Len)) FBuffer.resize(static_cast<size_t>(Len));
    std::memcpy(FBuffer.data(), Data, static_cast<size_t>(Len));
    FLen = Len;
    FPending = true;   // a newer block replaces one not sent yet
    FWake.notify_all();
}

void TAudioSendThread::Execute() {
    // The thread lives as long as the stream, talking or not: it sleeps until a block waits
    // (ticking every 10 ms would wake it a hundred times a second for nothing). A Terminate
    // from elsewhere is seen within the bounded wait.
    while (!Terminated()) {
        bool sent = false;
        {
            std::unique_lock<std::mutex> g(FLock);
            FWake.wait_for(g, std::chrono::milliseconds(200), [this] { return (FPending && FOnSend) || Terminated(); });
            if (Terminated()) break;
            if (FPending && FOnSend) {
                // FOnSend runs with FLock held, so it must not call SetData or SetOnSend on this
                // object, and SetData from other threads blocks until the send returns.
                FOnSend(FBuffer.data(), FLen);
                FPending = false;
                sent = true;
            }
        }
        // At most one block per 10 ms: a block arriving meanwhile replaces the one waiting.
        if (sent) Sleep(10);
    }
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<TVideoThread_Base> CreateVideoThread(const std::string& ClientGUID, const std::string& ConnectAddress,
                                                     const std::string& DeviceAddress, bool CreateSuspended,
                                                     int ConnMode, bool IsHost, int Channel,
                                                     const std::string& Password, const std::string& Account,
                                                     int DevType, int SubType) {
    // Types 911, 918, 922, 924 and 926 build a Hisi thread, 8, 903, 909 and 913 an IPx thread, and
    // 912 a Hisi2 thread; any other type gives null. ClientGUID, Channel and SubType reach only
    // the IPx constructor, and CreateSuspended reaches all but IPx.
    switch (DevType) {
        case 911: case 918: case 922: case 924: case 926:
            return std::make_shared<TVideoThread_Hisi>(DevType, CreateSuspended, ConnMode, IsHost, Password, Account,
                                                       DeviceAddress, ConnectAddress);
        // The dispatcher chooses the protocol family by model text or sub-type.
        case 8: case 903: case 909: case 913:
            return std::make_shared<TVideoThread_IPx>(ClientGUID, ConnMode, IsHost, ConnectAddress,
                                                      static_cast<unsigned>(Channel), Password, Account, DevType,
                                                      SubType, DeviceAddress);
        // The second plug-in stream: the binding of type 912 lives in a driver thread.
        case 912:
            return std::make_shared<TVideoThread_Hisi2>(DevType, CreateSuspended, ConnMode, IsHost, Password, Account,
                                                        DeviceAddress, ConnectAddress);
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------

TCallPTZThread::TCallPTZThread(const std::string& Host, int DelaySeconds, int Port, const std::string& Request,
                               uint64_t NotBeforeMs)
    : kv::Thread("camera-request"), Host(Host), Request(Request), Port(Port), DelaySeconds(DelaySeconds),
      NotBeforeMs(NotBeforeMs) {}

namespace {
// Requests to one camera go out one after the other, in the order they were made, so a stop never
// overtakes its start. A key is present while a worker serves it; its queue holds what waits.
struct TCameraRequest {
    // A request waiting for its camera's worker, with either a delay in seconds or an earliest
    // tick.
    int DelaySeconds;
    uint64_t NotBeforeMs;
    std::string Request;
};
std::mutex g_cameraQueueLock;
std::map<std::string, std::deque<TCameraRequest>> g_cameraQueues;
// Requests beyond this many waiting for one camera are dropped without notice.
constexpr size_t kMaxQueuedCameraRequests = 64;

std::string CameraQueueKey(const std::string& Host, int Port) { return Host + ":" + std::to_string(Port); }

// If a worker serves this key, the request is queued, or dropped when the queue is full. Otherwise
// an empty queue is added to mark a worker and a self-freeing thread starts with this request.
void QueueCameraRequest(const std::string& Host, int DelaySeconds, uint64_t NotBeforeMs, int Port,
                        const std::string& Request) {
    const std::string key = CameraQueueKey(Host, Port);
    {
        std::lock_guard<std::mutex> g(g_cameraQueueLock);
        auto it = g_cameraQueues.find(key);
        if (it != g_cameraQueues.end()) {
            if (it->second.size() < kMaxQueuedCameraRequests) it->second.push_back({DelaySeconds, NotBeforeMs, Request});
            return;
        }
        g_cameraQueues[key];
    }
    auto* t = new TCallPTZThread(Host, DelaySeconds, Port, Request, NotBeforeMs);
    t->SetFreeOnTerminate(true);
    // If the thread cannot start, it is deleted and the key removed, so a later request tries
    // again.
    if (!t->Start()) {
        delete t;
        std::lock_guard<std::mutex> g(g_cameraQueueLock);
        g_cameraQueues.erase(key);
    }
}
}  // namespace

void TCallPTZThread::Run(const std::string& Host, int DelaySeconds, int Port, const std::string& Request) {
    QueueCameraRequest(Host, DelaySeconds, 0, Port, Request);
}

void TCallPTZThread::RunAt(const std::string& Host, uint64_t NotBeforeMs, int Port, const std::string& Request) {
    QueueCameraRequest(Host, 0, NotBeforeMs, Port, Request);
}

// Handles one request per loop: wait until NotBeforeMs, then DelaySeconds, connect (20 s limit),
// send (10 s limit) and close without reading a reply. A Sleep returning false, an empty host or a
// port outside 1 to 65535 skips the send but still moves on to the queue.
void TCallPTZThread::Execute() {
    const std::string key = CameraQueueKey(Host, Port);
    for (;;) {
        const uint64_t now = kv::TickCountMs();
        const bool due = NotBeforeMs <= now || Sleep(static_cast<uint32_t>(NotBeforeMs - now));
        if (due && !Host.empty() && Port > 0 && Port <= 65535 &&
            (DelaySeconds <= 0 || Sleep(static_cast<uint32_t>(DelaySeconds) * 1000u))) {
            kv::TcpSocket s;
            // A bounded connect: an unreachable camera must not hold the thread for minutes.
            if (s.Connect(Host, static_cast<uint16_t>(Port), 20000)) {
                s.SendAll(Request, 10000);
                s.Close();
            }
        }
        std::lock_guard<std::mutex> g(g_cameraQueueLock);
        auto it = g_cameraQueues.find(key);
        if (it == g_cameraQueues.end()) return;
        // The key is erased when the queue is empty or the thread was terminated, so requests
        // still waiting are dropped and the next request starts a fresh worker.
        if (it->second.empty() || Terminated()) {
            g_cameraQueues.erase(it);
            return;
        }
        DelaySeconds = it->second.front().DelaySeconds;
        NotBeforeMs = it->second.front().NotBeforeMs;
        Request = std::move(it->second.front().Request);
        it->second.pop_front();
    }
}

// Width, height, compression and image size are copied; size, planes and bit count are forced to
// 40, 1 and 24.
BITMAPINFOHEADER ToDevHeader(const kv::BitmapInfoHeader& k) {
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = k.biWidth;
    h.biHeight = k.biHeight;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = k.biCompression;
    h.biSizeImage = k.biSizeImage;
    return h;
}

std::shared_ptr<TDevPicture> SnapshotPicture(const kv::HttpResult& Reply) {
    // Null on a failed transfer, an HTTP status of 400 or more, an empty body, or a body that does
    // not decode as JPEG.
    if (!Reply.ok || Reply.httpStatus >= 400 || Reply.body.empty()) return nullptr;
    auto pic = std::make_shared<TDevPicture>();
    kv::BitmapInfoHeader fmt;
    if (!kv::DecodeJpegToBgr(reinterpret_cast<const uint8_t*>(Reply.body.data()), Reply.body.size(), pic->Bits, fmt))
        return nullptr;
    // The decoder's header is copied byte for byte, which holds only while both types have the
    // same size.
    static_assert(sizeof(fmt) == sizeof(pic->Header));
    std::memcpy(&pic->Header, &fmt, sizeof fmt);
    return pic;
}

std::string FormatRate(double v) {
    std::string s;
    AppendRate(s, v);
    return s;
}

// One decimal with a leading "0" dropped: 0.46 gives ".5" and 12.34 gives "12.3"; "-0.4" keeps its
// zero.
void AppendRate(std::string& out, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    out += std::strncmp(buf, "0.", 2) == 0 ? buf + 1 : buf;
}

void AppendRateItem(std::string& out, std::string_view Key, double v) {
    AppendStatusText(out, Key);
    out += ": ";
    AppendRate(out, v);
}

std::string RateStatusText(double Fps, double KBps) {
    std::string text;
    MakeRateStatusText(text, Fps, KBps);
    return text;
}

// With both items shown and a version other than 105, the text is the frame-rate label, ": 25.0",
// a tab, two spaces, the speed label, ": 120.3KBps" and a tab. Version 105 uses a space instead of
// the tab. With neither shown, the normal-status text is followed by the separator only when
// SepAfterNormal.
void MakeRateStatusText(std::string& out, double Fps, double KBps, bool SepAfterNormal) {
    const bool fps = GShowFps.load(), rate = GShowRate.load();
    const char* sep = GVerType.load() == 105 ? " " : "\t";
    out.clear();
    if (fps) {
        AppendRateItem(out, "IDS_FRAMERATE", Fps);
        out += sep;
        out += "  ";
    }
    if (rate) {
        AppendRateItem(out, "IDS_SPEED", KBps);
        out += "KBps";
        out += sep;
    }
    if (!fps && !rate) {
        AppendStatusText(out, "IDS_REMOTENORMAL");
        if (SepAfterNormal) out += sep;
    }
}

// Starts a new measuring window from now with no frames or bytes.
void TRateMeter::Reset() {
    FTick = kv::TickCountMs();
    FFrames = FBytes = 0;
}

// Rates come from the real span, not from PeriodMs: 30 frames and 153600 bytes over 1200 ms with
// PeriodMs 1000 give Fps 25 and KBps 125, and the window restarts. Until more than PeriodMs has
// passed, it returns false and leaves Fps and KBps untouched.
bool TRateMeter::Count(size_t Bytes, int PeriodMs, double& Fps, double& KBps) {
    ++FFrames;
    FBytes += Bytes;
    const uint64_t now = kv::TickCountMs();
    const uint64_t span = now - FTick;
    if (span <= static_cast<uint64_t>(PeriodMs)) return false;
    const double secs = static_cast<double>(span) / 1000.0;
    Fps = static_cast<double>(FFrames) / secs;
    KBps = static_cast<double>(FBytes) / (secs * 1024.0);
    FFrames = FBytes = 0;
    FTick = now;
    return true;
}
