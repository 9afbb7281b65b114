// The own UDP camera family of the simulator: cameras that speak the UDP video protocol (login,
// stream request, fragmented video, audio, notices, re-sends) and the relay/ID service beside them
// (address lookup, hole punch, relayed requests, path query). Everything on 127.0.0.1, port 0 by
// default, driven in-process by tests or from the camsim command line.
//
// Faults are injected per camera and seeded, so runs repeat: loss, reordering, duplicates, a
// wrong password, relay-only reachability, silence and a restart of the camera's counters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct UdpCameraConfig {
    std::string id;                  // looked up by "GES"
    std::string user = "admin";
    std::string password;
    int infLength = 157;             // 125, 156, 157 or 8: the login reply's layout
    int headerModeByte = 0;          // 157: 0 gives header mode 1, else 2
    int codec = 2;                   // 1 MPEG-4 ("XVID"), 2 MJPEG
    int width = 320;
    int height = 240;
    int fps = 25;
    bool topDown = false;            // the login reply's picture header gives a negative height
    int gop = 15;                    // MPEG-4 key-frame distance
    bool scene = false;              // MPEG-4: the scene at a camera's bit rate, not the bars
    bool audio = true;               // kind 1 (G.729 10-byte frames) or, with infLength 8, IMA ADPCM
    std::string channelName = "Channel 1";
    std::string model = "905";       // model text of the lookup
    int channel = 1;
    bool relayOnly = false;          // answers only what comes through the relay
    bool answerInf = true;
    bool answerDat = true;
    bool answerTst = true;
    bool oversizeBeforeInf = false;  // a 2000-byte datagram before every login reply
    int livenessMs = 60000;          // a client not heard from for this long ("LGN") is dropped
    uint32_t seed = 1;
    int32_t firstSeq = 1;            // the counters' start; they wrap at 32 bits
    int32_t firstFrame = 1;
};

struct UdpFaults {
    double lossPercent = 0;          // of video datagrams, random
    std::vector<int32_t> dropSeq;    // these video sequence numbers are dropped once
    int reorderWindow = 0;           // >1: video datagrams sent shuffled within windows of this size
    double duplicatePercent = 0;     // video datagrams sent twice
};

struct UdpRequestLog {
    std::string tag;                 // first three characters of what arrived
    std::string data;                // the rest (never a password: "INF" data is not kept)
    bool viaRelay = false;
};

class UdpSim {
public:
    UdpSim();
    ~UdpSim();
    UdpSim(const UdpSim&) = delete;
    UdpSim& operator=(const UdpSim&) = delete;

    bool Start(std::string* error = nullptr);   // the relay/ID service on 127.0.0.1, a free port
    void Stop();
    uint16_t RelayPort() const;
    // The ID service's HTTP port: "/api/getdevinfo.asp?id=ID&ver=N" answers the lookup text.
    uint16_t HttpPort() const;
    // The reply of "/api/getremote2.asp?id=ID" (the account of a camera, as the caller enciphered
    // it); "0" for an ID without one. The request lines the HTTP service received.
    void SetRemoteAccount(const std::string& id, const std::string& reply);
    std::vector<std::string> HttpLog() const;

    // Adds a camera on its own socket; its port is answered by the lookups. Its pictures are made
    // first (a new size takes a while), so the camera answers from the moment this returns.
    bool AddCamera(const UdpCameraConfig& config);
    // Lists a camera of another protocol family (served by another simulator module on this
    // loopback port) under an ID: "GES" answers with its model and port, and "REQ" datagrams for
    // that port are relayed to it, its answers back to the client. relayOnly announces no LAN
    // address and relay mode, as for a camera behind a router only the relay reaches.
    bool AddForeignCamera(const std::string& id, const std::string& model, uint16_t port, bool relayOnly);
    uint16_t CameraPort(const std::string& id) const;
    bool SetFaults(const std::string& id, const UdpFaults& faults);
    bool SetPassword(const std::string& id, const std::string& password);
    bool SetRelayOnly(const std::string& id, bool on);
    bool SetSilent(const std::string& id, bool on);           // sends nothing, answers nothing
    // The camera forgets its clients and counts from 1 again, as after a reboot.
    bool Restart(const std::string& id);
    bool Alarm(const std::string& id, bool start);            // "\x02ALMS" / "\x02ALME"
    // The next count audio packets are lost; sentBefore: how many had left the camera until then.
    bool DropAudio(const std::string& id, int count, uint64_t* sentBefore = nullptr);
    bool SendEnd(const std::string& id);                       // "\x02END"
    // Sends a raw datagram to every client of the camera from the camera's socket.
    bool SendRaw(const std::string& id, const std::vector<uint8_t>& datagram);
    // Reply text of the path query ("GWE..."); empty: "GWE" with no records.
    void SetPathReply(const std::string& text);
    // Each path reply comes behind count datagrams of another sender on the relay's host.
    void SetPathStrays(int count);

    // Observation.
    std::vector<UdpRequestLog> Requests(const std::string& id) const;
    std::vector<std::string> RelayLog() const;                // tags the relay received
    uint64_t RelayCount(const std::string& tag) const;         // how many of them are tag
    int Clients(const std::string& id) const;                  // endpoints being streamed to
    uint64_t VideoFramesSent(const std::string& id) const;
    int LastLevel(const std::string& id) const;

    // Test hook: the datagrams a camera would send for one frame (header mode, sequence and
    // frame numbers given), for fuzz seeds and unit tests.
    static std::vector<std::vector<uint8_t>> Packetize(const std::vector<uint8_t>& frame, int headerMode,
                                                       int32_t& seq, int32_t frameNo, bool key,
                                                       int32_t stampMs, double captureTime);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace camsim
