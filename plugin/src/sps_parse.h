// Picture size from an H.264 sequence parameter set, as the frame handler needs it.
#pragma once

#include <cstdint>

// `Data` is the NAL unit that follows a 4-byte start code (its first byte is the NAL header);
// only the bytes up to the picture size are read, so a whole access unit may be passed.
// Emulation-prevention bytes are skipped. Width = (pic_width_in_mbs_minus1 + 1) x 16 and
// height = (pic_height_in_map_units_minus1 + 1) x 16: cropping and frame_mbs_only are not
// applied (a 1080-line stream gives 1088). False for another NAL type, a reader that runs out
// of data, or a size of 0 or above 4096 on either side.
bool ParseSPS(const uint8_t* Data, int Len, int* Width, int* Height);
