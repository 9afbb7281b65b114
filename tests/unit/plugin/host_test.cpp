// The plug-in as the program sees it: loaded by full path from a program folder's "925/",
// driven through its dev_ exports against camera simulators on 127.0.0.1.
#include "camsim/camsim.h"
#include "dev_api.h"
#include "media_fixture.h"
#include "codec/avi_reader.h"
#include "platform/date_time.h"
#include "platform/log.h"
#include "plugin/src/avi_recorder.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

#define DEV_FUNCS(X)                                                                                              \
    X(dev_Init2) X(dev_Unit) X(dev_Connect) X(dev_DisConnect) X(dev_Start) X(dev_Stop) X(dev_IsNetConnected)      \
    X(dev_SetOnStatus) X(dev_SetOnConnected) X(dev_SetOnVSample) X(dev_SetOnYUVSample) X(dev_RetainPlanes) X(dev_ReleasePlanes) X(dev_SetOnASample)        \
    X(dev_SetOnUnVSample) X(dev_SetOnUnASample) X(dev_SetOnAlarm) X(dev_SetOnGetSetParam) X(dev_put_auth)         \
    X(dev_put_IP) X(dev_put_vrate) X(dev_put_devname) X(dev_StartRec) X(dev_StopRec) X(dev_StartDec)              \
    X(dev_StopDec) X(dev_DecRestart) X(dev_GetFrameRate) X(dev_GetDataRate) X(dev_SetCache) X(dev_OnTimer)        \
    X(dev_PTZ) X(dev_StartAudio) X(dev_StopAudio) X(dev_TalkOpen) X(dev_TalkClose) X(dev_GetTalkAudioFmt)         \
    X(dev_SetTalkData) X(dev_GetParam) X(dev_SetParam) X(dev_SDFile_search_list) X(dev_SDFile_start)              \
    X(dev_SDFile_stop) X(dev_SDFile_set_pos) X(dev_CreateVDecoder) X(dev_DestroyVDecoder) X(dev_DecodeOneFrame)   \
    X(dev_DecodeOneFrame2) X(dev_CreateADecoder) X(dev_DestroyADecoder) X(dev_SetAudioFmt) X(dev_DecodeAudio)

// The exports, resolved from the loaded library with the header's own signatures.
struct Dll {
#define X(name) decltype(&::name) name = nullptr;
    DEV_FUNCS(X)
#undef X
    void* lib = nullptr;
    std::vector<std::string> missing;

