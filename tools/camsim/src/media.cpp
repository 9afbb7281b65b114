/*
 * Produces looping test video in memory, either H.264 through libavcodec's libx264 or MJPEG
 * through libjpeg-turbo, drawn from a moving pattern or from a Scene. Finished loops are cached
 * process-wide, keyed by codec, size, GOP and picture kind, as shared futures: the first caller
 * encodes and any later caller waits for the same result. Size codes are also mapped to picture
 * sizes here, and blocks of IMA ADPCM tone are built for audio.
 */
#include "media.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <tuple>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#include <turbojpeg.h>

#include "camsim/camsim.h"
#include "codec/ima_adpcm.h"
#include "scene.h"

namespace camsim {

namespace {

// H.264 loops aim for two seconds at 25 frames a second (50 frames), rounded up to whole GOPs;
// MJPEG loops run one second.
constexpr int kLoopSeconds = 2;
constexpr int kFps = 25;

// 3 x 5 digit glyphs, one row per 3 bits.
const uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

struct Yuv {
    int w, h;
    std::vector<uint8_t> y, u, v;
};

// Bit `4 >> c` selects the column from left to right. Each set cell becomes a scale x scale square
// of luma 235, clipped to the picture.
void DrawDigit(Yuv& p, int digit, int x0, int y0, int scale) {
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 3; ++c) {
            if (!(kDigits[digit][r] & (4 >> c))) continue;
            for (int dy = 0; dy < scale; ++dy)
                for (int dx = 0; dx < scale; ++dx) {
                    int x = x0 + c * scale + dx, y = y0 + r * scale + dy;
                    if (x >= 0 && x < p.w && y >= 0 && y < p.h) p.y[static_cast<size_t>(y) * p.w + x] = 235;
                }
        }
}

// A moving test pattern: sliding colour bars, a bouncing box and a running clock (s.ff).
Yuv Pattern(int w, int h, int index) {
    Yuv p{w, h, {}, {}, {}};
    // The chroma planes are half size, rounded up, and all planes start at black luma 16 and
    // neutral chroma 128.
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    p.y.assign(static_cast<size_t>(w) * h, 16);
    p.u.assign(static_cast<size_t>(cw) * ch, 128);
    p.v.assign(static_cast<size_t>(cw) * ch, 128);
    static const uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                       {106, 202, 222}, {81, 90, 240}, {41, 240, 110}, {16, 128, 128}};
    // The bars slide 4 pixels a frame. With w=640 at frame 20, x=0 reads ((0+80)%640)*8/640 = bar
    // 1.
    int shift = index * 4;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int bar = (((x + shift) % w) * 8) / w;
            p.y[static_cast<size_t>(y) * w + x] = bars[bar][0];
            if (!(x & 1) && !(y & 1)) {
                p.u[static_cast<size_t>(y / 2) * cw + x / 2] = bars[bar][1];
                p.v[static_cast<size_t>(y / 2) * cw + x / 2] = bars[bar][2];
            }
        }
    int box = std::max(8, h / 6);
    int span = std::max(1, w - box);
    // The box moves 7 pixels a frame and bounces between 0 and span. With span 100 at frame 20,
    // 140 folds back to 60.
    int bx = (index * 7) % (2 * span);
    if (bx >= span) bx = 2 * span - bx;
    int by = h / 2 - box / 2;
    for (int y = by; y < by + box && y < h; ++y)
        for (int x = bx; x < bx + box && x < w; ++x) p.y[static_cast<size_t>(y) * w + x] = 40;
    int scale = std::max(1, h / 60);
    int second = index / kFps, frame = index % kFps;
    // The clock shows the unit digit of the seconds and the two-digit frame number, with an extra
    // gap of 2*scale after the seconds digit.
    int digits[3] = {second % 10, frame / 10, frame % 10};
    for (int i = 0; i < 3; ++i) DrawDigit(p, digits[i], 4 + i * 4 * scale + (i > 0 ? 2 * scale : 0), 4, scale);
    return p;
}

