// The camera side of MJPEG over HTTP. Written apart from the program's client code, so a framing
// error cannot pass on both sides.
#include "camsim/mjpeg_camera.h"

#include <atomic>

#include "base64.h"
#include "platform/socket.h"
#include "tcp_camera.h"

namespace camsim {

// Serves one camera on a TCP port: each accepted connection runs Serve, which reads one request
// head, applies faults and credentials, then streams the picture loop until stopped, until a write
// fails or until a fault ends it. Fault() is read again for every picture, so a fault set during a
// stream applies from the next picture.
struct MjpegCamera::Impl : TcpCamera {
    MjpegCameraConfig config;
    std::vector<std::string> requests;   // under lock
    // Incremented once for each accepted connection, before its request is read, and never
    // decreased here, so it counts connections made rather than open ones.
    std::atomic<int> connections{0};
    // Counts pictures written whole: "twoinone" adds two, and the cut or malformed fault pictures
    // add none.
    std::atomic<uint64_t> sent{0};

    // Writes in the stream's framing (chunked or plain).
    bool Write(kv::TcpSocket& s, const std::string& data) {
        // An empty write is skipped, because a chunk of size 0 would end a chunked body.
        if (data.empty()) return true;
        if (!config.chunked) return s.SendAll(data, 5000);
        char size[32];
        // The size line is in hex: 1000 bytes go out as "3e8\r\n", then the data, then "\r\n".
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return s.SendAll(size + data + "\r\n", 5000);
    }

