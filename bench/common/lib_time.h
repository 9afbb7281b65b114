// CPU time spent inside FFmpeg's decoding and scaling calls (avcodec_send_packet,
// avcodec_receive_frame, sws_scale), on every thread, by our code and by the reference alike: the
// benchmark program that links this file puts timing entry points in front of the libraries'
// ones. It splits a path's cost into what the libraries do with the frames and what happens
// around them (reading, our code, waking up).
#pragma once

namespace kvbench {

struct LibCpu {
    double decodeMs = 0, scaleMs = 0;   // thread CPU inside the calls since the process started
};
LibCpu LibCallCpu();

}  // namespace kvbench
