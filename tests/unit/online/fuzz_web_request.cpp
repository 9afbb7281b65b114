// Requests as a client could send them to the built-in web server: the head split as the HTTP
// layer splits it (request line, header fields, query arguments), then our checks of its framing
// and our request model of it and its body. Any bytes are read without a crash, and a head the
// checks pass gives a request that names a path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "online/web/asp_web_server.h"

namespace {

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t headEnd = text.find("\r\n\r\n");
    const std::string headText = text.substr(0, headEnd);
    const std::string body = headEnd == std::string::npos ? std::string() : text.substr(headEnd + 4);

    kv::WebRequestHead head;
    size_t pos = 0;
    for (bool first = true; pos <= headText.size(); first = false) {
        const size_t nl = headText.find('\n', pos);
        const std::string line = headText.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (first) {
            // "METHOD target HTTP/1.1"; the target's query becomes the arguments.
            const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
            head.method = line.substr(0, sp1);
            const std::string target =
                sp1 == std::string::npos ? std::string() : line.substr(sp1 + 1, sp2 > sp1 ? sp2 - sp1 - 1 : std::string::npos);
            const size_t q = target.find('?');
            head.url = target.substr(0, q);
            for (size_t a = q == std::string::npos ? target.size() : q + 1; a < target.size();) {
                const size_t amp = target.find('&', a);
                const std::string piece = target.substr(a, amp == std::string::npos ? std::string::npos : amp - a);
                const size_t eq = piece.find('=');
                if (eq == std::string::npos) head.args.emplace_back(piece, std::nullopt);
                else head.args.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
                if (amp == std::string::npos) break;
                a = amp + 1;
            }
        } else {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) head.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }

    kv::WebLimits limits;
    limits.maxBody = 4096;
    const bool readsBody = head.method == "POST";
    const int refused = kv::CheckRequestHead(head, readsBody, limits);
    // A body whose end is unknown is never served.
    if (kv::ContentLengthOf(head) == -2 && refused == 0) std::abort();
    if (refused != 0) return 0;
    kv::WebRequest req;
    if (kv::ReadWebRequest(head, body, readsBody, limits, req) == 0 && (req.document.empty() || req.document[0] != '/'))
        std::abort();
    (void)req.Param("file");
    return 0;
}
