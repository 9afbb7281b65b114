#include "devices/mjpeg_stream.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int ParseMjpegHead(std::string& Buffer, const char* Data, size_t Len, TMjpegHead& Head, std::string& Rest) {
    const size_t before = Buffer.size();
    Buffer.append(Data, Len);
    // The blank line may straddle the previous read.
    const size_t from = before >= 3 ? before - 3 : 0;
    const size_t end = Buffer.find("\r\n\r\n", from);
    if (end == std::string::npos || end + 4 > kMjpegHeadLimit) {
        return Buffer.size() > kMjpegHeadLimit ? -1 : 0;
    }
    Head = TMjpegHead{};
    Head.Text = Buffer.substr(0, end + 4);
    Rest = Buffer.substr(end + 4);
    // "HTTP/x.y NNN ..."
    if (Head.Text.rfind("HTTP/", 0) == 0) {
        const size_t sp = Head.Text.find(' ');
        if (sp != std::string::npos && sp + 4 <= Head.Text.size() && sp < 16) {
            int code = 0;
            bool ok = true;
            for (size_t i = sp + 1; i < sp + 4; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(Head.Text[i]))) ok = false;
                else code = code * 10 + (Head.Text[i] - '0');
            }
            if (ok) Head.Status = code;
        }
    }
    const std::string low = Lower(Head.Text);
    size_t at = 0;
    while ((at = low.find("\r\ntransfer-encoding:", at)) != std::string::npos) {
        const size_t eol = low.find("\r\n", at + 2);
        if (low.substr(at, eol - at).find("chunked") != std::string::npos) Head.Chunked = true;
        at += 2;
    }
    return 1;
}

bool MjpegVendorMatches(const std::string& Head, const std::vector<std::string>& Words) {
    bool any = false;
    for (const auto& w : Words) {
        if (w.empty()) continue;
        any = true;
        if (Head.find("vid=" + w) != std::string::npos) return true;
    }
    return !any;
}

bool TChunkDecoder::Feed(const uint8_t* Data, size_t Len, std::vector<uint8_t>& Out) {
    size_t i = 0;
    while (i < Len) {
        switch (FState) {
            case SizeLine:
            case Trailer: {
                const char c = static_cast<char>(Data[i++]);
                if (c != '\n') {
                    FLine += c;
                    // A size line of up to 16 digits and some extensions; anything longer is not one.
                    if (FLine.size() > 1024) return false;
                    break;
                }
                if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
                if (FState == Trailer) {
                    if (FLine.empty()) FState = Done;
                    FLine.clear();
                    break;
                }
                uint64_t size = 0;
                size_t digits = 0;
                for (char d : FLine) {
                    const int v = HexValue(d);
                    if (v < 0) break;
                    if (++digits > 16) return false;
                    size = size * 16 + static_cast<uint64_t>(v);
                }
                if (digits == 0) return false;
                if (digits < FLine.size() && FLine[digits] != ';' && FLine[digits] != ' ' && FLine[digits] != '\t')
                    return false;
                FLine.clear();
                FLeft = size;
                FState = size == 0 ? Trailer : Payload;
                break;
            }
            case Payload: {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(FLeft, Len - i));
                Out.insert(Out.end(), Data + i, Data + i + n);
                i += n;
                FLeft -= n;
                if (FLeft == 0) FState = PayloadEnd;
                break;
            }
            case PayloadEnd: {
                const char c = static_cast<char>(Data[i++]);
                if (c == '\r') break;
                if (c != '\n') return false;
                FState = SizeLine;
                break;
            }
            case Done:
                return true;   // anything after the last chunk is ignored
        }
    }
    return true;
}

void TJpegCutter::Reset() {
    FPicture.clear();
    FInPicture = false;
    FPrevFF = false;
}

void TJpegCutter::Step(uint8_t B, const TPictureFn& OnPicture) {
    const bool marker = FPrevFF;
    FPrevFF = B == 0xFF;
    if (FInPicture) {
        FPicture.push_back(B);
        // Every byte counts, marker bytes too: a run of 0xFF is no picture either.
        if (FPicture.size() > FLimit) {
            ++FDiscarded;
            FPicture.clear();
            FInPicture = false;
        }
        FLargest = std::max(FLargest, FPicture.size());
    }
    if (!marker) return;
    if (B == 0xD8) {
        // A start marker: a new picture begins here, whatever was collected before it.
        if (FInPicture && FPicture.size() > 2) ++FDiscarded;
        FPicture.assign({0xFF, 0xD8});
        FInPicture = true;
    } else if (B == 0xD9 && FInPicture) {
        OnPicture(FPicture.data(), FPicture.size());
        FPicture.clear();
        FInPicture = false;
    }
}

void TJpegCutter::Feed(const uint8_t* Data, size_t Len, const TPictureFn& OnPicture) {
    // Only a byte after 0xFF can be a marker: the runs between 0xFF bytes are found with memchr
    // and taken whole (one copy into the picture), the 0xFF bytes and the bytes after them one
    // by one. Cut anywhere, the stream gives the same pictures as byte by byte.
    size_t i = 0;
    while (i < Len) {
        if (FPrevFF) {
            Step(Data[i++], OnPicture);
            continue;
        }
        const void* ff = std::memchr(Data + i, 0xFF, Len - i);
        const size_t run = (ff ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - Data) : Len) - i;
        if (FInPicture && run > 0) {
            const size_t room = FLimit > FPicture.size() ? FLimit - FPicture.size() : 0;
            if (room > 0) {
                FPicture.insert(FPicture.end(), Data + i, Data + i + std::min(run, room));
                FLargest = std::max(FLargest, FPicture.size());
            }
            if (run > room) {
                ++FDiscarded;
                FPicture.clear();
                FInPicture = false;
            }
        }
        i += run;
        if (i < Len) Step(Data[i++], OnPicture);
    }
}

bool TAlarmFieldScanner::Feed(const char* Data, size_t Len) {
    // The tail kept from the last read, then this read, in one buffer reused from read to read:
    // the stream's reads allocate nothing once it is as large as a read.
    std::string& text = FText;
    text.assign(FTail);
    text.append(Data, Len);
    bool alarm = false;
    size_t at = 0;
    for (;;) {
        const size_t p = text.find("alarm=", at);
        if (p == std::string::npos) break;
        if (p + 14 > text.size()) {
            // Not all six characters yet: look again with the next read.
            FTail.assign(text, p, std::string::npos);
            return alarm;
        }
        if (text.compare(p + 8, 6, "111111") != 0) alarm = true;
        at = p + 6;
    }
    // Keep enough for a field name split across reads.
    FTail.assign(text, text.size() > 5 ? text.size() - 5 : 0, std::string::npos);
    return alarm;
}
