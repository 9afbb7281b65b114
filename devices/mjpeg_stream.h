#pragma once
// The byte side of an MJPEG camera's HTTP answer: the head up to its blank line, chunked transfer
// coding, pictures cut at their start and end markers, and the alarm field some cameras write
// into their part headers. No sockets here, so every piece can be fed arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The response head (status line and header lines).
struct TMjpegHead {
    int Status = 0;          // 0 when the status line could not be read
    bool Chunked = false;    // "Transfer-Encoding: chunked"
    std::string Text;        // the head with its blank line
};

constexpr size_t kMjpegHeadLimit = 8192;
constexpr size_t kMjpegPictureLimit = 3 * 1024 * 1024;

// Collects Data into Buffer until the blank line: 1 with Head filled and Rest holding the bytes
// after it, 0 while more is needed, -1 when the head outgrows kMjpegHeadLimit.
int ParseMjpegHead(std::string& Buffer, const char* Data, size_t Len, TMjpegHead& Head, std::string& Rest);

// True when the head carries "vid=" followed by one of Words; an empty list accepts every head.
bool MjpegVendorMatches(const std::string& Head, const std::vector<std::string>& Words);

// Undoes chunked transfer coding across reads.
class TChunkDecoder {
public:
    // Appends the payload bytes to Out. False on a malformed size line (the connection must end).
    bool Feed(const uint8_t* Data, size_t Len, std::vector<uint8_t>& Out);
    bool Finished() const { return FState == Done; }

private:
    enum State { SizeLine, Payload, PayloadEnd, Trailer, Done };
    State FState = SizeLine;
    std::string FLine;
    uint64_t FLeft = 0;
};

// Cuts pictures out of a byte stream: a picture runs from the start marker FF D8 (the latest one
// seen before its end) to just after the end marker FF D9. Markers split between reads are found;
// bytes outside pictures are dropped; a picture growing past the limit is discarded and the cutter
// waits for the next start marker.
class TJpegCutter {
public:
    using TPictureFn = std::function<void(const uint8_t* Data, size_t Len)>;
    explicit TJpegCutter(size_t Limit = kMjpegPictureLimit) : FLimit(Limit) {}
    void Feed(const uint8_t* Data, size_t Len, const TPictureFn& OnPicture);
    void Reset();
    size_t Pending() const { return FPicture.size(); }
    uint64_t Discarded() const { return FDiscarded; }
    size_t Largest() const { return FLargest; }   // the most it ever held

private:
    void Step(uint8_t B, const TPictureFn& OnPicture);   // one byte, markers looked at
    size_t FLimit;
    std::vector<uint8_t> FPicture;
    bool FInPicture = false;
    bool FPrevFF = false;
    uint64_t FDiscarded = 0;
    size_t FLargest = 0;
};

// Finds "alarm=" + 2 filler characters + a 6-character value. A field cut off at the end of a
// read is kept and completed by the next one, so a half field never counts as an alarm.
class TAlarmFieldScanner {
public:
    // True when a complete field with a value other than "111111" was seen in this feed.
    bool Feed(const char* Data, size_t Len);
    void Reset() { FTail.clear(); }

private:
    std::string FTail;
    std::string FText;   // the text being scanned (kept for its capacity)
};
