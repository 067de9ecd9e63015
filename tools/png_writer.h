// Writes decoded pictures as PNG files, through libswscale and libavcodec's PNG encoder.
#pragma once

#include <string>

extern "C" {
#include <libavutil/frame.h>
}

namespace tools {

// Converts `picture` (any YUV libavcodec decodes to, BT.601 limited range as SpeedHQ is) to
// RGB and writes it to `path`. False with `error` set when that fails.
bool writePng(const AVFrame& picture, const std::string& path, std::string* error);

}  // namespace tools
