#pragma once
// One still picture of a clip near a given time, fitted inside 1200 x 675
// without enlarging, as raw RGBA rows. Needs the engine; blocking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/codecs.h"

namespace engine {

struct StillPicture {
    std::vector<uint8_t> pixels;  // height rows of 4 x width bytes, no padding
    uint32_t width = 0;
    uint32_t height = 0;
};

// The output size for a picture of width x height with aspect sar_num:sar_den.
PictureSize fit_still_size(int width, int height, int sar_num, int sar_den);

// The picture at `at` seconds from the clip's start (1 when absent), held
// within 0 .. half the clip.
[[nodiscard]] common::Result<StillPicture> still_job(std::optional<double> at, const std::string& path);

// The page command: the empty path answers the one byte 0x01; otherwise
// width, height (little-endian 32-bit) and the rows.
[[nodiscard]] common::Result<std::vector<uint8_t>> qf_still(const std::string& path, std::optional<double> at);

}  // namespace engine