    bool Load(const std::string& path)
    {
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
#define X(name)                                                                                                   \
    name = reinterpret_cast<decltype(name)>(dlsym(lib, #name));                                                   \
    if (!name) missing.push_back(#name);
        DEV_FUNCS(X)
#undef X
        return missing.empty();
    }
};

const char* const kCamH264 = "KVPLUGH2640001";
const char* const kCamMjpeg = "KVPLUGMJPG0001";
const char* const kCamRelay = "KVPLUGRELAY001";
const char* const kCamOffline = "KVPLUGOFFL0001";
const char* const kCamSd = "KVPLUGSDCARD01";
const char* const kCamParam = "KVPLUGPARAM001";
const char* const kPassword = "abc123";

// One simulator and one loaded plug-in for the whole binary: the P2P library keeps the first
// server text of the process.
class World : public ::testing::Environment {
public:
    static World* Get() { return instance_; }
    camsim::Simulator sim;
    Dll dll;
    fs::path programDir;
    std::string serverText;

    void SetUp() override
    {
        instance_ = this;
        programDir = kvtest::MakeTempDir("kv-plugin");
        ASSERT_FALSE(programDir.empty());
        fs::create_directories(programDir / "925");
        for (const char* f : {"DevDll_925.so", "libP2PAPI.so"})
            fs::copy_file(fs::path(KV_APP_DIR) / "925" / f, programDir / "925" / f);

        av_log_set_level(AV_LOG_ERROR);   // the simulator's encoders are chatty
        camsim::Options opt;
        opt.port = 0;
        opt.testHeaderFill = true;
        std::string error;
        ASSERT_TRUE(sim.Start(opt, &error)) << error;
        auto add = [&](const char* id, const char* video, int size, uint8_t marker, bool relay, bool online) {
            camsim::CameraConfig c;
            c.id = id;
            c.password = kPassword;
            c.video = video;
            c.sizeCode = static_cast<uint8_t>(size);
            c.marker = marker;
            c.relay = relay;
            c.online = online;
            ASSERT_TRUE(sim.AddCamera(c)) << id;
        };
        add(kCamH264, "h264", 1, 0x80, false, true);      // 320 x 180
        add(kCamMjpeg, "mjpeg", 2, 0x7F, false, true);    // 160 x 120
        add(kCamRelay, "h264", 1, 0x80, true, true);
        add(kCamOffline, "h264", 1, 0x80, false, false);
        add(kCamSd, "h264", 1, 0x80, false, true);
        add(kCamParam, "h264", 1, 0x80, false, true);
        // Generous time-outs: a loaded CI machine derives keys slowly under the sanitizers.
        serverText = sim.Address() + ";connect_ms=20000;handshake_ms=60000";
        const std::string path = (programDir / "925" / "DevDll_925.so").string();
        ASSERT_TRUE(dll.Load(path)) << dlerror();
    }
    void TearDown() override
    {
        sim.Stop();
        std::error_code ec;
        fs::remove_all(programDir, ec);
    }

private:
    static inline World* instance_ = nullptr;
};

[[maybe_unused]] const auto* gWorld = ::testing::AddGlobalTestEnvironment(new World);

Dll& D() { return World::Get()->dll; }
camsim::Simulator& Sim() { return World::Get()->sim; }

// What the host receives through the callbacks.
struct Host {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;             // "format WxH", "IDS_...", "alarm N"
    std::vector<BITMAPINFOHEADER> formats;
    int pictures = 0, pictureLen = 0, planes = 0, compressed = 0;
    int keyFrames = 0, sinceKey = 0;             // H.264 key frames among the compressed ones
    int audioBlocks = 0, audioLen = 0;
    std::map<int, int> audioLens;            // blocks by decoded length
    double audioEnergy = 0;
    std::map<int, std::vector<uint8_t>> params;
    std::map<int, int> results;
    std::vector<std::string> sdNames;
    std::vector<std::string> sdFolders;
    int sdTotal = -1;
    int playbackPackets = 0;
    bool playbackHeaderOk = true;
    TDevHandle handle = nullptr;
    bool askInfoOnFormat = true;

    template <class P> bool Wait(P pred, int ms = 60000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
    void Push(std::string e)
    {
        std::lock_guard<std::mutex> l(m);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    // For Wait predicates, which run with the lock held.
    bool Seen(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
    // One of the counters above, read outside Wait predicates.
    int Count(const int& counter)
    {
        std::lock_guard<std::mutex> l(m);
        return counter;
    }
    // Recording notices that name Text (a file, or an error number between spaces).
    int RecordNotices(const std::string& Text)
    {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (const auto& e : events) n += e.rfind("record ", 0) == 0 && e.find(Text) != std::string::npos;
        return n;
    }
    // For a failed wait: what did come (a lost connection shows as its status key).
    std::string Seen()
    {
        std::lock_guard<std::mutex> l(m);
        std::string all;
        for (const auto& e : events) all += e + "; ";
        return all + std::to_string(pictures) + " pictures, " + std::to_string(compressed) + " frames";
    }
};

Host* H(void* user) { return static_cast<Host*>(user); }

void OnStatus(const char* key, void* user) { H(user)->Push(key); }
void OnConnected(const BITMAPINFOHEADER* f, const WAVEFORMATEX* a, void* user)
{
    Host* h = H(user);
    BITMAPINFOHEADER copy;
    std::memcpy(&copy, f, sizeof(copy));
    {
        std::lock_guard<std::mutex> l(h->m);
        h->formats.push_back(copy);
        h->events.push_back("format " + std::to_string(copy.biWidth) + "x" + std::to_string(copy.biHeight));
        EXPECT_EQ(a->nSamplesPerSec, 8000u);
        EXPECT_EQ(a->cbSize, 0);
        h->cv.notify_all();
    }
    // The program asks for the device information from inside the format notice.
    if (h->askInfoOnFormat) D().dev_GetParam(h->handle, 0x2701);
}
void OnVSample(const uint8_t*, int32_t len, void* user)
{
    Host* h = H(user);
    std::lock_guard<std::mutex> l(h->m);
    ++h->pictures;
    h->pictureLen = len;
    h->cv.notify_all();
}
void OnYUV(const uint8_t*, int32_t, const uint8_t*, const uint8_t*, int32_t, void* user)
{
    Host* h = H(user);
    std::lock_guard<std::mutex> l(h->m);
    ++h->planes;
}
// An H.264 access unit with an IDR slice or a sequence header.
bool IsKeyUnit(const uint8_t* d, int32_t len)
{
    for (int32_t i = 0; i + 3 < len; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && ((d[i + 3] & 0x1F) == 5 || (d[i + 3] & 0x1F) == 7))
            return true;
    return false;
}
void OnUnV(const uint8_t* data, int32_t len, void* user)
{
    Host* h = H(user);
    const bool key = IsKeyUnit(data, len);
    std::lock_guard<std::mutex> l(h->m);
    ++h->compressed;
    if (key) {
        ++h->keyFrames;
        h->sinceKey = 0;
    } else {
        ++h->sinceKey;
    }
    h->cv.notify_all();
}
void OnASample(const uint8_t* data, int32_t len, void* user)
{
    Host* h = H(user);
    const int16_t* s = reinterpret_cast<const int16_t*>(data);
    double e = 0;
    for (int i = 0; i < len / 2; ++i) e += double(s[i]) * s[i];
    std::lock_guard<std::mutex> l(h->m);
    ++h->audioBlocks;
    h->audioLen = len;
    ++h->audioLens[len];
    h->audioEnergy += e;
    h->cv.notify_all();
}
void OnAlarm(int32_t type, const void* info, void* user)
{
    if (type == DEV_ALARM_RECORD && info) {
        TDevRecordNotice n;
        std::memcpy(&n, info, sizeof n);
        H(user)->Push("record " + std::to_string(n.Slot) + " " + std::to_string(n.Error) + " " +
                      (n.FileName ? n.FileName : "(null)"));
        return;
    }
    H(user)->Push("alarm " + std::to_string(type) + (info ? " info" : ""));
}
void OnGetParam(int32_t code, const uint8_t* data, int32_t len, void* user)
{
    Host* h = H(user);
    std::lock_guard<std::mutex> l(h->m);
    h->params[code].assign(data, data + len);
    h->cv.notify_all();
}
void OnSetParam(int32_t code, int32_t result, void* user)
{
    Host* h = H(user);
    std::lock_guard<std::mutex> l(h->m);
    h->results[code] = result;
    h->cv.notify_all();
}
void OnSdFile(const char* name, const char* folder, int32_t, int32_t total, int32_t, int32_t, void* user)
{
    Host* h = H(user);
    std::lock_guard<std::mutex> l(h->m);
    h->sdNames.push_back(name);
    h->sdFolders.push_back(folder);
    h->sdTotal = total;
    h->cv.notify_all();
}
void OnPlayback(const uint8_t* data, int32_t len, void* user)
{
    Host* h = H(user);
    std::lock_guard<std::mutex> l(h->m);
    ++h->playbackPackets;
    TDevFrameHead head;
    if (len < 32) {
        h->playbackHeaderOk = false;
    } else {
        std::memcpy(&head, data, 32);
        if (head.payloadLen + 32 != static_cast<uint32_t>(len)) h->playbackHeaderOk = false;
    }
    h->cv.notify_all();
}

// One connection in the program's calling order; torn down in the program's order.
class Connection {
public:
    Connection(Host& host, const char* id, const char* password = kPassword, bool media = true)
        : host_(host)
    {
        Dll& d = D();
        h_ = d.dev_Init2(World::Get()->serverText.c_str());
        host.handle = h_;
        d.dev_SetOnGetSetParam(h_, OnGetParam, &host, OnSetParam, &host);
        d.dev_SetCache(h_, 0);
        d.dev_SetOnStatus(h_, OnStatus, &host);
        if (media) {
            d.dev_SetOnConnected(h_, OnConnected, &host);
            d.dev_SetOnVSample(h_, OnVSample, &host);
            d.dev_SetOnYUVSample(h_, OnYUV, &host);
            d.dev_SetOnUnVSample(h_, OnUnV, &host);
            d.dev_SetOnASample(h_, OnASample, &host);
        }
        d.dev_SetOnAlarm(h_, OnAlarm, &host);
        EXPECT_EQ(d.dev_put_IP(h_, id, "", 80, 80, 80, 80), 1);
        EXPECT_EQ(d.dev_put_auth(h_, "admin", password), 1);
        EXPECT_EQ(d.dev_put_vrate(h_, 25.0), 1);
        EXPECT_EQ(d.dev_Connect(h_, 0), 0);
    }
    ~Connection() { Close(); }
    void Close()
    {
        if (!h_) return;
        Dll& d = D();
        d.dev_SetOnStatus(h_, nullptr, nullptr);
        d.dev_SetOnConnected(h_, nullptr, nullptr);
        d.dev_SetOnVSample(h_, nullptr, nullptr);
        d.dev_SetOnYUVSample(h_, nullptr, nullptr);
        d.dev_SetOnUnVSample(h_, nullptr, nullptr);
        d.dev_SetOnASample(h_, nullptr, nullptr);
        d.dev_SetOnGetSetParam(h_, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(d.dev_Stop(h_), 0);
        EXPECT_EQ(d.dev_DisConnect(h_), 0);
        EXPECT_EQ(d.dev_IsNetConnected(h_), 0);
        d.dev_Unit(&h_);
        EXPECT_EQ(h_, nullptr);
    }
    TDevHandle h() const { return h_; }
    // As long as the program waits for a camera: on a loaded machine the library's first attempt
    // can miss its own deadlines, and its next begins seconds later.
    bool WaitConnected()
    {
        return kvtest::WaitUntil([this] { return D().dev_IsNetConnected(h_) == 1; }, 60000);
    }

private:
    Host& host_;
    TDevHandle h_ = nullptr;
};

// Polls a simulator observation until it holds (bounded).
bool Eventually(const std::function<bool()>& pred, int ms = 60000) { return kvtest::WaitUntil(pred, ms); }

std::string Shell(const std::string& cmd)
{
    std::string out;
    kvtest::Run(cmd, &out);
    return out;
}

std::string Probe(const fs::path& file)
{
    return Shell("ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate,channels -of csv=p=0 '" +
               file.string() + "' 2>&1");
}

std::string ReadAll(const fs::path& file) { return kvtest::TempDir::Read(file.string()); }

using kvtest::TempDir;

TEST(PluginLibrary, ExportsTheDevFunctionsOnly)
{
    for (const char* name : {"dev_Init", "dev_PTZ2", "dev_PTZ3", "dev_SetOnPackage", "dev_SetMainWnd",
                             "dev_SetVideoQuality", "dev_GetVideoQuality", "dev_SetMDValue", "dev_GetMDValue",
                             "dev_ModifyPwd", "dev_GetWiFiList", "dev_SetWiFi"})
        EXPECT_EQ(dlsym(D().lib, name), nullptr) << name;
    const std::string syms = Shell("nm -D --defined-only '" +
                                 (World::Get()->programDir / "925" / "DevDll_925.so").string() + "' | awk '{print $3}'");
    std::istringstream in(syms);
    std::string s;
    int n = 0;
    while (in >> s) {
        EXPECT_EQ(s.rfind("dev_", 0), 0u) << s;
        ++n;
    }
    // With the two calls that keep a picture instead of copying it, the stand-alone decoding to
    // planes, and the one that says the recording notice comes from it.
    EXPECT_EQ(n, 54);
}

TEST(PluginLibrary, NilHandleAnswers)
{
    Dll& d = D();
    EXPECT_EQ(d.dev_Connect(nullptr, 0), -1);
    EXPECT_EQ(d.dev_Start(nullptr), -1);
    EXPECT_EQ(d.dev_StartRec(nullptr, 0, "x", 0), -1);
    EXPECT_EQ(d.dev_GetFrameRate(nullptr), 0.0);
    EXPECT_EQ(d.dev_OnTimer(nullptr, 1000), 0);
    for (auto f : {d.dev_StartAudio, d.dev_StopAudio, d.dev_TalkOpen, d.dev_TalkClose}) EXPECT_EQ(f(nullptr), 0);
    EXPECT_EQ(d.dev_PTZ(nullptr, 1, 0), 0);
    EXPECT_EQ(d.dev_GetParam(nullptr, 0x2701), 0);
    EXPECT_EQ(d.dev_SetParam(nullptr, 0x2702, nullptr, 0), 0);
    EXPECT_EQ(d.dev_SetTalkData(nullptr, nullptr, 0), 0);
    EXPECT_EQ(d.dev_RetainPlanes(nullptr), nullptr);
    d.dev_ReleasePlanes(nullptr);
    // Outside a plane callback there is no picture to keep.
    TDevHandle idle = d.dev_Init2(World::Get()->serverText.c_str());   // the process keeps its first server
    EXPECT_EQ(d.dev_RetainPlanes(idle), nullptr);
    d.dev_Unit(&idle);
    d.dev_SetOnStatus(nullptr, OnStatus, nullptr);
    TDevHandle zero = nullptr;
    d.dev_Unit(&zero);
    EXPECT_EQ(zero, nullptr);

    // Without a session: parameter calls -1, SD calls 0, the rest their "done" values.
    TDevHandle h = d.dev_Init2(World::Get()->serverText.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d.dev_GetParam(h, 0x2701), -1);
    EXPECT_EQ(d.dev_SetParam(h, 0x2015, nullptr, 0), -1);
    TSDFileQuery q{};
    EXPECT_EQ(d.dev_SDFile_search_list(h, q, OnSdFile, nullptr), 0);
    EXPECT_EQ(d.dev_SDFile_stop(h), 0);
    EXPECT_EQ(d.dev_StartRec(h, 2, "x", 0), -1);
    EXPECT_EQ(d.dev_StopRec(h, -1), -1);
    EXPECT_EQ(d.dev_put_devname(h, "cam"), 0);
    EXPECT_EQ(d.dev_StartDec(h), 1);
    EXPECT_EQ(d.dev_OnTimer(h, 1000), 1);
    EXPECT_EQ(d.dev_IsNetConnected(h), 0);
    WAVEFORMATEX fmt{};
    EXPECT_EQ(d.dev_GetTalkAudioFmt(h, &fmt), 0);
    EXPECT_EQ(fmt.cbSize, 1024);
    EXPECT_EQ(fmt.nAvgBytesPerSec, 16000u);
    d.dev_Unit(&h);
    EXPECT_EQ(h, nullptr);
}

TEST(PluginLibrary, StandAloneDecoders)
{
    Dll& d = D();
    TDevVDecoder dec = nullptr;
    ASSERT_EQ(d.dev_CreateVDecoder(&dec), 0);
    std::vector<uint8_t> rgb(DEV_MAX_RGB_BYTES);
    const auto hd = kvtest::EncodeH264(1280, 720, 2);
    for (int marker : {128, 127}) {
        int32_t w = marker, h = 0;
        ASSERT_EQ(d.dev_DecodeOneFrame2(dec, hd[0].data(), static_cast<int32_t>(hd[0].size()), rgb.data(), &w, &h), 0)
            << marker;
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 720);
    }
    EXPECT_EQ(d.dev_DecodeOneFrame(dec, hd[1].data(), static_cast<int32_t>(hd[1].size()), rgb.data()), 0);
    const auto big = kvtest::EncodeH264(2048, 1536, 1);
    int32_t w = 128, h = 0;
    EXPECT_EQ(d.dev_DecodeOneFrame2(dec, big[0].data(), static_cast<int32_t>(big[0].size()), rgb.data(), &w, &h), -1);
    EXPECT_EQ(d.dev_DestroyVDecoder(dec), 0);

    TDevADecoder a = reinterpret_cast<TDevADecoder>(0x1234);
    EXPECT_EQ(d.dev_CreateADecoder(&a), 0);
    EXPECT_EQ(a, reinterpret_cast<TDevADecoder>(0x1234));
    const uint8_t adpcm[10] = {0x70, 0x07, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    int16_t pcm[20];
    int32_t outLen = -7;
    EXPECT_EQ(d.dev_DecodeAudio(a, adpcm, 0, pcm, &outLen), -1);
    EXPECT_EQ(outLen, -7);
    EXPECT_EQ(d.dev_DecodeAudio(a, adpcm, 10, pcm, &outLen), 0);
    EXPECT_EQ(outLen, 40);
    EXPECT_EQ(pcm[0], 12);   // code 7 from 0: 7 x 7 / 4 + 7 / 8
}

TEST(PluginLive, ProgramOrderGivesFormatThenReceivingThenPicturesAndAudio)
{
    Host host;
    {
        Connection c(host, kCamH264);
        Dll& d = D();
        EXPECT_EQ(d.dev_Start(c.h()), 0);
        EXPECT_EQ(d.dev_StartDec(c.h()), 1);
        ASSERT_TRUE(host.Wait([&] { return host.pictures >= 5; })) << "no pictures";
        EXPECT_EQ(d.dev_IsNetConnected(c.h()), 1);
        {
            std::lock_guard<std::mutex> l(host.m);
            ASSERT_GE(host.events.size(), 2u);
            EXPECT_EQ(host.events[0], "format 320x180");
            EXPECT_EQ(host.events[1], "IDS_RECEIVING");
            EXPECT_EQ(host.formats[0].biSizeImage, 320u * 180 * 3);
            EXPECT_EQ(host.formats[0].biBitCount, 24);
            EXPECT_EQ(host.pictureLen, 320 * 180 * 3);
            EXPECT_GE(host.planes, 1);
            EXPECT_GE(host.compressed, host.pictures);
        }
        // The device information asked for inside the format notice arrives.
        EXPECT_TRUE(host.Wait([&] { return host.params.count(0x2701) > 0; }));
        {
            std::lock_guard<std::mutex> l(host.m);
            const auto& info = host.params[0x2701];
            ASSERT_GE(info.size(), 8u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data())), "3.5.10.2");
        }

        EXPECT_EQ(d.dev_StartAudio(c.h()), 0);
        ASSERT_TRUE(host.Wait([&] { return host.audioBlocks >= 3; })) << "no audio";
        {
            std::lock_guard<std::mutex> l(host.m);
            EXPECT_EQ(host.audioLen, 256 * 4);
            EXPECT_GT(host.audioEnergy, 0.0);
        }
        EXPECT_EQ(d.dev_StopAudio(c.h()), 0);

        // Decoding off: compressed frames keep coming, pictures stop.
        d.dev_StopDec(c.h());
        int pictures, compressed;
        {
            std::lock_guard<std::mutex> l(host.m);
            compressed = host.compressed;
        }
        ASSERT_TRUE(host.Wait([&] { return host.compressed >= compressed + 3; }));
        {
            std::lock_guard<std::mutex> l(host.m);
            pictures = host.pictures;
            compressed = host.compressed;
        }
        ASSERT_TRUE(host.Wait([&] { return host.compressed >= compressed + 3; }));
        EXPECT_EQ(host.pictures, pictures);
        c.Close();
    }
    std::lock_guard<std::mutex> l(host.m);
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "IDS_RECEIVING"), 1);
}

TEST(PluginLive, RestartAfterStopAnnouncesTheFormatAgain)
{
    Host host;
    Connection c(host, kCamH264);
    Dll& d = D();
    d.dev_Start(c.h());
    ASSERT_TRUE(host.Wait([&] { return host.formats.size() == 1 && host.compressed > 0; }));
    d.dev_Stop(c.h());
    d.dev_Start(c.h());
    ASSERT_TRUE(host.Wait([&] { return host.formats.size() == 2; }));
}

TEST(PluginLive, MjpegPicturesOfTableBSize)
{
    Host host;
    Connection c(host, kCamMjpeg);
    Dll& d = D();
    d.dev_Start(c.h());
    d.dev_StartDec(c.h());
    ASSERT_TRUE(host.Wait([&] { return host.pictures >= 2; }));
    std::lock_guard<std::mutex> l(host.m);
    EXPECT_EQ(host.events[0], "format 160x120");
    EXPECT_EQ(host.pictureLen, 160 * 120 * 3);
    // The JPEG pictures come as planes too, for a host that draws planes.
    EXPECT_GE(host.planes, host.pictures - 1);
}

TEST(PluginLive, RelayedConnectionFollowsEachFormatWithTheRelayNotice)
{
    Host host;
    Connection c(host, kCamRelay);
    D().dev_Start(c.h());
    ASSERT_TRUE(host.Wait([&] { return host.formats.size() >= 1 && host.events.size() >= 3; }));
    {
        std::lock_guard<std::mutex> l(host.m);
        EXPECT_EQ(host.events[0], "format 320x180");
        EXPECT_EQ(host.events[1], "alarm 10000");
        EXPECT_EQ(host.events[2], "IDS_RECEIVING");
    }
    ASSERT_TRUE(Sim().SetSize(kCamRelay, 2));   // 1280 x 720 from the next key frame
    ASSERT_TRUE(host.Wait([&] { return host.formats.size() >= 2; }));
    ASSERT_TRUE(host.Wait([&] { return std::count(host.events.begin(), host.events.end(), "alarm 10000") == 2; }));
    std::lock_guard<std::mutex> l(host.m);
    EXPECT_EQ(host.formats[1].biWidth, 1280);
    Sim().SetSize(kCamRelay, 1);
}

TEST(PluginLive, PicturesAlwaysHaveTheFormatTheHostWasGiven)
{
    struct Case {
        const char* name;
        const char* id;
        uint8_t marker, sizeCode;
        int trueW, trueH;
        std::vector<std::string> formats;
        int pictureW, pictureH;
    } cases[] = {
        {"size from the SPS", "KVPLUGSIZE0001", 0x01, 0, 0, 0, {"format 352x288"}, 352, 288},
        {"192 coded, 180 announced", "KVPLUGSIZE0002", 0x80, 1, 320, 192, {"format 320x180"}, 320, 180},
        // The SPS gives whole macroblocks (1088 lines); the cropped 1080-line picture fits in.
        {"1080 lines sized from the SPS", "KVPLUGSIZE0004", 0x01, 0, 1920, 1080, {"format 1920x1088"}, 1920, 1088},
        {"stream of another size", "KVPLUGSIZE0003", 0x80, 1, 640, 480, {"format 320x180", "format 640x480"}, 640,
         480},
    };
    for (const auto& cs : cases) {
        camsim::CameraConfig cfg;
        cfg.id = cs.id;
        cfg.password = kPassword;
        cfg.marker = cs.marker;
        cfg.sizeCode = cs.sizeCode;
        cfg.audio = false;
        ASSERT_TRUE(Sim().AddCamera(cfg));
        if (cs.trueW) {
            ASSERT_TRUE(Sim().SetTrueSize(cs.id, cs.trueW, cs.trueH));
        }
        Host host;
        host.askInfoOnFormat = false;
        Connection c(host, cs.id);
        D().dev_StartDec(c.h());
        D().dev_Start(c.h());
        ASSERT_TRUE(host.Wait([&] { return host.pictures >= 8; })) << cs.name << ", host saw: " << host.Seen();
        std::lock_guard<std::mutex> l(host.m);
        std::vector<std::string> formats;
        for (const auto& e : host.events)
            if (e.rfind("format", 0) == 0) formats.push_back(e);
        EXPECT_EQ(formats, cs.formats) << cs.name;
        EXPECT_EQ(host.pictureLen, cs.pictureW * cs.pictureH * 3) << cs.name;
    }
}

TEST(PluginLive, AudioBlocksOfTwoKilobytesAreDropped)
{
    camsim::CameraConfig cfg;
    cfg.id = "KVPLUGAUDIO001";
    cfg.password = kPassword;
    cfg.sizeCode = 1;
    ASSERT_TRUE(Sim().AddCamera(cfg));
    ASSERT_TRUE(Sim().SetAudioBlock(cfg.id, 2047));
    Host host;
    Connection c(host, cfg.id.c_str());
    D().dev_Start(c.h());
    D().dev_StartAudio(c.h());
    ASSERT_TRUE(host.Wait([&] { return host.audioBlocks >= 2; }));
    EXPECT_EQ(host.audioLen, 8188);
    ASSERT_TRUE(Sim().SetAudioBlock(cfg.id, 2048));
    int compressed;
    {
        std::lock_guard<std::mutex> l(host.m);
        compressed = host.compressed;
    }
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= compressed + 25; }));
    // A block of another size shows that everything sent in between has arrived.
    ASSERT_TRUE(Sim().SetAudioBlock(cfg.id, 100));
    ASSERT_TRUE(host.Wait([&] { return host.audioLens.count(400) > 0; }));
    std::lock_guard<std::mutex> l(host.m);
    EXPECT_EQ(host.audioLens.count(2048 * 4), 0u);
}

