#include "support/live_camera.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <limits>

#include <dlfcn.h>

#include "camsim/camsim.h"
#include "core/settings.h"
#include "devices/dev_dll_910.h"
#include "platform/ini_file.h"
#include "src/media.h"
#include "support/program_folder.h"
#include "support/stored_device.h"
#include "support/temp_dir.h"

namespace kvtest {

namespace {

// The size code of the P2P cameras' table (by frame type) whose size is nearest to w x h.
int SizeCode(int frameType, int w, int h) {
    // Scores every code whose table entry exists by the area difference plus the width and height
    // differences, computed in long. A code whose size matches the request exactly scores 0. Ties
    // keep the lower code, because only a strictly smaller score replaces the best, and if no code
    // exists 0 is returned.
    int best = 0;
    long nearest = std::numeric_limits<long>::max();
    for (int code = 0; code < 8; ++code) {
        int tw = 0, th = 0;
        if (!camsim::TableSize(frameType, 0x80, code, &tw, &th)) continue;
        const long d = std::labs(long(tw) * th - long(w) * h) + std::labs(long(tw) - w) + std::labs(long(th) - h);
        if (d < nearest) {
            nearest = d;
            best = code;
        }
    }
    return best;
}

}  // namespace

std::string MakeLiveProgramFolder(const std::string& Prefix, const LiveLibraries& Libraries) {
    const std::string d = MakeProgramFolder(Prefix);
    // An empty folder from MakeProgramFolder is passed straight back, with nothing copied.
    if (d.empty()) return d;
    CopyFile(Libraries.DevDll925, d + "925/DevDll_925.so");
    const std::string p2p = d + "925/" + std::filesystem::path(Libraries.P2PApi).filename().string();
    CopyFile(Libraries.P2PApi, p2p);
    // The copied P2P library is opened and its handle is never closed, so it stays loaded for the
    // rest of the process.
    dlopen(p2p.c_str(), RTLD_NOW | RTLD_LOCAL);
    CopyFile(Libraries.Outside913, d + "913/DevDll_913.so");
    CopyFile(std::string(KV_SOURCE_DIR) + "/resources/Layout.ini", d + "Layout.ini");
    CopyFile(std::string(KV_SOURCE_DIR) + "/resources/Korvelin2.len", d + "Korvelin2.len");
    return d;
}

std::vector<LiveFamily> LiveFamilies(int Width, int Height) {
    // For 640 x 480, the UDP and other families get "640x480", while the P2P families get a table
    // code; frame types 1 and 3 select the tables that the H.264 and MJPEG families use.
    const std::string size = std::to_string(Width) + "x" + std::to_string(Height);
    const std::string h264Code = std::to_string(SizeCode(1, Width, Height));
    const std::string mjpegCode = std::to_string(SizeCode(3, Width, Height));
    return {
        {"p2p-h264", "P2P plug-in, H.264", {"--p2p", "1", "--size", h264Code, "--video", "h264"}, 922, -1, "h264", true},
        // The size codes of the two tables differ: 2 is 1280 x 720 for H.264 but 160 x 120 for MJPEG.
        {"p2p-mjpeg", "P2P plug-in, MJPEG", {"--p2p", "1", "--size", mjpegCode, "--video", "mjpeg"}, 922, -1, "mjpeg", true,
         true},
        {"udp-mpeg4", "own UDP, MPEG-4", {"--udp", "1", "--udp-size", size, "--udp-codec", "mpeg4"}, 905, 0, "mpeg4"},
        {"udp-mjpeg", "own UDP, MJPEG", {"--udp", "1", "--udp-size", size, "--udp-codec", "mjpeg"}, 905, 0, "mjpeg", false,
         true},
        {"mjpeg-http", "MJPEG over HTTP", {"--mjpeg", "0", "--other-size", size}, 904, -1, "mjpeg", false, true},
        {"608", "608 over TCP, JPEG", {"--608", "0", "--other-size", size}, 902, 3, "mjpeg", false, true},
        {"mop", "MO_P over UDP, JPEG", {"--mop", "0", "--other-size", size, "--foreign"}, 902, 0, "mjpeg", false, true},
        // The client asks for each picture, at the device's frame rate.
        {"906", "906 over UDP, JPEG", {"--906", "0", "--other-size", size, "--foreign"}, 906, 0, "mjpeg", false, true},
        // The library's own thread hands camsim's JPEG pictures to the device's callbacks.
        {"913", "outside library, JPEG", {}, 913, 15, "mjpeg", false, true, true},
    };
}

bool LiveCamera::Start(const std::string& Camsim, const LiveFamily& f, int Fps, const std::string& Password,
                       const std::string& Picture, const std::vector<std::string>& Extra) {
    std::vector<std::string> args = {Camsim, "--dir", "127.0.0.1:0", "--no-control", "--fps", std::to_string(Fps),
                                     "--password", Password, "--picture", Picture};
    args.insert(args.end(), f.camsimArgs.begin(), f.camsimArgs.end());
    args.insert(args.end(), Extra.begin(), Extra.end());
    if (!proc.Start(args)) return false;
    const std::string name = f.name;
    // What counts as ready depends on the family: P2P families need the camera id, and the own-UDP
    // families need the UDP id. MO_P and 906 need both the foreign id and a port, and the rest
    // need a port.
    const bool udp = name == "udp-mpeg4" || name == "udp-mjpeg", foreign = name == "mop" || name == "906";
    std::string line;
    bool first = true;
    // The deadline is checked only between lines; the loop also ends when ReadLine fails, and both
    // cases return false.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until && proc.ReadLine(line)) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Fields count from 0 between single spaces: for "udp-relay 40123", word(1) skips past the
        // first space and returns "40123".
        auto word = [&](int n) {
            size_t at = 0;
            for (int i = 0; i < n; ++i) at = line.find(' ', at) + 1;
            const size_t end = line.find(' ', at);
            return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        };
        if (first) {
            // The first line printed is always taken as the P2P port, whatever the family.
            p2pPort = line;
            first = false;
        } else if (line.rfind("camera ", 0) == 0) {
            p2pId = word(1);
        } else if (line.rfind("udp-relay ", 0) == 0) {
            relayPort = word(1);
        } else if (line.rfind("udp-http ", 0) == 0) {
            httpPort = word(1);
        } else if (line.rfind("udp-camera ", 0) == 0) {
            udpId = word(1);
        } else if (line.rfind("udp-foreign ", 0) == 0) {
            foreignId = word(1);
        } else if (line.rfind("mjpeg ", 0) == 0 || line.rfind("608 ", 0) == 0 || line.rfind("906 ", 0) == 0 ||
                   line.rfind("mop ", 0) == 0) {
            otherPort = word(1);
        }
        if (line == "ready") {
            return f.p2p ? !p2pId.empty()
                   : udp ? !udpId.empty()
                   : foreign ? !foreignId.empty() && !otherPort.empty()
                             : !otherPort.empty();
        }
    }
    return false;
}

