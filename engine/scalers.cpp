/*
 * Scales decoded pictures to a fixed size in two ways. On the GPU, open_gpu_scaler builds a filter
 * graph once, buffer to scale_vt to buffersink, from the first VideoToolbox picture; after that,
 * each scale_picture_gpu call pushes one picture in and pulls one out. On the CPU, make_cpu_scaler
 * only records the target, and scale_picture_cpu builds the libswscale context from the first
 * picture it sees, rebuilding it whenever a picture's size, format, matrix or range changes. The
 * CPU path takes each output buffer from the scaler's pool and tags the output's colours. Both
 * paths unref and refill one output frame per scaler, so a returned picture lasts only until the
 * next call.
 */
#include "engine/scalers.h"

#include <fmt/format.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "engine/media_io.h"

namespace engine {

common::Result<GpuScaler> open_gpu_scaler(const AVFrame* first, int time_base_num, int time_base_den,
                                          uint32_t width, uint32_t height) {
    // Source and sink start null and are filled in below; the graph owns them once they are
    // created, so only the graph and the output frame need owners here.
    GpuScaler scaler{FilterGraphPtr(avfilter_graph_alloc()), nullptr, nullptr, FramePtr(av_frame_alloc())};
    if (!scaler.graph || !scaler.output) return common::fail("the GPU scaler", ffmpeg_error_text(AVERROR(ENOMEM)));
    AVFilterGraph* graph = scaler.graph.get();

    const AVFilter* buffer = avfilter_get_by_name("buffer");
    // The source is allocated but not yet initialised, because a hardware buffer source needs its
    // parameters, frames context included, set before init.
    scaler.source = buffer ? avfilter_graph_alloc_filter(graph, buffer, "in") : nullptr;
    if (!scaler.source) return common::fail("no buffer filter");
    AVBufferSrcParameters* params = av_buffersrc_parameters_alloc();
    if (!params) return common::fail("the GPU picture source", ffmpeg_error_text(AVERROR(ENOMEM)));
    // The source accepts only VideoToolbox surfaces, with the size, aspect and frames context of
    // `first`, so later pictures must match it.
    params->format = AV_PIX_FMT_VIDEOTOOLBOX;
    params->width = first->width;
    params->height = first->height;
    params->time_base = AVRational{time_base_num, time_base_den};
    params->sample_aspect_ratio = first->sample_aspect_ratio;
    params->hw_frames_ctx = first->hw_frames_ctx;  // referenced by the call, not taken
    int code = av_buffersrc_parameters_set(scaler.source, params);
    av_free(params);
    TRY(check_ffmpeg_code(code, "the GPU picture source"));
    // No option string is needed: everything was already set through the parameters above.
    TRY(check_ffmpeg_code(avfilter_init_str(scaler.source, nullptr), "the GPU picture source"));

    // Only macOS builds carry scale_vt; say so plainly instead of FFmpeg's generic text.
    const AVFilter* scale_vt = avfilter_get_by_name("scale_vt");
    if (!scale_vt) return common::fail("scale_vt", "this FFmpeg has no scale_vt filter (GPU scaling is macOS only)");
    AVFilterContext* scale = nullptr;
    // Every output is asked for in BT.709 matrix, primaries and transfer, whatever the source
    // carries.
    std::string args = fmt::format(
        "w={}:h={}:color_matrix=bt709:color_primaries=bt709:color_transfer=bt709", width, height);
    TRY(check_ffmpeg_code(avfilter_graph_create_filter(&scale, scale_vt, "scale", args.c_str(), nullptr, graph),
                          "scale_vt"));
    TRY(check_ffmpeg_code(avfilter_graph_create_filter(&scaler.sink, avfilter_get_by_name("buffersink"), "out",
                                                       nullptr, nullptr, graph),
                          "the sink"));
    // Links must exist before avfilter_graph_config, which negotiates formats along them and fails
    // on an unconnected pad.
    TRY(check_ffmpeg_code(avfilter_link(scaler.source, 0, scale, 0), "linking"));
    TRY(check_ffmpeg_code(avfilter_link(scale, 0, scaler.sink, 0), "linking"));
    TRY(check_ffmpeg_code(avfilter_graph_config(graph, nullptr), "the GPU scaler"));
    return scaler;
}

common::Result<AVFrame*> scale_picture_gpu(GpuScaler& scaler, AVFrame* picture) {
    // KEEP_REF makes the source take its own reference, so the caller's picture stays intact and
    // still owned by the caller.
    TRY(check_ffmpeg_code(av_buffersrc_add_frame_flags(scaler.source, picture, AV_BUFFERSRC_FLAG_KEEP_REF),
                          "scaling on the GPU"));
    // Dropping the previous result first is what makes an earlier returned pointer stale once this
    // call runs.
    av_frame_unref(scaler.output.get());
    // Reads one picture per call; this relies on the graph giving back a picture for each one
    // pushed.
    TRY(check_ffmpeg_code(av_buffersink_get_frame(scaler.sink, scaler.output.get()), "scaling on the GPU"));
    return scaler.output.get();
}

// Builds no libswscale context; the first scale_picture_cpu call makes it, once a source size and
// format are known.
CpuScaler make_cpu_scaler(int width, int height, int pixel_format, int flags, int threads) {
    CpuScaler scaler;
    scaler.threads = threads;
    scaler.output.reset(av_frame_alloc());
    scaler.width = width;
    scaler.height = height;
    scaler.pixel_format = pixel_format;
    // A flags value of 0 means no method was chosen and falls back to bilinear.
    scaler.flags = flags != 0 ? flags : SWS_BILINEAR;
    return scaler;
}

namespace {

// The YUVJ formats are full range by definition even when color_range is unset; every other format
// goes by its range tag.
bool full_range(const AVFrame& picture) {
    switch (picture.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return picture.color_range == AVCOL_RANGE_JPEG;
    }
}

// Unknown formats have no descriptor and count as not RGB.
bool rgb_format(int format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(format));
    return desc && (desc->flags & AV_PIX_FMT_FLAG_RGB);
}

PictureColours picture_colours(const AVFrame& picture) {
    // The height is passed on so that source_colours can choose colours for untagged pictures.
    return source_colours(picture.colorspace, picture.color_primaries, picture.color_trc, picture.height);
}

// The colours a picture comes out in.
PictureColours output_colours(const CpuScaler& scaler, const AVFrame& picture) {
    // With no colours set on the scaler, the output keeps each picture's own colours, so no matrix
    // conversion happens.
    return scaler.colours ? *scaler.colours : picture_colours(picture);
}

// The source's own matrix and range: without them libswscale reads every
// picture as BT.601 limited range, and HD pictures come out in wrong colours.
// YUV output keeps the source's matrix unless the scaler's colours differ (a
// second table sends every picture down a path several times slower).
void set_colour_details(SwsContext* context, const AVFrame& picture, int out_format, int out_matrix) {
    // Example: a BT.709 limited-range picture scaled to YUV with the scaler's colours unset gives
    // the 709 table on both sides and source range 0, so only the scaling itself is done.
    const int* table = sws_getCoefficients(picture_colours(picture).matrix);
    const bool rgb = rgb_format(out_format);
    const int* out_table = rgb ? table : sws_getCoefficients(out_matrix);
    const int out_full = rgb ? 1 : 0;  // YUV output is tagged limited range
    int* inv_table = nullptr;
    int* old_table = nullptr;
    int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    // The current details are read only to pass brightness, contrast and saturation back
    // unchanged.
    if (sws_getColorspaceDetails(context, &inv_table, &src_range, &old_table, &dst_range, &brightness, &contrast,
                                 &saturation) < 0) {
        return;  // formats without colour details (none in use here)
    }
    sws_setColorspaceDetails(context, table, full_range(picture) ? 1 : 0, out_table, out_full, brightness, contrast,
                             saturation);
}

// A context with only flags and threads set crashes in sws_scale_frame: every
// size and format is set and the context initialised before the first picture.
int build_sws_context(CpuScaler& scaler, const AVFrame& picture) {
    SwsPtr context(sws_alloc_context());
    if (!context) return AVERROR(ENOMEM);
    SwsContext* c = context.get();
    av_opt_set_int(c, "srcw", picture.width, 0);
    av_opt_set_int(c, "srch", picture.height, 0);
    av_opt_set_int(c, "src_format", picture.format, 0);
    av_opt_set_int(c, "dstw", scaler.width, 0);
    av_opt_set_int(c, "dsth", scaler.height, 0);
    av_opt_set_int(c, "dst_format", scaler.pixel_format, 0);
    av_opt_set_int(c, "sws_flags", scaler.flags, 0);
    av_opt_set_int(c, "threads", scaler.threads, 0);
    int code = sws_init_context(c, nullptr, nullptr);
    if (code < 0) return code;
    // Colour details are set on the context after it has been initialised, for this first
    // picture's matrix and range.
    set_colour_details(c, picture, scaler.pixel_format, output_colours(scaler, picture).matrix);
    // The context and the source key are stored only after success, so a failed build leaves no
    // context and the next call tries again.
    scaler.context = std::move(context);
    scaler.source_width = picture.width;
    scaler.source_height = picture.height;
    scaler.source_format = picture.format;
    scaler.source_colorspace = picture.colorspace;
    scaler.source_full_range = full_range(picture);
    return 0;
}

// One buffer for all the output picture's planes, from the scaler's pool: a
// new one per picture would be written into fresh pages every time.
int take_output_buffer(CpuScaler& scaler, AVFrame* out) {
    constexpr int align = 64;
    const auto format = AVPixelFormat(scaler.pixel_format);
    // Rows are sized for the width rounded up to 64 pixels. Example: width 1000 is sized as 1024,
    // and a width of 1920 stays as it is.
    int code = av_image_fill_linesizes(out->linesize, format, FFALIGN(scaler.width, align));
    if (code < 0) return code;
    ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) {
        // Each stride is also rounded to 64 bytes, so every row starts aligned.
        out->linesize[i] = FFALIGN(out->linesize[i], align);
        linesizes[i] = out->linesize[i];
    }
    size_t sizes[4] = {};
    // Planes are sized for the height rounded up to 32. Example: NV12 at 1920x1080 is computed for
    // 1088 rows, giving planes of 2,088,960 and 1,044,480 bytes.
    code = av_image_fill_plane_sizes(sizes, format, FFALIGN(scaler.height, 32), linesizes);
    if (code < 0) return code;
    size_t total = 0;
    for (size_t size : sizes) total += FFALIGN(size, align);
    // Keeps the total, plus the alignment padding, within an int-sized buffer.
    if (total > size_t(INT32_MAX) - 2 * align) return AVERROR(EINVAL);
    // The pool is sized once; the scaler's output size and format never change, so every picture
    // needs the same total.
    if (!scaler.pool) {
        // The extra 64 bytes leave room to move the start up to a 64-byte boundary.
        scaler.pool.reset(av_buffer_pool_init(total + align, nullptr));
        if (!scaler.pool) return AVERROR(ENOMEM);
    }
    // The buffer goes back to the pool when the output frame is next unref'd.
    out->buf[0] = av_buffer_pool_get(scaler.pool.get());
    if (!out->buf[0]) return AVERROR(ENOMEM);
    uint8_t* at = reinterpret_cast<uint8_t*>(FFALIGN(reinterpret_cast<uintptr_t>(out->buf[0]->data), uintptr_t(align)));
    // Planes are laid out back to back, each padded to 64 bytes; the loop stops at the first plane
    // the format lacks.
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
        out->data[i] = at;
        at += FFALIGN(sizes[i], align);
    }
    out->extended_data = out->data;
    return 0;
}

}  // namespace