TEST(PluginLive, ConnectionFailuresArriveAsStatusKeys)
{
    struct Case { const char* name; std::string id; const char* password; const char* key; } cases[] = {
        {"wrong password", kCamH264, "wrong", "IDS_ERR_ACCESSAUTH"},
        {"unknown ID", "KVPLUGNOSUCH01", kPassword, "IDS_ERR_ILLEGALDEV"},
        {"offline", kCamOffline, kPassword, "IDS_OFFLINE"},
        {"ID that does not fit", std::string(64, 'A'), kPassword, "IDS_ERR_ILLEGALDEV"},
    };
    for (const auto& cs : cases) {
        Host host;
        Connection c(host, cs.id.c_str(), cs.password, false);
        EXPECT_TRUE(host.Wait([&] { return !host.events.empty(); })) << cs.name;
        std::lock_guard<std::mutex> l(host.m);
        ASSERT_FALSE(host.events.empty()) << cs.name;
        EXPECT_EQ(host.events[0], cs.key) << cs.name;
        EXPECT_EQ(D().dev_IsNetConnected(c.h()), 0) << cs.name;
    }
}

TEST(PluginLive, LostConnectionIsReportedAndClearsConnected)
{
    Host host;
    Connection c(host, kCamParam, kPassword, false);
    ASSERT_TRUE(c.WaitConnected());
    ASSERT_TRUE(Sim().Drop(kCamParam));
    ASSERT_TRUE(host.Wait([&] { return host.Seen("IDS_ERR_CONNECT_DEV"); }));
    EXPECT_EQ(D().dev_IsNetConnected(c.h()), 0);
}

