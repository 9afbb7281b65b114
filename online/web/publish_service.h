// Recording publishing behind the built-in web server: who may ask, the recording stream, the
// access log. Qt-free and thread-safe: the publishing form pushes a settings snapshot, the
// server's connection threads read it.
#pragma once

#include "online/web/asp_web_server.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct TPublishSettings {
    bool UserOpe = false;           // operators of the users database sign in
    std::string Account, Password;  // the publishing account
    std::string AppTitle = "Korvelin2";
};

class TPublishService {
public:
    using FoldersFn = std::function<std::vector<std::string>()>;
    using OperatorCheckFn = std::function<bool(const std::string& user, const std::string& password)>;

    // WebRoot: program folder + "WWWVideo"; AlarmDb: the recordings list for the pages.
    TPublishService(const std::string& WebRoot, const std::string& AlarmDb, kv::WebLimits Limits = {});
    ~TPublishService();

    void SetSettings(const TPublishSettings& Settings);
    TPublishSettings Settings() const;
    void SetStorageFolders(FoldersFn Folders);
    void SetOperatorCheck(OperatorCheckFn Check);
    // This computer's LAN address for the pages; given to the server before it starts.
    void SetLanAddr(const std::string& Addr);

    bool StartWeb(int Port, std::string& Status, std::string& Detail);
    void StopWeb();
    TAspWebServer* Server() { return FServer.get(); }
    uint16_t BoundPort() const { return FServer ? FServer->BoundPort() : 0; }

    void HandleRequest(TAspWebServer& Server, const kv::WebRequest& Request, kv::WebResponse& Response);
    // The packet stream of one recording; NNF / ENF streams for refused or unreadable files.
    std::unique_ptr<kv::WebStream> StreamRecording(const std::string& File, int Start);
    // A canonical ".avi" regular file below a storage folder.
    bool IsPublishedRecording(const std::string& File, std::string& Canonical) const;

    // Access log: lines held until SaveLog appends them to Log/yyyy-mm-dd.log.
    void AddLogLine(const std::string& Line);
    bool SaveLog();
    size_t PendingLogLines() const;
    std::string LogFolder() const { return FWebRoot + "/Log"; }
    // Deletes the "*.log" files older than Days before today (yyyy-mm-dd of Today).
    void PurgeLogs(int Days, const std::string& TodayIso);

    static constexpr size_t kMaxLogLines = 100000;

private:
    bool Authorized(const kv::WebRequest& Request, const TPublishSettings& s) const;
    std::vector<std::vector<std::pair<std::string, std::string>>> RecRows() const;

    std::string FWebRoot, FAlarmDb, FLanAddr;
    kv::WebLimits FLimits;
    mutable std::mutex FLock;
    TPublishSettings FSettings;
    FoldersFn FFolders;
    OperatorCheckFn FOperatorCheck;
    std::unique_ptr<TAspWebServer> FServer;
    mutable std::mutex FLogLock;
    std::deque<std::string> FLog;
};

namespace kv {
// Days since 1899-12-30 for "yyyy-mm-dd hh:mm:ss" or a number of 1 or more; 0 otherwise.
double PublishStartTime(const std::string& Text);
bool ConstantTimeEquals(const std::string& a, const std::string& b);
// A field of an access-log line: control characters written as %XX.
std::string LogText(const std::string& text);
}  // namespace kv
