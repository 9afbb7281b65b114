#pragma once
// Short time-outs and pauses for the stream threads of the picture families (608 over TCP, MJPEG
// over HTTP, 906 and MO_P over UDP), so that their retry, no-data and lookup paths run within a
// test. Set once per process, before the first thread starts.

namespace kvtest {

void ShortPictureStreamTimings();

}  // namespace kvtest