TEST(PluginLive, CameraAlarmsReachTheAlarmCallback)
{
    Host host;
    Connection c(host, kCamParam, kPassword, false);
    ASSERT_TRUE(c.WaitConnected());
    ASSERT_TRUE(Sim().AlarmMotion(kCamParam));
    ASSERT_TRUE(host.Wait([&] { return host.Seen("alarm 1"); }));
    ASSERT_TRUE(Sim().AlarmSensor(kCamParam, 0, 3));   // event 3: no alarm
    ASSERT_TRUE(Sim().AlarmInput(kCamParam));
    ASSERT_TRUE(host.Wait([&] { return host.Seen("alarm 2"); }));
    ASSERT_TRUE(Sim().AlarmSensor(kCamParam, 1, 1));
    ASSERT_TRUE(host.Wait([&] { return host.Seen("alarm 3 info"); }));
    std::lock_guard<std::mutex> l(host.m);
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "alarm 3 info"), 1);
}

TEST(PluginLive, DisconnectWhileFramesAndAudioFlow)
{
    // Disconnecting detaches the session under the connection lock and closes it outside,
    // so a frame blocked on that lock never deadlocks the close.
    Host host;
    host.askInfoOnFormat = false;
    Connection c(host, kCamH264);
    Dll& d = D();
    d.dev_StartDec(c.h());
    for (int round = 0; round < 12; ++round) {
        int seen;
        {
            std::lock_guard<std::mutex> l(host.m);
            seen = host.compressed;
        }
        d.dev_Start(c.h());
        d.dev_StartAudio(c.h());
        ASSERT_TRUE(host.Wait([&] { return host.compressed >= seen + 2; })) << round;
        EXPECT_EQ(d.dev_DisConnect(c.h()), 0);
        EXPECT_EQ(d.dev_IsNetConnected(c.h()), 0);
        d.dev_Stop(c.h());   // forgets format and audio state, as the program's teardown does
        EXPECT_EQ(d.dev_Connect(c.h(), 0), 0);
    }
}