common::Result<AVFrame*> scale_picture_cpu(CpuScaler& scaler, const AVFrame& picture,
                                           std::string_view buffer_words, std::string_view scale_words) {
    // The context is reused only while the size, format, matrix and range all match those it was
    // built for.
    if (!scaler.context || picture.width != scaler.source_width || picture.height != scaler.source_height ||
        picture.format != scaler.source_format || picture.colorspace != scaler.source_colorspace ||
        full_range(picture) != scaler.source_full_range) {
        scaler.context.reset();
        TRY(check_ffmpeg_code(build_sws_context(scaler, picture), scale_words));
    }
    AVFrame* out = scaler.output.get();
    // av_frame_unref resets every field, so the size, format and colours are set again after it.
    av_frame_unref(out);
    out->width = scaler.width;
    out->height = scaler.height;
    out->format = scaler.pixel_format;
    TRY(check_ffmpeg_code(take_output_buffer(scaler, out), buffer_words));
    const PictureColours colours = output_colours(scaler, picture);
    out->color_primaries = AVColorPrimaries(colours.primaries);
    out->color_trc = AVColorTransferCharacteristic(colours.transfer);
    out->colorspace = AVColorSpace(colours.matrix);
    out->color_range = AVCOL_RANGE_MPEG;
    // The picture is scaled from the source frame straight into the pooled planes set up above.
    TRY(check_ffmpeg_code(sws_scale_frame(scaler.context.get(), out, &picture), scale_words));
    out->pts = picture.pts;
    return out;
}

}  // namespace engine
