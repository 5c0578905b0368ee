#pragma once
// One owner per FFmpeg object: unique_ptr deleters that call the library's
// own free function. The FFmpeg types stay forward-declared here, so bundle
// headers can hold owners without pulling FFmpeg's headers into their users.

#include <memory>

extern "C" {
struct AVBSFContext;
struct AVBufferPool;
struct AVBufferRef;
struct AVCodecContext;
struct AVDictionary;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;
struct SwsContext;
}

namespace engine {

struct FreeCodecContext { void operator()(AVCodecContext* p) const; };
struct FreeFrame { void operator()(AVFrame* p) const; };
struct FreePacket { void operator()(AVPacket* p) const; };
struct FreeResampler { void operator()(SwrContext* p) const; };
struct FreeSwsContext { void operator()(SwsContext* p) const; };
struct FreeFilterGraph { void operator()(AVFilterGraph* p) const; };
struct FreeBufferRef { void operator()(AVBufferRef* p) const; };
struct FreeBufferPool { void operator()(AVBufferPool* p) const; };
struct FreeBitstreamFilter { void operator()(AVBSFContext* p) const; };
// Inputs and outputs close differently: an input is closed; an output closes
// its file when open and frees the context.
struct CloseInput { void operator()(AVFormatContext* p) const; };
struct CloseOutput { void operator()(AVFormatContext* p) const; };
// Frees custom I/O made over a descriptor (fd_io.h), its buffer, and closes the descriptor.
void free_fd_io(AVIOContext* io);

using CodecContextPtr = std::unique_ptr<AVCodecContext, FreeCodecContext>;
using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;
using PacketPtr = std::unique_ptr<AVPacket, FreePacket>;
using ResamplerPtr = std::unique_ptr<SwrContext, FreeResampler>;
using SwsPtr = std::unique_ptr<SwsContext, FreeSwsContext>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FreeFilterGraph>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, FreeBufferRef>;
// The pool goes once every buffer taken from it is back.
using BufferPoolPtr = std::unique_ptr<AVBufferPool, FreeBufferPool>;
using BitstreamFilterPtr = std::unique_ptr<AVBSFContext, FreeBitstreamFilter>;
using InputPtr = std::unique_ptr<AVFormatContext, CloseInput>;
using OutputPtr = std::unique_ptr<AVFormatContext, CloseOutput>;

// An option dictionary that av_dict_set fills through address(); freed on scope exit.
class Dictionary {
public:
    Dictionary() = default;
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    ~Dictionary();
    AVDictionary** address() { return &m_dict; }
    AVDictionary* get() const { return m_dict; }

private:
    AVDictionary* m_dict = nullptr;
};

}  // namespace engine