TEST(PluginParams, PtzMapAndTheStopRule)
{
    Host host;
    Connection c(host, kCamParam, kPassword, false);
    ASSERT_TRUE(c.WaitConnected());
    Dll& d = D();
    const size_t before = Sim().PtzLog(kCamParam).size();
    // Each step: command, value; then what the camera logs (type, a, b).
    struct Step { int cmd, value; };
    const Step steps[] = {{1, 0}, {-1, 0}, {-1, 0}, {6, 0}, {-1, 0}, {-1, 0}, {14, 3}, {-1, 0},
                          {15, 0}, {-1, 0}, {5, 0}, {-1, 0}, {102, 3}, {-2, 0}};
    for (const auto& s : steps) EXPECT_EQ(d.dev_PTZ(c.h(), s.cmd, s.value), 0);
    const std::vector<std::array<int, 3>> expect = {{3, 4, 0}, {3, 5, 0}, {6, 17, 1}, {6, 17, 0}, {6, 17, 0},
                                                   {3, 37, 0}, {3, 30, 0}, {3, 19, 0}, {3, 16, 0}, {6, 0, 3}};
    ASSERT_TRUE(Eventually([&] { return Sim().PtzLog(kCamParam).size() >= before + expect.size(); }));
    // A marker command proves nothing else is still on its way.
    d.dev_PTZ(c.h(), 94, 0);
    ASSERT_TRUE(Eventually([&] { return Sim().PtzLog(kCamParam).size() >= before + expect.size() + 1; }));
    const auto log = Sim().PtzLog(kCamParam);
    ASSERT_EQ(log.size(), before + expect.size() + 1);
    for (size_t i = 0; i < expect.size(); ++i) {
        const auto& e = log[before + i];
        EXPECT_EQ((std::array<int, 3>{e.type, e.a, e.b}), expect[i]) << "entry " << i;
    }

    // The PTZ settings block: message 19 of 40 bytes.
    d.dev_PTZ(c.h(), 26, 7);
    ASSERT_TRUE(Eventually([&] {
        for (const auto& m : Sim().MessageLog(kCamParam))
            if (m.type == 19 && m.len == 40) return true;
        return false;
    }));
}

TEST(PluginParams, GetsAndSetsBothWays)
{
    Host host;
    Connection c(host, kCamParam, kPassword, false);
    ASSERT_TRUE(c.WaitConnected());
    Dll& d = D();
    // One message 4 brings eight blocks, each under its own code.
    EXPECT_EQ(d.dev_GetParam(c.h(), 0x2016), 0);
    ASSERT_TRUE(host.Wait([&] {
        for (int code : {8211, 8201, 8199, 8193, 8195, 8197, 8214, 8216})
            if (!host.params.count(code)) return false;
        return true;
    }));
    EXPECT_EQ(host.params[0x2016].size(), 76u);
    EXPECT_EQ(d.dev_GetParam(c.h(), 0x2027), 0);
    ASSERT_TRUE(host.Wait([&] { return host.params.count(0x2027) > 0; }));

    // Writes and their results.
    std::vector<uint8_t> date(76, 0);
    const int32_t when = 1700000000;
    std::memcpy(date.data(), &when, 4);
    EXPECT_EQ(d.dev_SetParam(c.h(), 0x2015, date.data(), 76), 0);
    ASSERT_TRUE(host.Wait([&] { return host.results.count(0x2015) > 0; }));
    EXPECT_EQ(host.results[0x2015], 1);

    char text[100] = "abc";
    const size_t logBefore = Sim().MessageLog(kCamParam).size();
    EXPECT_EQ(d.dev_SetParam(c.h(), 0x2702, reinterpret_cast<const uint8_t*>(text), 100), 0);
    EXPECT_EQ(d.dev_GetParam(c.h(), 0x1234), 0);   // unknown: nothing sent
    std::vector<uint8_t> wifi(812, 0);
    const int32_t one = 1;
    std::memcpy(wifi.data(), &one, 4);
    EXPECT_EQ(d.dev_SetParam(c.h(), 0x2012, wifi.data(), 812), 0);
    ASSERT_TRUE(Eventually([&] { return Sim().MessageLog(kCamParam).size() >= logBefore + 3; }));
    const auto log = Sim().MessageLog(kCamParam);
    ASSERT_EQ(log.size(), logBefore + 3);
    EXPECT_EQ(log[logBefore].type, 39);
    EXPECT_EQ(log[logBefore].len, 3);
    EXPECT_EQ(log[logBefore + 1].type, 11);
    EXPECT_EQ(log[logBefore + 2].type, 8);
    EXPECT_EQ(log[logBefore + 2].len, 0);
}

TEST(PluginTalk, PcmBlocksReachTheCameraAsAdpcm)
{
    Host host;
    Connection c(host, kCamParam, kPassword, false);
    ASSERT_TRUE(c.WaitConnected());
    Dll& d = D();
    const uint64_t before = Sim().Talk(kCamParam).blocks;
    EXPECT_EQ(d.dev_TalkOpen(c.h()), 0);
    std::vector<int16_t> pcm(512);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i % 16 < 8) ? 8000 : -8000);
    for (int k = 0; k < 3; ++k) d.dev_SetTalkData(c.h(), reinterpret_cast<const uint8_t*>(pcm.data()), 1024);
    ASSERT_TRUE(Eventually([&] { return Sim().Talk(kCamParam).blocks >= before + 3; }));
    const auto stats = Sim().Talk(kCamParam);
    EXPECT_GT(stats.rms, 1000.0);
    EXPECT_EQ(d.dev_TalkClose(c.h()), 0);
}

