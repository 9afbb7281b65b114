#pragma once
// One FTP upload run (libcurl, one control connection for the run): log in and change into the
// base folder, then upload queued files into their alarm folders one level below it (changing
// into a folder first, creating it only when missing). Connect and transfer time-outs end a run
// on a stalled server; the next alarm starts a new one.
//
// The item and the run share one state: the run, finding the queue empty and told to finish,
// stops accepting in the same locked step, so a file is either taken by this run or the item
// starts a new one. The run holds the state, never the item.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/thread.h"

struct TFtpTarget {
    std::string Host;
    int Port = 21;
    std::string User;
    std::string Password;       // never logged
    std::string BasePath;       // "" = the login folder; a leading "/" = absolute
    bool Passive = true;
};

struct TFtpOptions {
    long ConnectTimeoutMs = 20000;
    long LowSpeedTimeSec = 60;
    uint32_t IdleWaitMs = 1000;
};
TFtpOptions& FtpOptions();

struct TFtpFile {
    std::string LocalPath;
    std::string RemoteFolder;   // one level below the base
};

struct TFtpRunState {
    std::mutex Lock;
    std::deque<TFtpFile> Queue;
    bool Accepting = true;
    bool FinishWhenEmpty = false;
    // Queues the files when the run still accepts them; False when a new run is needed.
    bool Offer(const std::vector<TFtpFile>& Files, bool Finish);
};

// The base folder's URL path (segments encoded) for a typed base; False for control characters.
bool FtpBaseUrlPath(const std::string& Base, std::string& Path);
// Logs in and changes into the base folder; "" on success, else "code:text" of the last reply.
std::string FtpProbe(const TFtpTarget& Target, const std::function<bool()>& Stopped);

class TFTPThread : public kv::Thread {
public:
    TFTPThread(TFtpTarget Target, std::shared_ptr<TFtpRunState> State, std::string DevID);
    ~TFTPThread() override;
    // Called with each uploaded remote path, and once with "" when a run fails (tests, bench).
    static void SetOnUploaded(std::function<void(const std::string&)> Fn);

protected:
    void Execute() override;

private:
    TFtpTarget FTarget;
    std::shared_ptr<TFtpRunState> FState;
    std::string FDevID;
};