std::shared_ptr<TRemote_Dev_Base> MakeLiveDevice(const std::string& ProgramFolder, const LiveFamily& f,
                                                 const LiveCamera& cam, int Fps, const std::string& Password,
                                                 const std::string& ID, const std::string& Address) {
    // These are process-wide settings, so each device made here changes them for any device made
    // later.
    if (f.p2p) GP2PServer = "127.0.0.1:" + cam.p2pPort + ";connect_ms=20000;handshake_ms=60000";
    if (!cam.relayPort.empty()) {
        GProxyHost = "127.0.0.1";
        GProxyPort = std::atoi(cam.httpPort.c_str());
        GOptionIni->WriteInteger("Net", "RelayUdpPort", std::atoi(cam.relayPort.c_str()));
    }
    std::string address = !Address.empty()          ? Address
                          : f.p2p                    ? cam.p2pId
                          : !cam.udpId.empty()       ? cam.udpId
                          : !cam.foreignId.empty()   ? cam.foreignId
                          : !cam.otherPort.empty()   ? "127.0.0.1:" + cam.otherPort
                                                     : std::string();
    // The outside library is told an address; the tests' stand-in serves none.
    if (f.outside) address = "127.0.0.1:80";
    if (address.empty()) return nullptr;
    // A subType of -1 stores 0 in the row and writes no SubType key, leaving the table's value;
    // TCPMode is 1 only when a relay port was printed.
    return MakeStoredDevice(ProgramFolder, {.Type = f.type,
                                            .SubType = std::max(0, f.subType),
                                            .ID = ID,
                                            .Address = address,
                                            .Password = Password,
                                            .Settings = [&](kv::IniFile& ini) {
                                                ini.WriteInteger("Global", "Stream", 0);
                                                ini.WriteInteger("Global", "TCPMode", cam.relayPort.empty() ? 0 : 1);
                                                if (f.subType >= 0) ini.WriteInteger("Global", "SubType", f.subType);
                                                ini.WriteFloat("Global", "VRate", Fps);
                                            }});
}

bool FeedOutsideLibrary(int Width, int Height, const std::string& Picture, int PaceMs,
                        std::vector<std::vector<uint8_t>>* Pictures) {
    // The same path as the binding's: the same instance, whose pictures and pace are set here.
    void* lib = dlopen(TDevDLL_913::LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    // Opening the library's own path again returns the already loaded instance, so the settings
    // below reach the one the binding uses. The loop holds one camsim MJPEG sequence at the
    // requested size.
    auto loop = camsim::GetLoop(camsim::VideoCodec::Mjpeg, Width, Height, 1, camsim::PictureKindOf(Picture.c_str()));
    if (!lib || !loop || loop->frames.empty()) return false;
    std::vector<const uint8_t*> data;
    std::vector<int> lens;
    // data and lens point into the loop's frames, which must outlive the setFrames call; Pictures
    // is appended to, not cleared.
    for (const auto& fr : loop->frames) {
        data.push_back(fr.data.data());
        lens.push_back(static_cast<int>(fr.data.size()));
        if (Pictures) Pictures->push_back(fr.data);
    }
    auto setFormat = reinterpret_cast<void (*)(int, int)>(dlsym(lib, "fake_SetFormat"));
    auto setFrames = reinterpret_cast<void (*)(const uint8_t* const*, const int*, int)>(dlsym(lib, "fake_SetFrames"));
    auto setPace = reinterpret_cast<void (*)(int)>(dlsym(lib, "fake_SetPace"));
    // All three entry points must exist; if any is missing, nothing is set and false is returned,
    // though the library stays open.
    if (!setFormat || !setFrames || !setPace) return false;
    setFormat(Width, Height);
    setFrames(data.data(), lens.data(), static_cast<int>(data.size()));   // the library keeps copies
    setPace(PaceMs);
    return true;   // the library stays loaded, as the binding keeps it
}

}  // namespace kvtest