TEST(PluginSdCard, ListsPageByPageAndPlaysBack)
{
    Host host;
    Connection c(host, kCamSd, kPassword, false);
    ASSERT_TRUE(c.WaitConnected());
    Dll& d = D();
    // Before any start the seek goes out with an empty name.
    EXPECT_EQ(d.dev_SDFile_set_pos(c.h(), 100), 1);
    ASSERT_TRUE(Eventually([&] { return !Sim().SdLog(kCamSd).empty(); }));
    EXPECT_EQ(Sim().SdLog(kCamSd)[0].name, "");

    TSDFileQuery q{0, 128, 2000, 1, 1, 0, 0, 0, 3000, 1, 1, 0, 0, 0};
    const int pages[] = {128, 128, 44};
    size_t seen = 0;
    for (int page = 0; page < 3; ++page) {
        q.PageIndex = page;
        EXPECT_EQ(d.dev_SDFile_search_list(c.h(), q, OnSdFile, &host), 1);
        ASSERT_TRUE(host.Wait([&] { return host.sdNames.size() >= seen + pages[page]; })) << page;
        seen += pages[page];
    }
    std::string name;
    {
        std::lock_guard<std::mutex> l(host.m);
        EXPECT_EQ(host.sdNames.size(), 300u);
        EXPECT_EQ(host.sdTotal, 300);
        for (size_t i = 0; i < host.sdNames.size(); ++i) {
            EXPECT_LT(host.sdNames[i].size(), 128u);
            EXPECT_EQ(host.sdFolders[i], host.sdNames[i].substr(0, 8));
            if (name.empty() && (host.sdNames[i].size() == 23 || host.sdNames[i].size() == 24)) name = host.sdNames[i];
        }
    }
    ASSERT_FALSE(name.empty());

    EXPECT_EQ(d.dev_SDFile_start(c.h(), std::string(128, 'x').c_str(), OnPlayback, &host), 0);
    EXPECT_EQ(d.dev_SDFile_start(c.h(), name.c_str(), OnPlayback, &host), 1);
    ASSERT_TRUE(host.Wait([&] { return host.playbackPackets >= 10; }));
    EXPECT_EQ(d.dev_SDFile_set_pos(c.h(), 5000), 1);
    ASSERT_TRUE(Eventually([&] {
        auto log = Sim().SdLog(kCamSd);
        return !log.empty() && log.back().name == name && log.back().position == 5000;
    }));
    EXPECT_EQ(d.dev_SDFile_stop(c.h()), 1);
    int after;
    {
        std::lock_guard<std::mutex> l(host.m);
        after = host.playbackPackets;
        EXPECT_TRUE(host.playbackHeaderOk);
    }
    // Once stop returned, at most the packet already in delivery arrives.
    ASSERT_TRUE(Eventually([&] {
        auto log = Sim().SdLog(kCamSd);
        return !log.empty() && log.back().position == -1;
    }));
    EXPECT_LE(host.playbackPackets, after + 1);
}

struct RecCase {
    const char* name;
    const char* camera;
    uint8_t turnImage;
    const char* videoCodec;
    bool mirrorText;
};

TEST(PluginRecording, WritesAviThatFfprobeReads)
{
    const RecCase cases[] = {
        {"h264 mirrored", kCamH264, 1, "h264", true},
        {"h264 plain", kCamH264, 0, "h264", false},
        {"mjpeg mirrored", kCamMjpeg, 1, "mjpeg", false},
        {"mjpeg plain", kCamMjpeg, 0, "mjpeg", true},
    };
    for (const auto& rc : cases) {
        TempDir dir;
        const fs::path file = dir / "rec.avi";
        Host host;
        Connection c(host, rc.camera);
        Dll& d = D();
        d.dev_put_devname(c.h(), "Front door");
        d.dev_Start(c.h());
        d.dev_StartAudio(c.h());
        ASSERT_TRUE(host.Wait([&] { return host.audioBlocks >= 1; })) << rc.name;
        EXPECT_EQ(d.dev_StartRec(c.h(), 0, file.string().c_str(), rc.turnImage), 1);
        // The file opens with the next key frame.
        ASSERT_TRUE(host.Wait([&] { return host.Seen("record 0 0 " + file.string()); })) << rc.name << host.Seen();
        int start;
        {
            std::lock_guard<std::mutex> l(host.m);
            start = host.compressed;
        }
        ASSERT_TRUE(host.Wait([&] { return host.compressed >= start + 12; })) << rc.name;
        // Complete on disk when StopRec returns, with no further frame needed.
        EXPECT_EQ(d.dev_StopRec(c.h(), 0), 1);
        const std::string probe = Probe(file);
        EXPECT_NE(probe.find(std::string(rc.videoCodec) + ",video"), std::string::npos) << rc.name << "\n" << probe;
        EXPECT_NE(probe.find("pcm_s16le,audio,8000,1"), std::string::npos) << rc.name << "\n" << probe;
        EXPECT_NE(probe.find("subtitle"), std::string::npos) << rc.name << "\n" << probe;
        const std::string bytes = ReadAll(file);
        EXPECT_NE(bytes.find("STARTTIME:20"), std::string::npos) << rc.name;
        EXPECT_NE(bytes.find(std::string("DEVNAME:Front door\0", 19)), std::string::npos) << rc.name;
        EXPECT_EQ(bytes.find("TURNIMAGE:1") != std::string::npos, rc.mirrorText) << rc.name;
        d.dev_StopAudio(c.h());
    }
}

// A camera of the simulator of 320 x 180 pictures with a key frame every `gop` frames (25 a second).
bool AddGopCamera(const char* id, int gop, bool audio)
{
    camsim::CameraConfig cfg;
    cfg.id = id;
    cfg.password = kPassword;
    cfg.sizeCode = 1;
    cfg.gop = gop;
    cfg.audio = audio;
    return Sim().AddCamera(cfg);
}

// A recording asked for in the middle of a group of pictures starts at the next key frame: the P
// frames before it reference pictures the file does not hold.
TEST(PluginRecording, FirstVideoSampleIsAKeyFrame)
{
    const char* const id = "KVPLUGGOP00001";
    ASSERT_TRUE(AddGopCamera(id, 50, false));
    TempDir dir;
    const fs::path file = dir / "gop.avi";
    Host host;
    Connection c(host, id);
    Dll& d = D();
    d.dev_Start(c.h());
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= 5; }));   // every session starts on a key frame
    ASSERT_EQ(d.dev_StartRec(c.h(), 0, file.string().c_str(), 0), 1);
    const int start = host.Count(host.compressed);
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= start + 75; }));   // a key frame came meanwhile
    ASSERT_EQ(d.dev_StopRec(c.h(), 0), 1);
    const std::string errors = Shell("ffmpeg -v error -i '" + file.string() + "' -map 0:v -f null - 2>&1");
    EXPECT_TRUE(errors.empty()) << "every video sample decodes: " << errors.substr(0, 300);
    const std::string packets = Shell("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                      "stream=nb_read_packets -of csv=p=0 '" + file.string() + "' 2>&1");
    EXPECT_GE(std::atoi(packets.c_str()), 20) << packets;
}

TEST(PluginRecording, StopClosesTheFileAndAFrameAfterwardsDoesNotReopenIt)
{
    TempDir dir;
    const fs::path file = dir / "stop.avi";
    Host host;
    Connection c(host, kCamH264);
    Dll& d = D();
    d.dev_Start(c.h());
    d.dev_StartRec(c.h(), 1, file.string().c_str(), 0);
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= 8; }));
    d.dev_Stop(c.h());
    const auto size = fs::file_size(file);
    EXPECT_GT(size, 1000u);
    d.dev_Start(c.h());
    int now;
    {
        std::lock_guard<std::mutex> l(host.m);
        now = host.compressed;
    }
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= now + 5; }));
    EXPECT_EQ(fs::file_size(file), size);
    EXPECT_NE(Probe(file).find("h264"), std::string::npos);
}