// Splits Annex B into NAL units and writes them back with 4-byte start codes, without SEI and
// access unit delimiters, so an I frame starts with 00 00 00 01 and the SPS.
std::vector<uint8_t> CleanAccessUnit(const uint8_t* data, size_t len) {
    std::vector<std::pair<size_t, size_t>> nals;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= len) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && data[end - 1] == 0) --end;
                nals.emplace_back(start, end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < len) nals.emplace_back(start, len);
    std::vector<uint8_t> out;
    for (auto [s, e] : nals) {
        if (e <= s) continue;
        int type = data[s] & 0x1F;
        if (type == 6 || type == 9) continue;
        static const uint8_t sc[4] = {0, 0, 0, 1};
        out.insert(out.end(), sc, sc + 4);
        out.insert(out.end(), data + s, data + e);
    }
    return out;
}

std::shared_ptr<MediaLoop> EncodeH264(int w, int h, int gop, PictureKind kind) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    // Returns null when the libx264 encoder is not available.
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    c->width = w;
    c->height = h;
    c->time_base = AVRational{1, kFps};
    c->framerate = AVRational{kFps, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = gop;
    c->max_b_frames = 0;
    c->thread_count = 1;
    const bool scene = kind == PictureKind::Scene;
    if (scene) {
        // What a camera sends: CABAC and the deblocking filter at a camera's bit rate.
        c->bit_rate = SceneBitRate(w, h);
        c->rc_max_rate = c->bit_rate;
        c->rc_buffer_size = static_cast<int>(c->bit_rate);
    }
    av_opt_set(c->priv_data, "preset", scene ? "superfast" : "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // Forced IDR and repeated headers make each key frame start with an SPS, which the check below
    // needs. scenecut=0 keeps key frames only at the GOP boundaries that EncodePictures forces.
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
    av_opt_set(c->priv_data, "x264-params", "scenecut=0:repeat-headers=1", 0);
    auto loop = std::make_shared<MediaLoop>();
    loop->codec = VideoCodec::H264;
    loop->width = w;
    loop->height = h;
    loop->gop = gop;
    // Rounds the loop up to whole GOPs: GOP 25 gives 50 frames, 30 gives 60 and 100 gives 100.
    const int count = gop * std::max(1, (kLoopSeconds * kFps + gop - 1) / gop);
    std::unique_ptr<Scene> picture;
    const bool ok = EncodePictures(
        c, count, gop,
        [&](int i, AVFrame* frame) {
            if (scene) {
                if (!picture) picture = std::make_unique<Scene>(w, h);
                picture->Draw(i, frame->data[0], frame->linesize[0], frame->data[1], frame->data[2], frame->linesize[1]);
                return;
            }
            Yuv p = Pattern(w, h, i);
            int cw = (w + 1) / 2, ch = (h + 1) / 2;
            for (int y = 0; y < h; ++y)
                std::memcpy(frame->data[0] + y * frame->linesize[0], &p.y[static_cast<size_t>(y) * w], w);
            for (int y = 0; y < ch; ++y) {
                std::memcpy(frame->data[1] + y * frame->linesize[1], &p.u[static_cast<size_t>(y) * cw], cw);
                std::memcpy(frame->data[2] + y * frame->linesize[2], &p.v[static_cast<size_t>(y) * cw], cw);
            }
        },
        [&](const AVPacket* pkt) {
            EncodedFrame f;
            f.data = CleanAccessUnit(pkt->data, static_cast<size_t>(pkt->size));
            f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            loop->frames.push_back(std::move(f));
        });
    if (!ok || loop->frames.empty() || !loop->frames[0].key) return nullptr;
    // Every key frame must begin with a 4-byte start code and then an SPS, NAL type 7; otherwise
    // the loop is rejected.
    for (auto& f : loop->frames)
        if (f.key && (f.data.size() < 5 || (f.data[4] & 0x1F) != 7)) return nullptr;
    return loop;
}

std::shared_ptr<MediaLoop> EncodeMjpeg(int w, int h, PictureKind kind) {
    // Encodes 25 frames, each a quality-80 4:2:0 JPEG marked as a key frame. Any failure frees the
    // handle and returns null.
    tjhandle tj = tjInitCompress();
    if (!tj) return nullptr;
    auto loop = std::make_shared<MediaLoop>();
    loop->codec = VideoCodec::Mjpeg;
    loop->width = w;
    loop->height = h;
    loop->gop = 1;
    std::unique_ptr<Scene> scene;
    if (kind == PictureKind::Scene) scene = std::make_unique<Scene>(w, h);
    for (int i = 0; i < kFps; ++i) {
        Yuv p = scene ? Yuv{w, h, {}, {}, {}} : Pattern(w, h, i);
        if (scene) {
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            p.y.resize(static_cast<size_t>(w) * h);
            p.u.resize(static_cast<size_t>(cw) * ch);
            p.v.resize(static_cast<size_t>(cw) * ch);
            scene->Draw(i, p.y.data(), w, p.u.data(), p.v.data(), cw);
        }
        const unsigned char* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
        // The chroma strides match the half-width, rounded-up planes built above.
        int strides[3] = {w, (w + 1) / 2, (w + 1) / 2};
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (tjCompressFromYUVPlanes(tj, planes, w, strides, h, TJSAMP_420, &jpeg, &size, 80, 0) != 0) {
            tjFree(jpeg);
            tjDestroy(tj);
            return nullptr;
        }
        EncodedFrame f;
        f.data.assign(jpeg, jpeg + size);
        f.key = true;
        tjFree(jpeg);
        loop->frames.push_back(std::move(f));
    }
    tjDestroy(tj);
    return loop;
}

}  // namespace

