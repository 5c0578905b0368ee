#pragma once
// Picture scalers: on the GPU through a filter graph (VideoToolbox pictures;
// never reached on Linux, where no such filter exists) and on the CPU through
// libswscale. Each scaler reuses one output picture, valid until its next call.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "engine/codecs.h"
#include "engine/ffmpeg_owners.h"

extern "C" {
struct AVFilterContext;
struct AVFrame;
}

namespace engine {

struct GpuScaler {
    FilterGraphPtr graph;
    AVFilterContext* source = nullptr;  // owned by the graph
    AVFilterContext* sink = nullptr;    // owned by the graph
    FramePtr output;
};

// A graph buffer -> scale_vt -> buffersink for pictures like `first`.
[[nodiscard]] common::Result<GpuScaler> open_gpu_scaler(const AVFrame* first, int time_base_num,
                                                        int time_base_den, uint32_t width, uint32_t height);

// The caller keeps its picture; the result is the scaler's output picture.
[[nodiscard]] common::Result<AVFrame*> scale_picture_gpu(GpuScaler& scaler, AVFrame* picture);

// Also serves as the PictureScaler of segment makers.
struct CpuScaler {
    SwsPtr context;  // made for the source below; remade when a picture differs
    FramePtr output;
    BufferPoolPtr pool;  // the output pictures' buffers, used again once let go
    int width = 0;
    int height = 0;
    int pixel_format = -1;  // AVPixelFormat of the output
    int flags = 0;          // SWS_* method
    int threads = 0;        // slices scaled at once; 0: as many as the computer has
    int source_width = 0;
    int source_height = 0;
    int source_format = -1;
    int source_colorspace = -1;  // AVColorSpace
    bool source_full_range = false;
    // The output's colours; none: each picture's own (source_colours), kept as they are.
    std::optional<PictureColours> colours;
};
using PictureScaler = CpuScaler;

// Slices for a scaler that runs on a stage of its own beside decoding and
// encoding: one more keeps it up with fast encoders, a slice per core would
// only cost time on a busy computer.
constexpr int scaling_threads = 2;

// A scaler to width x height in pixel_format, bilinear unless told otherwise.
// The context is made before the first picture, for that picture's size and format.
CpuScaler make_cpu_scaler(int width, int height, int pixel_format, int flags = 0, int threads = 0);

// Scales into the output picture, limited range, with the source's pts. Each
// picture is read in its own colours (untagged ones as source_colours takes
// them) and range; YUV output is converted to the scaler's colours when they
// are set and differ, and tagged with them. A picture of another size, format
// or colour remakes the context. Errors:
// "{buffer_words}: {}" and "{scale_words}: {}".
[[nodiscard]] common::Result<AVFrame*> scale_picture_cpu(CpuScaler& scaler, const AVFrame& picture,
                                                         std::string_view buffer_words = "a picture buffer",
                                                         std::string_view scale_words = "scaling");

}  // namespace engine
