#pragma once
// One HTTP GET for the online services that a peer cannot hold up: a total deadline as well as a
// connect one, an abort flag that ends the transfer within a poll step, a cap on the body, and
// redirects followed only while they stay on the same scheme, host and port (a request carrying
// a password in its path never goes anywhere else).
#include <atomic>
#include <cstddef>
#include <string>

namespace kv {

struct NetGetOptions {
    long totalMs = 20000;             // the whole exchange, redirects included
    long connectMs = 20000;
    size_t maxBody = 512000;          // a longer body is cut here, as the service's replies always were
    int maxRedirects = 5;
    long pollMs = 100;                // how soon an abort is seen
};

// True for a 2xx answer, with the body cut at the cap and at the first NUL; false when the
// request could not be opened, timed out, was aborted, answered 3xx to another place, or 400+.
bool NetGet(const std::string& url, const NetGetOptions& options, const std::atomic<bool>* abort, std::string& body);

// "scheme://host:port" of an address (the port written out), lower case; "" when it has none.
std::string UrlOrigin(const std::string& url);

}  // namespace kv
