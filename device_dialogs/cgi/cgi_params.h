#pragma once
// The camera parameter requests of the CGI camera families (types 901, 902, 903, 918): what goes
// into a URL and how a reply reads. Qt-free, so the formats are testable without widgets; camsim
// has its own independent code for the camera side.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cgi {

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (normal values, negative numbers
// included, stay as they are).
std::string Encode(const std::string& Value);
// The whole of Text as a decimal number; Fallback when it is not one.
int Number(const std::string& Text, int Fallback);
// True when Text holds CR or LF (refused anywhere in a request).
bool HasLineBreak(const std::string& Text);

// "&"-separated replies (901, 903): piece 0 is ignored; a piece carries Key when it begins with
// Key + "="; the value is the rest, trimmed. Keys are given without "=".
std::map<std::string, std::string> ParseAmpReply(const std::string& Reply, const std::vector<std::string>& Keys);

// "var key=value;" lines (902, 918): a line holds a key when the key occurs anywhere in it (keys
// are tried in the order given, the first wins); the value runs from after the "=" that follows the
// key to the line's last character (the ";"), trimmed. A later line overwrites an earlier value.
std::map<std::string, std::string> ParseVarLines(const std::string& Reply, const std::vector<std::string>& Keys);

// The relay's answer to an ID lookup: "1" + host[:port]. Only a host of letters, digits, "." and
// "-" and a port 1..65535 are taken (no port: 80; a port that is no number: 8168). False otherwise.
bool ParseLookupReply(const std::string& Reply, std::string& HostPort);

// One HTTP GET: Ok only for a completed request with a status below 400.
struct Reply {
    bool Ok = false;
    int Status = 0;
    std::string Body;
};
struct Request {
    std::string Url;
    std::string User, Password;   // Basic authorization when User is not empty
    bool Basic = false;
    int TimeoutMs = 5000;
};
using THttpGet = std::function<Reply(const Request&)>;
// The libcurl client.
Reply HttpGet(const Request& R);

// The 26 alarm keys of the 902 camera in the order its set request sends them.
const std::vector<std::string>& AlarmKeys608();

// The 918 login in the query: "loginuse=" + user + "&loginpas=" + password, both encoded.
std::string Login918(const std::string& User, const std::string& Password);

// The relay lookup of an address that is an ID: both tries, as host:port (or host) of the relay.
// Returns the camera's "host:port", or "" when both tries fail. Get asks the relay (null: HttpGet).
std::string LookupAddress(const std::string& ProxyHost, int ProxyPort, const std::string& ID,
                          const std::function<void(int Ms)>& SleepMs, int TimeoutMs = 20000,
                          const THttpGet& Get = {});

}  // namespace cgi
