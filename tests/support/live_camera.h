#pragma once
// The live picture families of the program as camsim serves them, for the tests and benchmarks
// that stream every family end to end: each family's camera in a camsim process of its own on
// 127.0.0.1, and its device made the way the main window makes it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

class TRemote_Dev_Base;

namespace kvtest {

// The program folder of a process that streams the live families, set up as the program's start
// does (program_folder.h), with the type-925 plug-in and its P2P library (held loaded for the
// process, as the program keeps its resident plug-in: the library's process-wide state stays
// reachable), the outside library's stand-in as type 913's, the layouts and the texts the stream
// threads show. "" when it cannot be made.
struct LiveLibraries {
    std::string DevDll925, P2PApi, Outside913;   // the built files
};
std::string MakeLiveProgramFolder(const std::string& Prefix, const LiveLibraries& Libraries);

struct LiveFamily {
    const char* name;
    const char* what;
    std::vector<std::string> camsimArgs;   // beside --dir, --no-control, --fps, --password, --picture
    int type;                              // device type
    int subType;                           // -1: the table's
    const char* video;                     // "h264", "mpeg4" or "mjpeg"
    bool p2p = false;
    // The device decodes the JPEG pictures itself: only those a cell draws, no larger than the
    // cell needs.
    bool deviceJpeg = false;
    // The outside library's family: no camera process, the library (the tests' stand-in for the
    // vendor's) hands pictures to the device's callbacks by itself.
    bool outside = false;
};

// Every family, its camera sending pictures of Width x Height (the P2P cameras: the size of their
// size tables nearest to it).
std::vector<LiveFamily> LiveFamilies(int Width, int Height);

// A camsim process and the addresses it printed.
struct LiveCamera {
    ChildProcess proc;
    std::string p2pPort, p2pId, udpId, relayPort, httpPort, otherPort, foreignId;

    // camsim at Fps pictures a second with Password, showing Picture ("scene" or "bars"), with
    // the family's arguments and Extra; true once it printed the family's camera (bounded).
    bool Start(const std::string& Camsim, const LiveFamily& Family, int Fps, const std::string& Password,
               const std::string& Picture, const std::vector<std::string>& Extra = {});
};

// Points the program's settings at the camera (the P2P server text, the relay and look-up ports)
// and makes the device as the main window does from its stored row and settings file under
// ProgramFolder, asking for Fps pictures a second. Address: the camera's for the device (empty:
// the one the camera printed for the family). Null when the camera printed none.
std::shared_ptr<TRemote_Dev_Base> MakeLiveDevice(const std::string& ProgramFolder, const LiveFamily& Family,
                                                 const LiveCamera& Camera, int Fps, const std::string& Password,
                                                 const std::string& ID, const std::string& Address = {});

// The outside library of type 913 as the device's binding loads it from the program folder (the
// tests' stand-in for the vendor's), set to hand camsim's JPEG loop of Width x Height to the
// device's callbacks, one picture every PaceMs (0: as fast as the device takes them). Pictures, when
// given, gets the loop's pictures in the order the library hands them. False when the library or
// the loop is missing.
bool FeedOutsideLibrary(int Width, int Height, const std::string& Picture, int PaceMs,
                        std::vector<std::vector<uint8_t>>* Pictures = nullptr);

}  // namespace kvtest
