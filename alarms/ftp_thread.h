#pragma once
// Alarm uploads over FTP (libcurl). Each FTP server has one worker and a bounded FIFO queue of
// files; the worker logs in (changing into the base folder, which it never creates) and keeps the
// login for the files that follow with the same login, uploading each into its alarm folder one
// level below the base (made when missing). Connect, reply and transfer time-outs end an exchange
// with a stalled server, which holds up only its own queue; a login ends without waiting for the
// answer to its QUIT. Every file is either uploaded (the server confirmed it, also when the deadline
// or the close came right after) or logged with its device as not uploaded: a missing or refused
// file, a failed login (with every queued file of that login), a full queue, the program's close
// (the file in hand and the queued ones), a file not uploaded within its deadline from queueing
// (the wait in the queue included).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "alarms/channel_queue.h"
#include "platform/tunable.h"

struct TFtpTarget {
    std::string Host;
    int Port = 21;
    std::string User;
    std::string Password;       // never logged
    std::string BasePath;       // "" = the login folder; a leading "/" = absolute
    bool Passive = true;
    bool operator==(const TFtpTarget&) const = default;
};

struct TFtpOptions {
    kv::Tunable<long> ConnectTimeoutMs = 20000;
    kv::Tunable<long> LowSpeedTimeSec = 60;   // also the wait for each reply
};
TFtpOptions& FtpOptions();

// One queued upload.
struct TFtpFile {
    TFtpTarget Target;
    std::string LocalPath;
    std::string RemoteFolder;   // one level below the base
    std::string DevID;          // for the log line
};

// The base folder's URL path (segments encoded) for a typed base; False for control characters.
bool FtpBaseUrlPath(const std::string& Base, std::string& Path);
// Logs in and changes into the base folder; "" on success, else "code:text" of the last reply, or
// what went wrong in the shown language when the server gave no failing reply.
std::string FtpProbe(const TFtpTarget& Target, const std::function<bool()>& Stopped);

// The alarm uploads of the process.
class TFTPThread {
public:
    // Queues the file on its server's worker; False when that queue is full (the drop is logged).
    static bool AddFile(TFtpFile File);
    // Called with each file's outcome on its worker (tests, bench): its remote path
    // ("folder/name") and whether it was uploaded.
    static void SetOnDone(std::function<void(const TFtpFile&, bool Uploaded)> Fn);
    static kv::TChannelQueueOptions& QueueOptions();
    // Servers whose worker still runs (tests wait for 0).
    static size_t ActiveServers();
};