    void Serve(kv::TcpSocket s) {
        connections.fetch_add(1);
        std::string req;
        // A connection that never sends a complete head still counts in connections but leaves no
        // request.
        if (!ReadRequestHead(s, req, stop)) return;
        {
            std::lock_guard<std::mutex> g(lock);
            requests.push_back(req);
        }
        // Read once to choose the answer to the request; the loop below reads it again for each
        // picture.
        const std::string f = Fault();
        // Four refusals: three differ only in their status line, and "splithead" sends one status
        // line and header in three writes 50 apart, so a client has to gather the head across
        // reads.
        if (f == "401a" || f == "401b" || f == "401c" || f == "splithead") {
            if (f == "splithead") {
                s.SendAll(std::string("HTTP/1.1 "), 5000);
                Sleep(50);
                s.SendAll(std::string("401 Unauthorized\r\nServer: cam"), 5000);
                Sleep(50);
                s.SendAll(std::string("\r\n\r\n"), 5000);
            } else {
                s.SendAll(std::string(f == "401a"   ? "HTTP/1.1 401 Unauthorized\r\n\r\n"
                                      : f == "401b" ? "HTTP/1.0 401 Authorization Required\r\n\r\n"
                                                    : "HTTP/1.0 401 Unauthorized\r\n\r\n"),
                          5000);
            }
            Sleep(50);
            return;
        }
        if (config.auth) {
            const std::string want = "Authorization: Basic " + Base64(config.user + ":" + config.password);
            const size_t at = req.find(want);
            // The expected header must be followed by '\r' or '='; a longer token that only begins
            // with the right one is refused.
            const char next = at == std::string::npos ? 0 : req[at + want.size()];
            if (at == std::string::npos || (next != '\r' && next != '=')) {
                s.SendAll(std::string("HTTP/1.1 401 Unauthorized\r\n\r\n"), 5000);
                Sleep(50);
                return;
            }
        }
        std::string head = "HTTP/1.1 200 OK\r\n";
        // A bare stream sends pictures back to back under one image/jpeg type; otherwise each
        // picture is a part after the boundary line "--B".
        head += config.bare ? "Content-Type: image/jpeg\r\n" : "Content-Type: multipart/x-mixed-replace;boundary=B\r\n";
        if (!config.vendor.empty()) head += "Server: cam vid=" + config.vendor + "\r\n";
        if (config.chunked) head += "Transfer-Encoding: chunked\r\n";
        head += "\r\n";
        if (!s.SendAll(head, 5000)) return;
        // closeafterhead: the head alone, then the connection ends.
        if (f == "closeafterhead") return;
        if (f == "stall") {
            while (!stop.load() && Fault() == "stall") Sleep(20);
            return;
        }
        // fps 25 gives 40 ms between pictures, and so does fps 0.
        const int interval = config.fps > 0 ? 1000 / config.fps : 40;
        auto next = std::chrono::steady_clock::now();
        for (uint64_t n = 0; !stop.load(); ++n) {
            // A camera that stops sending mid-stream: the connection stays open, quiet, and leaves
            // no backlog to send.
            while (!stop.load() && Fault() == "stall") {
                Sleep(20);
                next = std::chrono::steady_clock::now();
            }
            // Picture n is frame n modulo the loop's length, so the loop repeats.
            const auto& pic = loop->frames[n % loop->frames.size()].data;
            const std::string jpeg(pic.begin(), pic.end());
            const std::string fk = Fault();
            std::string part;
            auto partHead = [&](size_t len, bool withAlarm) {
                std::string h = "--B\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(len) + "\r\n";
                // The alarm line is added only when the caller asks for it and a field is
                // configured.
                if (withAlarm && !config.alarmField.empty()) h += "alarm=xx" + config.alarmField + "\r\n";
                return h + "\r\n";
            };
            // A fault tied to n == 2 hits only the third picture; later pictures are normal.
            if (fk == "huge" && n == 2) {
                // A part that never ends its picture: 4 MiB without an end marker or another start.
                std::string junk(4 * 1024 * 1024, '\x11');
                // Content-Length counts the two start bytes and the junk, but not the trailing
                // CRLF.
                Write(s, partHead(junk.size() + 2, false) + "\xFF\xD8" + junk + "\r\n");
            } else if (fk == "ffrun" && n == 2) {
                // A start marker, then 0xFF bytes without end (bounded here: 8 MiB), then an end.
                Write(s, partHead(0, false) + "\xFF\xD8");
                const std::string run(1024 * 1024, '\xFF');
                for (int k = 0; k < 8 && !stop.load(); ++k)
                    if (!Write(s, run)) return;
                Write(s, "\xFF\xD9\r\n");
            } else if (fk == "badjpeg" && n == 2) {
                std::string bad = "\xFF\xD8\xFF\xC0garbage-without-a-frame-header\xFF\xD9";
                Write(s, partHead(bad.size(), true) + bad + "\r\n");
            } else if (fk == "midpic" && n == 3) {
                // The fourth picture's head announces the whole picture, but only its first half
                // is sent before the connection is dropped.
                Write(s, partHead(jpeg.size(), true) + jpeg.substr(0, jpeg.size() / 2));
                return;
            } else if (fk == "spliteoi") {
                // The end marker's two bytes in two writes.
                const std::string all = (config.bare ? "" : partHead(jpeg.size(), true)) + jpeg + (config.bare ? "" : "\r\n");
                // With a 70-byte part head and a 1000-byte picture, cut is 1069, so the first
                // write stops one byte short of the picture's end and the second write carries
                // that last byte and the CRLF.
                const size_t cut = (config.bare ? 0 : partHead(jpeg.size(), true).size()) + jpeg.size() - 1;
                if (!Write(s, all.substr(0, cut))) return;
                Sleep(5);
                if (!Write(s, all.substr(cut))) return;
                sent.fetch_add(1);
            } else if (fk == "twoinone") {
                // Two complete parts in one write; the part heads are sent even in bare mode.
                if (!Write(s, partHead(jpeg.size(), true) + jpeg + "\r\n" + partHead(jpeg.size(), true) + jpeg + "\r\n"))
                    return;
                sent.fetch_add(2);
            } else if (fk == "alarmcut" && !config.alarmField.empty()) {
                // The field's name ends one write, its value starts the next.
                std::string h = "--B\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                                 "\r\nalarm=";
                if (!Write(s, h)) return;
                Sleep(5);
                if (!Write(s, "xx" + config.alarmField + "\r\n\r\n" + jpeg + "\r\n")) return;
                sent.fetch_add(1);
            } else {
                part = config.bare ? jpeg : partHead(jpeg.size(), true) + jpeg + "\r\n";
                if (!Write(s, part)) return;
                sent.fetch_add(1);
            }
            Pace(next, interval);
        }
    }
};

MjpegCamera::MjpegCamera() : impl_(std::make_unique<Impl>()) {}
MjpegCamera::~MjpegCamera() { Stop(); }

bool MjpegCamera::Start(const MjpegCameraConfig& config, std::string* error) {
    // The config is stored before the listener starts, because Serve reads it on every connection.
    impl_->config = config;
    return impl_->Start(config.port, config.width, config.height, [this](kv::TcpSocket s) { impl_->Serve(std::move(s)); },
                        error);
}

void MjpegCamera::Stop() { impl_->Stop(); }
uint16_t MjpegCamera::Port() const { return impl_->Port(); }
std::string MjpegCamera::Address() const { return impl_->Address(); }
void MjpegCamera::Fault(const std::string& kind) { impl_->SetFault(kind); }
// An empty kind matches none of Serve's fault checks, so the stream runs normally.
void MjpegCamera::Clear() { impl_->SetFault(""); }

std::vector<std::string> MjpegCamera::Requests() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->requests;
}

int MjpegCamera::Connections() const { return impl_->connections.load(); }
uint64_t MjpegCamera::PicturesSent() const { return impl_->sent.load(); }

std::vector<uint8_t> MjpegCamera::SamplePicture() const {
    // Returns an empty vector when there is no loop yet or the loop has no frames; otherwise a
    // copy of the first frame.
    return impl_->loop && !impl_->loop->frames.empty() ? impl_->loop->frames[0].data : std::vector<uint8_t>{};
}

}  // namespace camsim
