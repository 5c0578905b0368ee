/*
 * Defines the deleters behind the owner types, each passing its pointer to FFmpeg's own free
 * function. Where that function takes a pointer to a pointer, only the deleter's local copy is
 * nulled. CloseInput and free_fd_io together free an input read through descriptor I/O, closing
 * the descriptor as well. CloseOutput closes only what FFmpeg opened itself.
 */
#include "engine/ffmpeg_owners.h"

#include <unistd.h>

#include "engine/fd_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace engine {

void FreeCodecContext::operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
void FreeFrame::operator()(AVFrame* p) const { av_frame_free(&p); }
void FreePacket::operator()(AVPacket* p) const { av_packet_free(&p); }
void FreeResampler::operator()(SwrContext* p) const { swr_free(&p); }
void FreeSwsContext::operator()(SwsContext* p) const { sws_freeContext(p); }
void FreeFilterGraph::operator()(AVFilterGraph* p) const { avfilter_graph_free(&p); }
void FreeBufferRef::operator()(AVBufferRef* p) const { av_buffer_unref(&p); }
void FreeBufferPool::operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
void FreeBitstreamFilter::operator()(AVBSFContext* p) const { av_bsf_free(&p); }
void CloseInput::operator()(AVFormatContext* p) const {
    // An input reads through custom I/O over a descriptor of its own (see
    // open_media_input): both go with it.
    AVIOContext* io = (p->flags & AVFMT_FLAG_CUSTOM_IO) ? p->pb : nullptr;
    // The context is gone after this, so pb is read first. With custom I/O, FFmpeg leaves pb to
    // its owner.
    avformat_close_input(&p);
    if (io) free_fd_io(io);
}

void free_fd_io(AVIOContext* io) {
    ::close(fd_io_descriptor(io->opaque));
    free_io(io);
}
void CloseOutput::operator()(AVFormatContext* p) const {
    // Custom I/O belongs to whoever attached it (a JobFile).
    if (p->pb && !(p->flags & AVFMT_FLAG_CUSTOM_IO) && !(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
    avformat_free_context(p);
}

Dictionary::~Dictionary() { av_dict_free(&m_dict); }

}  // namespace engine
