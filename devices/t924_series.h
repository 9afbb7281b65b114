#pragma once
// The LAN search of the 924-series cameras: a "DH" 0x01 0x01 datagram to UDP port 8600 and the
// cameras' "DH" 0x01 0x08 replies. The search returns at once; replies are parsed on the search's
// own thread and handed to the caller's callback there (the caller moves them to its UI thread).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// One camera found on the LAN (search kind 9).
struct TLanDevInfo {
    int Kind = 9;
    std::string SerialNo, DevName, Version, IP, Mask, Gateway, Dns1, Dns2, MacText, ExtraText1, ExtraText2;
    std::string DdnsHost, DdnsExtra, DdnsUser, DdnsPassword;
    int HttpPort = 0;
    int NetMode = 1;      // 1 DHCP, 2 fixed address
    int DdnsEnabled = 1;
    int DdnsPort = 808;
};

// Where a search goes; the defaults are the cameras' (tests aim it at a loopback responder).
struct T924SearchTarget {
    std::string Address = "255.255.255.255";
    uint16_t LocalPort = 3565;
    int StepMs = 30;      // one wait for a reply
    int Steps = 10;       // waits without data that end the search
    uint16_t Port = 0;    // when set, the port instead of the caller's
};

class TT924Series {
public:
    // False for a datagram that is no search reply or one the camera marks as ignored.
    static bool ParseSearchReply(const uint8_t* Data, size_t Len, TLanDevInfo& Out);
    // Sends the search to Port and listens; Found is called for each reply (it answers whether to
    // go on), Done once at the end. 0 when sent, -1 when the socket could not be made or bound
    // (Done is not called then).
    static int Search(int Port, std::function<bool(const TLanDevInfo&)> Found, std::function<void()> Done);
    static void SetTarget(const T924SearchTarget& Target);
    static T924SearchTarget Target();
};
