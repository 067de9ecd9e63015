// Writes decoded pictures as PNG files, through libswscale and libavcodec's PNG encoder.
#pragma once

#include <string>

extern "C" {
#include <libavutil/frame.h>
}

namespace tools {

// Converts `picture` (any YUV libavcodec decodes to, limited range) to RGB and writes it to
// `path`. The YUV is read as BT.709, as NDI senders code HD pictures and as ours codes every
// screen; libavcodec's SpeedHQ decoder labels its frames BT.601, which is only its guess.
// False with `error` set when that fails.
bool writePng(const AVFrame& picture, const std::string& path, std::string* error);

}  // namespace tools