TEST(PluginRecording, MissingFolderLeavesTheSlotClosedAndLaterFilesWork)
{
    TempDir dir;
    Host host;
    Connection c(host, kCamH264);
    Dll& d = D();
    d.dev_Start(c.h());
    const fs::path bad = dir / "no-such-folder/x.avi";
    d.dev_StartRec(c.h(), 0, bad.string().c_str(), 0);
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= 5; }));
    // The host is told why, at the first key frame.
    ASSERT_TRUE(host.Wait([&] { return host.Seen("record 0 " + std::to_string(ENOENT) + " " + bad.string()); }))
        << host.Seen();
    EXPECT_FALSE(fs::exists(bad.parent_path()));
    d.dev_StopRec(c.h(), 0);
    const fs::path good = dir / "good.avi";
    d.dev_StartRec(c.h(), 0, good.string().c_str(), 0);
    ASSERT_TRUE(host.Wait([&] { return host.Seen("record 0 0 " + good.string()); })) << host.Seen();
    int now;
    {
        std::lock_guard<std::mutex> l(host.m);
        now = host.compressed;
    }
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= now + 5; }));
    d.dev_StopRec(c.h(), 0);
    EXPECT_NE(Probe(good).find("h264"), std::string::npos);
}

// The stream ids of the chunks of a recording's 'movi' list, in file order.
std::vector<std::string> MoviChunks(const std::string& bytes)
{
    std::vector<std::string> ids;
    const size_t movi = bytes.find("movi");
    if (movi == std::string::npos) return ids;
    for (size_t pos = movi + 4; pos + 8 <= bytes.size();) {
        const std::string id = bytes.substr(pos, 4);
        if (id == "idx1") break;
        uint32_t size;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        ids.push_back(id);
        pos += 8 + ((uint64_t(size) + 1) & ~uint64_t(1));
    }
    return ids;
}

// How long each stream of a file plays by FFmpeg: the end of its last packet, in seconds.
std::map<std::string, double> StreamSeconds(const fs::path& file)
{
    // Pictures in AVI carry decoding times only.
    const std::string packets = Shell(
        "ffprobe -v error -show_entries packet=codec_type,dts_time,duration_time -of csv=p=0 '" + file.string() +
        "' 2>&1");
    std::map<std::string, double> end;
    std::istringstream in(packets);
    for (std::string line; std::getline(in, line);) {
        // "codec_type,dts_time,duration_time"
        const size_t a = line.find(','), b = line.find(',', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const double until = std::atof(line.c_str() + a + 1) + std::atof(line.c_str() + b + 1);
        double& e = end[line.substr(0, a)];
        e = std::max(e, until);
    }
    return end;
}

// Sound and picture of a recording start together, however long the camera's key-frame interval:
// the file opens with its first picture (a key frame), and sound is written only from then on.
TEST(PluginRecording, SoundStartsWithTheFirstPicture)
{
    const char* const id = "KVPLUGGOPAUD01";
    ASSERT_TRUE(AddGopCamera(id, 100, true));   // a key frame every 4 s
    TempDir dir;
    const fs::path file = dir / "av.avi";
    Host host;
    Connection c(host, id);
    Dll& d = D();
    d.dev_Start(c.h());
    d.dev_StartAudio(c.h());
    // Asked for just after a key frame: the next one is a whole interval away.
    ASSERT_TRUE(host.Wait([&] {
        return host.keyFrames >= 1 && host.audioBlocks >= 1 && host.sinceKey >= 1 && host.sinceKey <= 5;
    })) << host.Seen();
    ASSERT_EQ(d.dev_StartRec(c.h(), 0, file.string().c_str(), 0), 1);
    const int keys = host.Count(host.keyFrames);
    ASSERT_TRUE(host.Wait([&] { return host.keyFrames > keys && host.sinceKey >= 50; })) << host.Seen();
    ASSERT_EQ(d.dev_StopRec(c.h(), 0), 1);
    d.dev_StopAudio(c.h());

    const std::vector<std::string> chunks = MoviChunks(ReadAll(file));
    const auto firstVideo = std::find(chunks.begin(), chunks.end(), "00dc");
    const auto firstSound = std::find(chunks.begin(), chunks.end(), "01wb");
    ASSERT_NE(firstVideo, chunks.end());
    ASSERT_NE(firstSound, chunks.end()) << "the recording has sound";
    EXPECT_LT(firstVideo - chunks.begin(), firstSound - chunks.begin()) << "no sound before the first picture";
    // The two streams last as long, by FFmpeg and by our reader (the file is about 2 s long).
    auto seconds = StreamSeconds(file);
    EXPECT_GT(seconds["video"], 1.5);
    EXPECT_NEAR(seconds["audio"], seconds["video"], 0.5);
    kv::AviFile f;
    ASSERT_EQ(f.Open(file.string()), kv::AviFile::OpenResult::Ok);
    EXPECT_NEAR(double(f.AudioLength()) / 8000.0, double(f.VideoLength()) / 25.0, 0.5);
}

// A disk that fills while a camera records, and stays full: the plug-in tells the host once per
// file what became of it, closes the filled file whole, makes no empty file and does not try a
// failed request again by itself. Its diagnostics go to the program's event log, each naming the
// camera and the file: the failed write once, at the failure; files that cannot be made while the
// disk stays full not again. Once space is back, the next request records, and a disk full again
// is told again. The disk is a small file system of the test's own that another program fills.
TEST(PluginRecording, FullDiskIsToldToTheHostAndLeavesNoEmptyFile)
{
    kvtest::SmallDisk disk(4 << 20);
    if (!disk.Ok()) GTEST_SKIP() << disk.Error();
    const std::string filler = disk.File("other-program.dat");
    const std::string a = disk.File("a.avi"), b = disk.File("b.avi"), c2 = disk.File("c.avi"), e = disk.File("e.avi"),
                      e2 = disk.File("e2.avi");
    Host host;
    Connection c(host, kCamH264, kPassword, true);
    Dll& d = D();
    d.dev_put_devname(c.h(), "Porch");
    d.dev_Start(c.h());
    d.dev_StartAudio(c.h());
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= 3; })) << host.Seen();
    auto frames = [&] { return host.Count(host.compressed); };
    auto notices = [&](const std::string& name) { return host.RecordNotices(name); };
    const std::string full = " " + std::to_string(ENOSPC) + " ";

    ASSERT_EQ(d.dev_StartRec(c.h(), 0, a.c_str(), 0), 1);
    ASSERT_TRUE(host.Wait([&] { return host.Seen("record 0 0 " + a); })) << host.Seen();
    const int before = frames();
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= before + 10; }));
    ASSERT_GT(disk.Fill(filler), 0u);
    ASSERT_TRUE(host.Wait([&] { return host.Seen("record 0" + full + a); })) << host.Seen();
    const std::string logFile = (World::Get()->programDir / "log" / kv::kSysLogFolder /
                                 (kv::FormatDateTime("yyyy-mm-dd", kv::Now()) + ".log")).string();
    // Logged by the time the host hears of it, not at a sample that may never come.
    const std::string writeLine = " stream : " + a + " (hr=0x0000001c), camera \"Porch\"";
    EXPECT_NE(ReadAll(logFile).find(writeLine), std::string::npos) << ReadAll(logFile);
    ASSERT_EQ(d.dev_StopRec(c.h(), 0), 1);
    EXPECT_EQ(notices(a), 2) << host.Seen();
    EXPECT_NE(Probe(a).find("h264,video"), std::string::npos) << "the filled file is whole";
    kv::AviFile f;
    ASSERT_EQ(f.Open(a), kv::AviFile::OpenResult::Ok);
    EXPECT_GE(f.VideoLength(), 10);

    // Still full (the other program takes what the close gave back): the file cannot be made,
    // which is told once; nothing is left of it, and no frame tries it again.
    disk.Fill(filler);
    ASSERT_EQ(d.dev_StartRec(c.h(), 0, b.c_str(), 0), 1);
    ASSERT_TRUE(host.Wait([&] { return host.Seen("record 0" + full + b); })) << host.Seen();
    const int failedAt = frames();
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= failedAt + 60; }));   // key frames came and went
    EXPECT_EQ(notices(b), 1) << host.Seen();
    EXPECT_FALSE(fs::exists(b));
    ASSERT_EQ(d.dev_StopRec(c.h(), 0), 1);
    std::string log = ReadAll(logFile);
    EXPECT_NE(log.find(writeLine), std::string::npos) << log;
    EXPECT_EQ(log.find(writeLine), log.rfind(writeLine)) << "told once: " << log;
    EXPECT_EQ(log.find("Failed to create AVI File : " + b), std::string::npos) << "the disk is still full: " << log;

    // Space is back: the next request records.
    fs::remove(filler);
    ASSERT_EQ(d.dev_StartRec(c.h(), 0, c2.c_str(), 0), 1);
    ASSERT_TRUE(host.Wait([&] { return host.Seen("record 0 0 " + c2); })) << host.Seen();
    const int resumed = frames();
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= resumed + 10; }));
    ASSERT_EQ(d.dev_StopRec(c.h(), 0), 1);
    EXPECT_EQ(notices(c2), 1);
    EXPECT_NE(Probe(c2).find("h264,video"), std::string::npos);

    // Full again before the next file: its failure is told, once, and the one after it is not.
    disk.Fill(filler);
    for (const std::string& name : {e, e2}) {
        ASSERT_EQ(d.dev_StartRec(c.h(), 0, name.c_str(), 0), 1);
        ASSERT_TRUE(host.Wait([&] { return host.Seen("record 0" + full + name); })) << host.Seen();
        ASSERT_EQ(d.dev_StopRec(c.h(), 0), 1);
    }
    log = ReadAll(logFile);
    const std::string createLine = "Failed to create AVI File : " + e + " (hr=0x0000001c), camera \"Porch\"";
    EXPECT_NE(log.find(createLine), std::string::npos) << log;
    EXPECT_EQ(log.find(createLine), log.rfind(createLine)) << "told once: " << log;
    EXPECT_EQ(log.find("Failed to create AVI File : " + e2), std::string::npos) << log;
    d.dev_StopAudio(c.h());
}

