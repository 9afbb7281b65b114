/*
 * Runs the simulator: an acceptor thread polls the camera listening socket, an optional control
 * socket and the stop waker, and hands each accepted connection to its own worker thread. A camera
 * connection's first byte is peeked and picks a protocol module, which then owns the socket.
 * Control connections carry text lines that Command turns into the scripting calls. Those calls
 * look cameras up by normalised ID in SimCore, then change configuration or post commands to
 * session links under the camera's mutex. Start must precede everything; Stop wakes all waits,
 * joins the acceptor before the workers, closes sockets and frees the TLS context.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "camsim/camsim.h"
#include "p2p/p2p_module.h"
#include "platform/ini_file.h"
#include "sim_core.h"

namespace camsim {

// ---- core ---------------------------------------------------------------------------------

std::shared_ptr<Camera> SimCore::FindCamera(const std::string& normId) const {
    // The list is locked only while searching; the returned shared_ptr keeps the camera usable
    // after it is removed from the list.
    std::lock_guard<std::mutex> lock(camerasMutex);
    for (auto& c : cameras)
        if (c->normId == normId) return c;
    return nullptr;
}

void SimCore::Capture(const uint8_t* data, size_t len) {
    // The atomic flag is checked before locking, so capture costs little when off; null or empty
    // data is ignored.
    if (!capturing.load() || !data || !len) return;
    std::lock_guard<std::mutex> lock(captureMutex);
    // Total capture is capped at 64 MiB; a chunk that would pass the cap is dropped whole, while
    // later, smaller chunks may still fit.
    if (captured.size() + len <= (64u << 20)) captured.insert(captured.end(), data, data + len);
}

const std::vector<ProtocolModule>& ProtocolModules() {
    // Built on first call; the first module whose accepts returns true serves a connection.
    static const std::vector<ProtocolModule> modules = {P2PModule()};
    return modules;
}

std::string EncodeServerText(const std::string& plain) { return kv::p2p::EncodeServerText(plain); }

// ---- simulator ----------------------------------------------------------------------------

struct Simulator::Impl {
    SimCore core;
    // Both descriptors are -1 while not listening; controlFd stays -1 when the control port is
    // off.
    int listenFd = -1;
    int controlFd = -1;
    uint16_t controlPort = 0;
    std::thread acceptor;
    struct Worker {
        std::thread thread;
        // Shared with the thread, so Spawn can tell finished workers apart without blocking on
        // running ones.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workersMutex;
    std::vector<Worker> workers;
    bool started = false;

    void AcceptLoop(Simulator* sim);
    void Spawn(std::function<void()> fn);
    void ServeConnection(int fd);
    void ServeControl(Simulator* sim, int fd);
    // An ID that fails normalisation gives null, just like an unknown camera.
    std::shared_ptr<Camera> Cam(const std::string& id) const {
        std::string norm;
        if (!kv::p2p::NormaliseId(id, norm)) return nullptr;
        return core.FindCamera(norm);
    }
};

namespace {

// host must be a numeric IPv4 address; port 0 binds a free port, and bound reports the actual port
// from getsockname. SO_REUSEADDR lets a restart rebind a port still in TIME_WAIT.
int ListenOn(const std::string& host, uint16_t port, uint16_t& bound) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    bound = ntohs(sa.sin_port);
    return fd;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal; trailing characters fail, e.g. "12a" uses 2
// of 3 characters. Values outside int32 fail too; exceptions from stol become false.
bool ToInt(const std::string& s, int32_t& v) {
    try {
        size_t used = 0;
        long x = std::stol(s, &used, 0);
        if (used != s.size() || x < INT32_MIN || x > INT32_MAX) return false;
        v = static_cast<int>(x);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Before starting a new worker, joins and removes those whose done flag is set; such a join waits
// at most for the thread's own return.
void Simulator::Impl::Spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(workersMutex);
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Any exception from fn is swallowed, so it cannot end the process through std::terminate;
    // done is set either way.
    workers.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                 try {
                                     fn();
                                 } catch (...) {
                                 }
                                 done->store(true);
                             }),
                             done});
}

void Simulator::Impl::ServeConnection(int fd) {
    // The first byte picks the protocol module.
    kv::p2p::TimePoint deadline = kv::p2p::SteadyClock::now() + std::chrono::milliseconds(5000);
    uint8_t first = 0;
    for (;;) {
        if (kv::p2p::WaitFd(fd, POLLIN, deadline, &core.stopWaker) != kv::p2p::Wait::Ready) {
            close(fd);
            return;
        }
        // MSG_PEEK leaves the byte in the socket for the module to read again; EAGAIN or EINTR
        // just waits again under the same deadline.
        ssize_t n = recv(fd, &first, 1, MSG_PEEK);
        if (n == 1) break;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close(fd);
            return;
        }
    }
    // fd ownership passes to serve; when no module accepts the byte, it is closed here.
    for (const ProtocolModule& m : ProtocolModules()) {
        if (m.accepts(first)) {
            m.serve(core, fd, first);
            return;
        }
    }
    close(fd);
}

// Each line ending in \n, with a trailing \r dropped, goes to Command; the reply plus a newline is
// sent within 5 s. The wait is renewed for 24 h on each pass.
void Simulator::Impl::ServeControl(Simulator* sim, int fd) {
    std::string buf;
    for (;;) {
        kv::p2p::TimePoint forever = kv::p2p::SteadyClock::now() + std::chrono::hours(24);
        if (kv::p2p::WaitFd(fd, POLLIN, forever, &core.stopWaker) != kv::p2p::Wait::Ready) break;
        char tmp[512];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        // n == 0 is EOF and ends the session; EAGAIN or EINTR leaves n negative, appends nothing
        // and goes on to process lines already buffered.
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
        if (n > 0) buf.append(tmp, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string reply = sim->Command(line) + "\n";
            kv::p2p::SendAllPlain(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size(),
                                  kv::p2p::SteadyClock::now() + std::chrono::milliseconds(5000), &core.stopWaker);
        }
        // Checked after complete lines are taken out, so only an unfinished line over 4096 bytes
        // ends the connection.
        if (buf.size() > 4096) break;   // no line is that long
    }
    close(fd);
}

void Simulator::Impl::AcceptLoop(Simulator* sim) {
    while (!core.stopping) {
        pollfd p[3] = {{listenFd, POLLIN, 0}, {controlFd, POLLIN, 0}, {core.stopWaker.Fd(), POLLIN, 0}};
        // The 1 s timeout re-checks stopping even without a wake; poll ignores the control entry
        // when controlFd is -1.
        int r = poll(p, 3, 1000);
        if (r < 0 && errno != EINTR) break;
        // Re-checked after poll, so nothing is accepted once Stop has begun.
        if (core.stopping) break;
        if (p[0].revents & POLLIN) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) Spawn([this, fd] { ServeConnection(fd); });
        }
        if (controlFd >= 0 && (p[1].revents & POLLIN)) {
            int fd = accept4(controlFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) Spawn([this, sim, fd] { ServeControl(sim, fd); });
        }
    }
}

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {}

Simulator::~Simulator() { Stop(); }

bool Simulator::Start(const Options& options, std::string* error) {
    // A second Start while running does nothing and reports success.
    if (impl_->started) return true;
    Impl& d = *impl_;
    // Options are stored in core before the modules are prepared, so prepare sees them; a failed
    // prepare returns before any socket is opened.
    d.core.options = options;
    d.core.host = options.host;
    for (const ProtocolModule& m : ProtocolModules()) {
        if (m.prepare && !m.prepare(d.core)) {
            if (error) *error = std::string("cannot prepare module ") + m.name;
            return false;
        }
    }
    // core.port receives the bound port, which differs from options.port when that is 0.
    d.listenFd = ListenOn(options.host, options.port, d.core.port);
    if (d.listenFd < 0) {
        if (error) *error = "cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + strerror(errno);
        return false;
    }
    if (options.control) {
        d.controlFd = ListenOn(options.host, options.controlPort, d.controlPort);
        if (d.controlFd < 0) {
            if (error) *error = "cannot listen on control port " + std::to_string(options.controlPort);
            // A failed control listen also closes the camera socket, so no listening socket is
            // left open.
            close(d.listenFd);
            d.listenFd = -1;
            return false;
        }
    }
    d.started = true;
    // The acceptor starts only once both sockets are ready and started is set.
    d.acceptor = std::thread([this] { impl_->AcceptLoop(this); });
    return true;
}

// Setting stopping and waking first makes every wait on stopWaker return. The acceptor is joined
// before the workers are swapped out, because it is the only caller of Spawn. Workers are joined
// outside workersMutex. A second call does nothing.
void Simulator::Stop() {
    Impl& d = *impl_;
    if (!d.started) return;
    d.core.stopping = true;
    d.core.stopWaker.Wake();
    if (d.acceptor.joinable()) d.acceptor.join();
    std::vector<Impl::Worker> workers;
    {
        std::lock_guard<std::mutex> lock(d.workersMutex);
        workers.swap(d.workers);
    }
    for (auto& w : workers) w.thread.join();
    if (d.listenFd >= 0) close(d.listenFd);
    if (d.controlFd >= 0) close(d.controlFd);
    d.listenFd = d.controlFd = -1;
    if (d.core.serverCtx) SSL_CTX_free(d.core.serverCtx);
    d.core.serverCtx = nullptr;
    d.started = false;
}

uint16_t Simulator::Port() const { return impl_->core.port; }
uint16_t Simulator::ControlPort() const { return impl_->controlPort; }
std::string Simulator::Address() const { return impl_->core.host + ":" + std::to_string(impl_->core.port); }

// Model names match case-insensitively; an unknown model leaves config untouched and returns
// false.
bool ApplyModel(const std::string& model, CameraConfig& config) {
    struct Model {
        const char* name;
        const char* version;
        int32_t flags;
        const char* text2;
        const char* text3;
    };
    static const Model models[] = {
        {"S5", "3.5.10.2", 0x40480000, "2.1.0.7", "en"},
        {"S57", "3.57.200.1", 0x20210000, "", ""},
    };
    for (const Model& m : models) {
        if (strcasecmp(model.c_str(), m.name) != 0) continue;
        config.version = m.version;
        config.flags = m.flags;
        config.text2 = m.text2;
        config.text3 = m.text3;
        return true;
    }
    return false;
}

namespace {

// Reads size, gop, codec and picture kind under the camera lock, then calls GetLoop outside it, so
// encoding never holds the camera mutex. The loop is discarded here; the call only makes sure
// GetLoop has it ready.
void MakeCurrentLoop(Camera& cam) {
    int w, h, gop;
    VideoCodec codec;
    PictureKind picture;
    {
        std::lock_guard<std::mutex> lock(cam.mutex);
        cam.LoopSize(w, h);
        gop = cam.cfg.gop;
        codec = cam.codec();
        picture = PictureKindOf(cam.cfg.picture.c_str());
    }
    (void)GetLoop(codec, w, h, gop, picture);
}

}  // namespace

// A badly formed ID fails before anything is encoded. A camera with the same normalised ID is
// replaced in place, keeping its list position.
bool Simulator::AddCamera(const CameraConfig& config) {
    std::string norm;
    if (!kv::p2p::NormaliseId(config.id, norm)) return false;
    auto cam = std::make_shared<Camera>(config);
    // The picture loop is encoded now, once per size, not when the first viewer connects.
    MakeCurrentLoop(*cam);
    std::shared_ptr<Camera> old;
    {
        std::lock_guard<std::mutex> lock(impl_->core.camerasMutex);
        auto& cams = impl_->core.cameras;
        auto it = std::find_if(cams.begin(), cams.end(), [&](auto& c) { return c->normId == norm; });
        if (it != cams.end()) {
            old = *it;
            *it = cam;
        } else {
            cams.push_back(cam);
        }
    }
    // The old camera's mutex is taken only after camerasMutex is released, so the two locks are
    // never held together here.
    if (old) {
        std::lock_guard<std::mutex> lock(old->mutex);
        for (auto& s : old->Links()) s->Post(SessionLink::Cmd::Replaced);
    }
    return true;
}

// Each session of the removed camera is posted Drop; gone keeps the camera alive while that
// happens.
bool Simulator::RemoveCamera(const std::string& id) {
    std::string norm;
    if (!kv::p2p::NormaliseId(id, norm)) return false;
    std::shared_ptr<Camera> gone;
    {
        std::lock_guard<std::mutex> lock(impl_->core.camerasMutex);
        auto& cams = impl_->core.cameras;
        auto it = std::find_if(cams.begin(), cams.end(), [&](auto& c) { return c->normId == norm; });
        if (it == cams.end()) return false;
        gone = *it;
        cams.erase(it);
    }
    std::lock_guard<std::mutex> lock(gone->mutex);
    for (auto& s : gone->Links()) s->Post(SessionLink::Cmd::Drop);
    return true;
}

// Only sections named cam.<id>, with a case-insensitive prefix and a non-empty id, become cameras.
// The first error stops loading, but cameras added before it stay added. ids receives each id as
// written in the file.
bool Simulator::LoadConfig(const std::string& path, std::string* error, std::vector<std::string>* ids) {
    if (access(path.c_str(), R_OK) != 0) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    kv::IniFile ini(path);
    for (const std::string& section : ini.ReadSections()) {
        if (section.size() <= 4 || strncasecmp(section.c_str(), "cam.", 4) != 0) continue;
        CameraConfig c;
        c.id = section.substr(4);
        c.user = ini.ReadString(section, "user", c.user);
        c.password = ini.ReadString(section, "password", c.password);
        // Any state but "offline" means online, only "relay" exactly means relay, and any audio
        // value but "off" means on.
        c.online = ini.ReadString(section, "state", "online") != "offline";
        c.relay = ini.ReadString(section, "mode", "direct") == "relay";
        c.video = ini.ReadString(section, "video", c.video);
        c.picture = ini.ReadString(section, "picture", c.picture);
        int v = 0;
        // Read as text so hex works, default "0x80"; an unparseable value keeps c.marker, and the
        // cast keeps the low 8 bits, e.g. 0x180 gives 0x80.
        if (ToInt(ini.ReadString(section, "marker", "0x80"), v)) c.marker = static_cast<uint8_t>(v);
        // The cast truncates, e.g. size 300 becomes 44.
        c.sizeCode = static_cast<uint8_t>(ini.ReadInteger(section, "size", c.sizeCode));
        c.fps = ini.ReadInteger(section, "fps", c.fps);
        c.gop = ini.ReadInteger(section, "gop", c.gop);
        c.audio = ini.ReadString(section, "audio", "on") != "off";
        const std::string model = ini.ReadString(section, "model", "");
        // The model is applied before the version, flags, text2 and text3 keys, so those keys
        // override it; model S5 with version=1.0 keeps S5's flags but gets version 1.0.
        if (!model.empty() && !ApplyModel(model, c)) {
            if (error) *error = "unknown model " + model + " of " + c.id;
            return false;
        }
        c.version = ini.ReadString(section, "version", c.version);
        // The default is the current flags as decimal text, so a missing or bad key leaves them
        // unchanged.
        if (ToInt(ini.ReadString(section, "flags", std::to_string(c.flags)), v)) c.flags = v;
        c.text2 = ini.ReadString(section, "text2", c.text2);
        c.text3 = ini.ReadString(section, "text3", c.text3);
        c.sensors = ini.ReadInteger(section, "sensors", c.sensors);
        c.sdFiles = std::clamp(ini.ReadInteger(section, "sdfiles", c.sdFiles), 0, 100000);
        c.sdAudioType = static_cast<uint8_t>(std::clamp(ini.ReadInteger(section, "sdaudiotype", c.sdAudioType), 0, 255));
        // maxsessions defaults to 0 rather than to the config default; both delays are clamped to
        // 0..600000 ms.
        c.maxSessions = ini.ReadInteger(section, "maxsessions", 0);
        c.loginDelayMs = std::clamp(ini.ReadInteger(section, "delay", 0), 0, 600000);
        c.encodeDelayMs = std::clamp(ini.ReadInteger(section, "encodedelay", 0), 0, 600000);
        // Wi-Fi scan entries: wifi1=SSID|int@128|int@196|int@200
        for (int i = 1; i <= 16; ++i) {
            // Keys wifi1..wifi16 are read, and missing ones are skipped; fields split on '|'.
            // Example: "Home|5|-40" gives SSID Home, at128 5 and at196 -40, with at200 left at its
            // default.
            std::string e = ini.ReadString(section, "wifi" + std::to_string(i), "");
            if (e.empty()) continue;
            std::vector<std::string> f;
            size_t at = 0;
            for (;;) {
                size_t bar = e.find('|', at);
                // At least one field is always pushed, so f[0] exists even for an entry like "|".
                f.push_back(e.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
                if (bar == std::string::npos) break;
                at = bar + 1;
            }
            WifiEntry w;
            w.ssid = f[0];
            if (f.size() > 1) ToInt(f[1], w.at128);
            if (f.size() > 2) ToInt(f[2], w.at196);
            if (f.size() > 3) ToInt(f[3], w.at200);
            c.wifi.push_back(w);
        }
        // Each camera's picture loop is encoded here when its size is new to the process.
        if (!AddCamera(c)) {
            if (error) *error = "bad camera ID in section " + section;
            return false;
        }
        if (ids) ids->push_back(c.id);
    }
    return true;
}

// ---- scripting ----------------------------------------------------------------------------

#define WITH_CAMERA(id, body)                                  \
    auto cam = impl_->Cam(id);                                 \
    if (!cam) return false;                                    \
    {                                                          \
        std::lock_guard<std::mutex> lock(cam->mutex);          \
        body;                                                  \
    }                                                          \
    return true

// Like the calls below it, uses WITH_CAMERA, which returns false for an unknown or badly formed
// ID, else runs its body under the camera mutex and returns true. Going offline posts Bye with
// reason 2 to every session; going online posts nothing.
bool Simulator::SetOnline(const std::string& id, bool online) {
    WITH_CAMERA(id, {
        cam->cfg.online = online;
        if (!online)
            for (auto& s : cam->Links()) s->Post(SessionLink::Cmd::Bye, 2);
    });
}
bool Simulator::SetRelay(const std::string& id, bool relay) { WITH_CAMERA(id, cam->cfg.relay = relay); }
bool Simulator::SetPassword(const std::string& id, const std::string& pw) { WITH_CAMERA(id, cam->cfg.password = pw); }
// Negative limits become 0.
bool Simulator::SetMaxSessions(const std::string& id, int n) { WITH_CAMERA(id, cam->cfg.maxSessions = std::max(0, n)); }
bool Simulator::SetLoginDelay(const std::string& id, int ms) { WITH_CAMERA(id, cam->cfg.loginDelayMs = std::clamp(ms, 0, 600000)); }
bool Simulator::SetEncodeDelay(const std::string& id, int ms) { WITH_CAMERA(id, cam->cfg.encodeDelayMs = std::clamp(ms, 0, 600000)); }
bool Simulator::SetAddress(const std::string& id, const std::string& host, uint16_t port) {
    WITH_CAMERA(id, {
        cam->addressHost = host;
        cam->addressPort = port;
    });
}
bool Simulator::Drop(const std::string& id) { WITH_CAMERA(id, for (auto& s : cam->Links()) s->Post(SessionLink::Cmd::Drop)); }
bool Simulator::Reset(const std::string& id) { WITH_CAMERA(id, for (auto& s : cam->Links()) s->Post(SessionLink::Cmd::Reset)); }
bool Simulator::Stall(const std::string& id, bool on) { WITH_CAMERA(id, cam->stalled = on); }
bool Simulator::Bye(const std::string& id, int reason) {
    // Reasons outside 0..3 are refused before the camera is looked up.
    if (reason < 0 || reason > 3) return false;
    WITH_CAMERA(id, for (auto& s : cam->Links()) s->Post(SessionLink::Cmd::Bye, reason));
}
// Each call adds to the pending gap; one call adds at most 100000 frames, and calls accumulate.
bool Simulator::Gap(const std::string& id, int frames) { WITH_CAMERA(id, cam->gapPending += std::clamp(frames, 0, 100000)); }
// The loop of a new size is encoded here, on the caller's thread and outside the camera's lock, as
// for a camera being added: what the script asks for is ready when the call returns, and the
// sessions switch at their next key frame without waiting for an encoder.
bool Simulator::SetSize(const std::string& id, int code, int marker, bool atPFrame) {
    // code must be 0..255; a negative marker keeps the current one. sizeVersion is bumped on every
    // call, even when the values are unchanged.
    if (code < 0 || code > 255 || marker > 255) return false;
    auto cam = impl_->Cam(id);
    if (!cam) return false;
    {
        std::lock_guard<std::mutex> lock(cam->mutex);
        cam->cfg.sizeCode = static_cast<uint8_t>(code);
        if (marker >= 0) cam->cfg.marker = static_cast<uint8_t>(marker);
        cam->pendingAtP = atPFrame;
        cam->sizeVersion++;
    }
    MakeCurrentLoop(*cam);
    return true;
}
bool Simulator::SetTrueSize(const std::string& id, int w, int h) {
    // Each side must be 0..4096; this always clears pendingAtP.
    if (w < 0 || h < 0 || w > 4096 || h > 4096) return false;
    auto cam = impl_->Cam(id);
    if (!cam) return false;
    {
        std::lock_guard<std::mutex> lock(cam->mutex);
        cam->trueW = w;
        cam->trueH = h;
        cam->pendingAtP = false;
        cam->sizeVersion++;
    }
    MakeCurrentLoop(*cam);
    return true;
}
bool Simulator::Pause(const std::string& id, bool on) { WITH_CAMERA(id, cam->paused = on); }
bool Simulator::SetAudioBlock(const std::string& id, int bytes) {
    // Block sizes outside 1..65536 bytes are refused.
    if (bytes < 1 || bytes > 65536) return false;
    WITH_CAMERA(id, cam->audioBlock = bytes);
}
bool Simulator::AlarmMotion(const std::string& id) {
    // A four-byte record whose first byte is 1, where AlarmInput uses 2, is posted as message 40
    // to every session.
    std::vector<uint8_t> v(4, 0);
    v[0] = 1;
    WITH_CAMERA(id, for (auto& s : cam->Links()) s->Post(SessionLink::Cmd::Message, 0, {40, v}));
}
bool Simulator::AlarmInput(const std::string& id) {
    std::vector<uint8_t> v(4, 0);
    v[0] = 2;
    WITH_CAMERA(id, for (auto& s : cam->Links()) s->Post(SessionLink::Cmd::Message, 0, {40, v}));
}
bool Simulator::AlarmSensor(const std::string& id, int slot, int event) {
    // Slots 0..32 are accepted; the camera builds the record for the slot and event.
    if (slot < 0 || slot >= 33) return false;
    WITH_CAMERA(id, {
        auto rec = cam->SensorAlarm(slot, event);
        for (auto& s : cam->Links()) s->Post(SessionLink::Cmd::Message, 0, {40, rec});
    });
}
bool Simulator::Match(const std::string& id) { WITH_CAMERA(id, for (auto& s : cam->Links()) s->Post(SessionLink::Cmd::Match)); }
// Types go into a set, so repeating a type changes nothing; RawAnswer overwrites any earlier
// payload for the type.
bool Simulator::FailSet(const std::string& id, int type) { WITH_CAMERA(id, cam->failSet.insert(type)); }
bool Simulator::NoAnswer(const std::string& id, int type) { WITH_CAMERA(id, cam->noAnswer.insert(type)); }
bool Simulator::RawAnswer(const std::string& id, int type, const std::vector<uint8_t>& payload) {
    WITH_CAMERA(id, cam->rawAnswers[type] = payload);
}
bool Simulator::Fuzz(const std::string& id) { WITH_CAMERA(id, for (auto& s : cam->Links()) s->Post(SessionLink::Cmd::Fuzz)); }

#undef WITH_CAMERA

// Like the getters that follow, copies under the camera lock; an unknown ID gives an empty result.
std::vector<PtzEntry> Simulator::PtzLog(const std::string& id) const {
    auto cam = impl_->Cam(id);
    if (!cam) return {};
    std::lock_guard<std::mutex> lock(cam->mutex);
    return cam->ptz;
}

TalkStats Simulator::Talk(const std::string& id) const {
    auto cam = impl_->Cam(id);
    if (!cam) return {};
    std::lock_guard<std::mutex> lock(cam->mutex);
    return cam->talk;
}

bool Simulator::TalkWav(const std::string& id, const std::string& path) const {
    auto cam = impl_->Cam(id);
    if (!cam) return false;
    std::vector<int16_t> pcm;
    {
        std::lock_guard<std::mutex> lock(cam->mutex);
        // The samples are copied under the lock, so the file is written without holding it.
        pcm = cam->talkPcm;
    }
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
    // Writes the 44-byte WAV header: PCM format 1, mono, 8000 Hz, 16000 bytes per second, 2-byte
    // blocks of 16 bits. The RIFF size is 36 plus the data length, which is 2 bytes per sample.
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(data));
    // False when the file cannot be opened or any write fails.
    return static_cast<bool>(out);
}

std::vector<SdRequest> Simulator::SdLog(const std::string& id) const {
    auto cam = impl_->Cam(id);
    if (!cam) return {};
    std::lock_guard<std::mutex> lock(cam->mutex);
    return cam->sdLog;
}

std::vector<MessageLogEntry> Simulator::MessageLog(const std::string& id) const {
    auto cam = impl_->Cam(id);
    if (!cam) return {};
    std::lock_guard<std::mutex> lock(cam->mutex);
    return cam->msgLog;
}

std::vector<uint8_t> Simulator::Param(const std::string& id, int type) const {
    auto cam = impl_->Cam(id);
    if (!cam) return {};
    std::lock_guard<std::mutex> lock(cam->mutex);
    return cam->Param(type);
}

std::string Simulator::Password(const std::string& id) const {
    auto cam = impl_->Cam(id);
    if (!cam) return {};
    std::lock_guard<std::mutex> lock(cam->mutex);
    return cam->cfg.password;
}

int Simulator::SessionCount(const std::string& id) const {
    auto cam = impl_->Cam(id);
    if (!cam) return 0;
    std::lock_guard<std::mutex> lock(cam->mutex);
    return cam->liveSessions;
}

uint64_t Simulator::VideoFramesSent(const std::string& id) const {
    auto cam = impl_->Cam(id);
    // framesSent is atomic, so it is read without the camera lock.
    return cam ? cam->framesSent.load() : 0;
}

uint64_t Simulator::KeyDerivations() const { return impl_->core.derivations.load(); }

void Simulator::SetCapture(bool on) {
    // Turning capture on clears the old capture before the flag is set; turning it off keeps the
    // data for Captured.
    if (on) {
        std::lock_guard<std::mutex> lock(impl_->core.captureMutex);
        impl_->core.captured.clear();
    }
    impl_->core.capturing = on;
}

std::vector<uint8_t> Simulator::Captured() const {
    std::lock_guard<std::mutex> lock(impl_->core.captureMutex);
    return impl_->core.captured;
}

// ---- control commands ---------------------------------------------------------------------

std::string Simulator::Command(const std::string& line) {
    // Splits on whitespace; the second word is the camera ID for every command but list. A
    // recognised command whose arguments are missing or unparseable falls through to "ERR unknown
    // command", e.g. "bye cam1 x".
    std::vector<std::string> w = Words(line);
    if (w.empty()) return "ERR empty command";
    const std::string& cmd = w[0];
    auto need = [&](size_t n) { return w.size() >= n; };
    auto ok = [](bool b) { return b ? std::string("OK") : std::string("ERR unknown camera or bad value"); };
    int a = 0, b = 0;
    if (cmd == "list") {
        std::ostringstream out;
        // Locks the list, then each camera in turn; AddCamera and RemoveCamera never hold both
        // locks.
        std::lock_guard<std::mutex> lock(impl_->core.camerasMutex);
        for (auto& c : impl_->core.cameras) {
            std::lock_guard<std::mutex> l2(c->mutex);
            out << c->normId << (c->cfg.online ? " online" : " offline") << (c->cfg.relay ? " relay" : " direct")
                << " sessions=" << c->liveSessions << "\n";
        }
        return out.str() + "OK";
    }
    if (!need(2)) return "ERR missing camera ID";
    const std::string& id = w[1];
    if (cmd == "online") return ok(SetOnline(id, true));
    if (cmd == "offline") return ok(SetOnline(id, false));
    if (cmd == "remove") return ok(RemoveCamera(id));
    // The password is required and the user optional; everything else keeps CameraConfig's
    // defaults.
    if (cmd == "add" && need(3)) {
        CameraConfig c;
        c.id = id;
        c.password = w[2];
        if (need(4)) c.user = w[3];
        return ok(AddCamera(c));
    }
    if (cmd == "password" && need(3)) return ok(SetPassword(id, w[2]));
    if (cmd == "maxsessions" && need(3) && ToInt(w[2], a)) return ok(SetMaxSessions(id, a));
    if (cmd == "delay" && need(3) && ToInt(w[2], a)) return ok(SetLoginDelay(id, a));
    if (cmd == "encodedelay" && need(3) && ToInt(w[2], a)) return ok(SetEncodeDelay(id, a));
    if (cmd == "mode" && need(3)) return ok((w[2] == "relay" || w[2] == "direct") && SetRelay(id, w[2] == "relay"));
    if (cmd == "drop") return ok(Drop(id));
    if (cmd == "reset") return ok(Reset(id));
    // Both stall and pause turn on unless the third word is exactly "off".
    if (cmd == "stall") return ok(Stall(id, !(need(3) && w[2] == "off")));
    if (cmd == "pause") return ok(Pause(id, !(need(3) && w[2] == "off")));
    if (cmd == "bye" && need(3) && ToInt(w[2], a)) return ok(Bye(id, a));
    if (cmd == "gap" && need(3) && ToInt(w[2], a)) return ok(Gap(id, a));
    if (cmd == "size" && need(3) && ToInt(w[2], a)) {
        // -1 tells SetSize to keep the marker when none is given; "size cam1 3 x" gives "ERR bad
        // marker".
        b = -1;
        if (need(4) && !ToInt(w[3], b)) return "ERR bad marker";
        return ok(SetSize(id, a, b, false));
    }
    if (cmd == "sizep" && need(3) && ToInt(w[2], a)) return ok(SetSize(id, a, -1, true));
    if (cmd == "truesize" && need(3)) {
        size_t x = w[2].find('x');
        // Expects WxH with a lowercase x: "640x480" gives a = 640 and b = 480.
        if (x == std::string::npos || !ToInt(w[2].substr(0, x), a) || !ToInt(w[2].substr(x + 1), b)) return "ERR size WxH";
        return ok(SetTrueSize(id, a, b));
    }
    if (cmd == "audioblock" && need(3) && ToInt(w[2], a)) return ok(SetAudioBlock(id, a));
    if (cmd == "alarm" && need(3)) {
        if (w[2] == "motion") return ok(AlarmMotion(id));
        if (w[2] == "input") return ok(AlarmInput(id));
        if (w[2] == "sensor" && need(4) && ToInt(w[3], a)) {
            // The sensor event defaults to 1.
            b = 1;
            if (need(5) && !ToInt(w[4], b)) return "ERR bad event";
            return ok(AlarmSensor(id, a, b));
        }
        return "ERR alarm motion|input|sensor SLOT [EVENT]";
    }
    if (cmd == "match") return ok(Match(id));
    if (cmd == "failset" && need(3) && ToInt(w[2], a)) return ok(FailSet(id, a));
    if (cmd == "noanswer" && need(3) && ToInt(w[2], a)) return ok(NoAnswer(id, a));
    if (cmd == "fuzz") return ok(Fuzz(id));
    if (cmd == "talk") {
        // The camera is checked first, because Talk returns empty stats for an unknown camera,
        // just as for a camera with no talk.
        if (!impl_->Cam(id)) return ok(false);
        TalkStats t = Talk(id);
        char buf[128];
        std::snprintf(buf, sizeof buf, "blocks=%llu bytes=%llu rms=%.1f\nOK", static_cast<unsigned long long>(t.blocks),
                      static_cast<unsigned long long>(t.bytes), t.rms);
        return buf;
    }
    if (cmd == "talkwav" && need(3)) return ok(TalkWav(id, w[2]));
    if (cmd == "ptzlog") {
        if (!impl_->Cam(id)) return ok(false);
        std::ostringstream out;
        for (const PtzEntry& e : PtzLog(id)) out << e.timeMs << " " << e.type << " " << e.a << " " << e.b << "\n";
        return out.str() + "OK";
    }
    if (cmd == "sdlog") {
        if (!impl_->Cam(id)) return ok(false);
        std::ostringstream out;
        // An empty name prints as "-", so each line keeps two fields.
        for (const SdRequest& r : SdLog(id)) out << (r.name.empty() ? "-" : r.name) << " " << r.position << "\n";
        return out.str() + "OK";
    }
    return "ERR unknown command";
}

}  // namespace camsim
