/*
 * Runs the report loop on its own thread: each pass reads the options and the proxy host afresh,
 * and when both switches are on and the host is set it asks the owner's callback for the device
 * list, builds one URL and sends it with libcurl, then sleeps pauseMs. The destructor sets the
 * stop flag and joins; the curl progress callback reads the same flag, so a request in flight is
 * aborted instead of running to its timeout.
 */
#include "app/send_dev_info_thread.h"

#include <curl/curl.h>

#include "core/encodings.h"
#include "core/settings.h"
#include "platform/http_client.h"
#include "platform/ini_file.h"

namespace {

// Reports every byte as taken, so libcurl keeps reading and the body is dropped.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero aborts the transfer: the owner is waiting for this thread to end.
    return static_cast<TSendDevInfoThread*>(self)->Terminated() ? 1 : 0;
}

}  // namespace

TSendDevInfoThread::TSendDevInfoThread(TDeviceSource Devices) : TSendDevInfoThread(std::move(Devices), Options{}) {}

TSendDevInfoThread::TSendDevInfoThread(TDeviceSource Devices, Options Opt)
    : kv::Thread("send-devinfo"), devices_(std::move(Devices)), opt_(Opt) {}

TSendDevInfoThread::~TSendDevInfoThread() {
    Terminate();
    Join();
}

std::string TSendDevInfoThread::BuildUrl(const std::string& Host, int Port, const std::string& Account,
                                         const std::vector<std::pair<std::string, std::string>>& Devices) {
    std::string url = "http://" + Host + ":" + std::to_string(Port) + "/api/devinfo.asp?info=HIS" +
                      URLEncode(Account, false) + "&";
    for (const auto& [id, address] : Devices) url += URLEncode(id, false) + "&" + URLEncode(address, false) + "&";
    return url;
}

bool TSendDevInfoThread::Get(const std::string& Url) {
    kv::HttpClient::GlobalInit();
    CURL* c = curl_easy_init();
    if (!c) return false;
    curl_easy_setopt(c, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, opt_.timeoutMs);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, opt_.timeoutMs);
    // Lets the timeouts work without signals, as libcurl needs when it runs outside the main
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Only plain HTTP is allowed for this request.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    // Progress reporting must be on, or libcurl never calls the callback that checks for
    // termination.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    return rc == CURLE_OK;
}

void TSendDevInfoThread::Execute() {
    while (!Terminated()) {
        kv::IniFile* ini = GOptionIni;
        const std::string host = GProxyHost.str();
        if (ini && !host.empty() && ini->ReadBool("RemoteC", "Enable", false) && ini->ReadBool("DDNS", "Enable", false)) {
            std::string account;
            try {
                // A failed decryption leaves the account empty, and the report is still sent.
                account = DecryptFromBase64(ini->ReadString("DDNS", "1", ""));
            } catch (...) {
                account.clear();
            }
            const auto devices = devices_ ? devices_() : std::vector<std::pair<std::string, std::string>>{};
            // Checked again after the device callback, so a stop that arrived meanwhile skips the
            // request.
            if (Terminated()) break;
            Get(BuildUrl(host, opt_.port, account, devices));   // the answer is not used
            // Counted whether or not the request succeeded.
            sent_.fetch_add(1);
        }
        Sleep(opt_.pauseMs);
    }
}