// Takes ownership of `c` and frees it on every path, so callers must not use the context
// afterwards. Returns false when the encoder cannot open, a frame buffer fails, or a frame is
// refused.
bool EncodePictures(AVCodecContext* c, int count, int gop, const std::function<void(int, AVFrame*)>& draw,
                    const std::function<void(const AVPacket*)>& take) {
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    bool ok = frame && pkt && avcodec_open2(c, c->codec, nullptr) >= 0;
    if (ok) {
        frame->format = c->pix_fmt;
        frame->width = c->width;
        frame->height = c->height;
        ok = av_frame_get_buffer(frame, 0) >= 0;
    }
    auto drain = [&]() {
        while (avcodec_receive_packet(c, pkt) >= 0) {
            take(pkt);
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; ok && i < count; ++i) {
        ok = av_frame_make_writable(frame) >= 0;
        if (!ok) break;
        draw(i, frame);
        frame->pts = i;
        frame->pict_type = (i % gop == 0) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        ok = avcodec_send_frame(c, frame) >= 0;
        drain();
    }
    if (ok) {
        // A null frame flushes the encoder, so delayed packets still reach `take`.
        avcodec_send_frame(c, nullptr);
        drain();
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return ok;
}

namespace {

using LoopKey = std::tuple<int, int, int, int, int>;
using LoopFuture = std::shared_future<std::shared_ptr<const MediaLoop>>;

struct LoopTable {
    std::mutex mutex;
    std::map<LoopKey, LoopFuture> loops;
};

LoopTable& Loops() {
    static auto* table = new LoopTable();   // lives as long as the process: sessions end late
    return *table;
}

bool MakeKey(VideoCodec codec, int width, int height, int gop, PictureKind kind, LoopKey& key) {
    // Sizes outside 16 to 4096 in either dimension are refused.
    if (width < 16 || height < 16 || width > 4096 || height > 4096) return false;
    // A GOP outside 1 to 250 becomes 25. MJPEG always uses GOP 1, so it has one entry per size.
    if (gop < 1 || gop > 250) gop = 25;
    if (codec == VideoCodec::Mjpeg) gop = 1;
    key = std::make_tuple(static_cast<int>(codec), width, height, gop, static_cast<int>(kind));
    return true;
}

}  // namespace

std::shared_ptr<const MediaLoop> GetLoop(VideoCodec codec, int width, int height, int gop, PictureKind kind) {
    LoopKey key;
    if (!MakeKey(codec, width, height, gop, kind, key)) return nullptr;
    // The GOP is taken from the key, so the encoder uses the corrected value.
    gop = std::get<3>(key);
    LoopTable& table = Loops();
    std::promise<std::shared_ptr<const MediaLoop>> promise;
    LoopFuture made;
    bool mine = false;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.loops.find(key);
        if (it != table.loops.end()) {
            made = it->second;
        } else {
            made = promise.get_future().share();
            table.loops.emplace(key, made);
            // The future is published before encoding starts, so concurrent callers find it and
            // wait instead of encoding again.
            mine = true;
        }
    }
    // Encoded outside the lock: a large loop being made keeps no one waiting for another size.
    if (mine) {
        std::shared_ptr<const MediaLoop> loop;
        try {
            loop = codec == VideoCodec::H264 ? EncodeH264(width, height, gop, kind) : EncodeMjpeg(width, height, kind);
        } catch (const std::bad_alloc&) {
            // On out-of-memory, null is stored so that waiters are released. A null result stays
            // in the table, so that shape is never encoded again.
            loop = nullptr;
        }
        promise.set_value(loop);
    }
    return made.get();
}

// Never waits: returns null when no loop for the shape has been started or when its encoding is
// still running.
std::shared_ptr<const MediaLoop> ReadyLoop(VideoCodec codec, int width, int height, int gop, PictureKind kind) {
    LoopKey key;
    if (!MakeKey(codec, width, height, gop, kind, key)) return nullptr;
    LoopTable& table = Loops();
    LoopFuture made;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.loops.find(key);
        if (it == table.loops.end()) return nullptr;
        made = it->second;
    }
    if (made.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
    return made.get();
}

bool TableSize(int frameType, int marker, int sizeCode, int* width, int* height) {
    static const int tableA[5][2] = {{640, 368}, {320, 180}, {1280, 720}, {1280, 960}, {1920, 1080}};
    static const int tableB[8][2] = {{640, 480}, {320, 240}, {160, 120}, {1280, 720},
                                     {640, 360}, {1280, 960}, {1280, 720}, {320, 240}};
    int w = 0, h = 0;
    // Marker 0x80 with frame type 0 or 1 uses the first table, with codes 0 to 4: code 2 is 1280 x
    // 720.
    if (marker == 0x80 && (frameType == 0 || frameType == 1)) {
        if (sizeCode < 0 || sizeCode > 4) return false;
        w = tableA[sizeCode][0];
        h = tableA[sizeCode][1];
    } else if (frameType == 3 || marker == 0x7F) {
        // Frame type 3 or marker 0x7F uses the second table, where codes outside 0 to 6 fall back
        // to the last entry, 320 x 240.
        int i = (sizeCode >= 0 && sizeCode <= 6) ? sizeCode : 7;
        w = tableB[i][0];
        h = tableB[i][1];
    } else {
        return false;
    }
    if (width) *width = w;
    if (height) *height = h;
    return true;
}

void AnnouncedSize(VideoCodec codec, int marker, int sizeCode, int& width, int& height) {
    // MJPEG looks up frame type 3 and H.264 frame type 1. A failed lookup gives 352 x 288, as for
    // H.264 with a marker other than 0x80 or 0x7F.
    int type = codec == VideoCodec::Mjpeg ? 3 : 1;
    if (!TableSize(type, marker, sizeCode, &width, &height)) {
        width = 352;
        height = 288;
    }
}

std::vector<uint8_t> AudioBlock(int bytes, uint64_t& phase) {
    if (bytes < 1) bytes = 1;
    // Each ADPCM byte holds two samples, and a request below 1 byte is raised to 1.
    int samples = bytes * 2;
    std::vector<int16_t> pcm(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i, ++phase)
        pcm[static_cast<size_t>(i)] =
            static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(phase % 8000) / 8000.0));
    std::vector<uint8_t> out(static_cast<size_t>(bytes));
    AdpcmEncode(pcm.data(), samples * 2, out.data());
    return out;
}

}  // namespace camsim