// A disk that stays full with room for a file's header and none for its first picture: each
// request makes the file and the disk refuses the picture. No such file is told to the host as
// opened (the host takes that for recording that works again), each is told failed once, and the
// program's event log says the refused write once, not at every retry. Once space is back, the
// next file is told opened as soon as it holds a picture.
TEST(PluginRecording, DiskWithRoomForAHeaderOnlyIsNoRecordingResumed)
{
    kvtest::SmallDisk disk(4 << 20);
    if (!disk.Ok()) GTEST_SKIP() << disk.Error();
    const std::string filler = disk.File("other-program.dat"), room = disk.File("room.dat");
    Host host;
    Connection c(host, kCamH264, kPassword, true);
    Dll& d = D();
    d.dev_put_devname(c.h(), "Porch");
    d.dev_Start(c.h());
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= 3; })) << host.Seen();
    auto frames = [&] { return host.Count(host.compressed); };
    auto notices = [&](const std::string& name) { return host.RecordNotices(name); };
    const std::string full = " " + std::to_string(ENOSPC) + " ";
    constexpr size_t kRoomForHeader = 4096;
    // The other program leaves two pages: enough for the header and the texts, not for a picture.
    std::ofstream(room, std::ios::binary) << std::string(kRoomForHeader, 'r');
    ASSERT_GT(disk.Fill(filler), 0u);
    fs::remove(room);

    std::vector<std::string> tries;
    for (int i = 0; i < 3; ++i) {
        const std::string name = disk.File("try" + std::to_string(i) + ".avi");
        tries.push_back(name);
        ASSERT_EQ(d.dev_StartRec(c.h(), 0, name.c_str(), 0), 1);
        ASSERT_TRUE(host.Wait([&] { return host.Seen("record 0" + full + name); })) << host.Seen();
        ASSERT_TRUE(fs::exists(name)) << "the file was made";
        const int failedAt = frames();
        ASSERT_TRUE(host.Wait([&] { return host.compressed >= failedAt + 60; }));   // key frames came and went
        ASSERT_EQ(d.dev_StopRec(c.h(), 0), 1);
        EXPECT_FALSE(host.Seen("record 0 0 " + name)) << "never held a picture: " << host.Seen();
        EXPECT_EQ(notices(name), 1) << host.Seen();
    }
    const std::string logFile = (World::Get()->programDir / "log" / kv::kSysLogFolder /
                                 (kv::FormatDateTime("yyyy-mm-dd", kv::Now()) + ".log")).string();
    const std::string log = ReadAll(logFile);
    EXPECT_NE(log.find(" stream : " + tries[0] + " (hr=0x0000001c), camera \"Porch\""), std::string::npos) << log;
    for (size_t i = 1; i < tries.size(); ++i)
        EXPECT_EQ(log.find(tries[i]), std::string::npos) << "the disk stays full: " << log;

    fs::remove(filler);
    const std::string ok = disk.File("ok.avi");
    ASSERT_EQ(d.dev_StartRec(c.h(), 0, ok.c_str(), 0), 1);
    ASSERT_TRUE(host.Wait([&] { return host.Seen("record 0 0 " + ok); })) << host.Seen();
    const int resumed = frames();
    ASSERT_TRUE(host.Wait([&] { return host.compressed >= resumed + 10; }));
    ASSERT_EQ(d.dev_StopRec(c.h(), 0), 1);
    EXPECT_EQ(notices(ok), 1) << host.Seen();
    EXPECT_NE(Probe(ok).find("h264,video"), std::string::npos);
}

TEST(CAviRecorder, FileCutOffAfter1001SamplesIsReadable)
{
    TempDir dir;
    const fs::path file = dir / "long.avi";
    const auto units = kvtest::EncodeH264(160, 120, 25, 25);
    CAviRecorder rec;
    BITMAPINFOHEADER fmt{40, 160, 120, 1, 24, 0, 160 * 120 * 3, 0, 0, 0, 0};
    const WAVEFORMATEX audio{1, 1, 8000, 16000, 2, 16, 0};
    bool print = true;
    ASSERT_EQ(rec.Open(file.string(), fmt, 0x34363268 /* h264 */, audio, "cam", false, 1700000000, print), 0);
    std::vector<uint8_t> pcm(1024, 0);
    uint64_t ms = 1000;
    // The file drains on the writer's own thread: the test lets it catch up now and then, as the
    // frames of a camera give it time to (a burst beyond its queue would be dropped).
    auto written = [&] {
        for (int i = 0; i < 20000 && rec.Queued() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return rec.Queued() == 0;
    };
    for (int i = 0; i < 1005; ++i, ms += 40) {
        rec.WriteVideo(units[i % 25].data(), static_cast<int>(units[i % 25].size()), ms);
        if (i % 2 == 0) rec.WriteAudio(pcm.data(), static_cast<int>(pcm.size()));
        if (i % 100 == 99) {
            ASSERT_TRUE(written());
        }
    }
    ASSERT_TRUE(written());
    // The writer "dies" here: copy what is on disk before any close.
    const fs::path copy = dir / "copy.avi";
    fs::copy_file(file, copy);
    const std::string frames = Shell("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                   "stream=codec_name,nb_read_packets -of csv=p=0 '" + copy.string() + "' 2>&1");
    EXPECT_NE(frames.find("h264,"), std::string::npos) << frames;
    const int packets = std::atoi(frames.substr(frames.find(',') + 1).c_str());
    EXPECT_EQ(packets, 1005) << "FFmpeg reads the samples written, no more: " << frames;
    rec.Close();
    EXPECT_FALSE(rec.IsOpen());
    EXPECT_NE(Probe(file).find("h264"), std::string::npos);
}

}  // namespace
