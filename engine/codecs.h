#pragma once
// Opening decoders and encoders with the settings the engine always uses,
// choosing a working picture encoder, and output picture sizes. The bundles
// own their FFmpeg objects: dropping one releases everything it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/ffmpeg_owners.h"

extern "C" {
struct AVCodecParameters;
}

namespace engine {

struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// Display size fitted under max_height (0 = none) and, with cap_width, under
// max_width; both even and at least 2. A non-positive aspect part counts as 1.
PictureSize fit_picture_size(uint32_t width, uint32_t height, int32_t sar_num, int32_t sar_den,
                             bool cap_width, uint32_t max_width, uint32_t max_height);

// The first encoder of the family that opens here, hardware first unless
// software_only. Each name is tried once per process. Thread-safe.
[[nodiscard]] common::Result<std::string> choose_video_encoder(bool hevc, bool software_only);

// The stored verdict of an encoder trial, if one ran.
std::optional<bool> encoder_verdict(std::string_view name);

// How a picture's values are meant: AVColorSpace (the matrix), AVColorPrimaries
// and AVColorTransferCharacteristic. BT.709 unless told otherwise.
struct PictureColours {
    int matrix = 1;
    int primaries = 1;
    int transfer = 1;
    bool operator==(const PictureColours&) const = default;
};

// The colours of pictures with these tags and this height: each tag as given,
// and where one is missing what players take: BT.601 (625- or 525-line
// primaries) below 720 lines, BT.709 from there.
PictureColours source_colours(int matrix, int primaries, int transfer, int height);
PictureColours source_colours(const AVCodecParameters& parameters);

struct EncoderSettings {
    std::string name;
    uint32_t kbps = 0;
    uint32_t max_kbps = 0;
    uint32_t keyint = 0;    // pictures between key frames; 0 = twice the frame rate
    bool hevc = false;
    bool ten_bit = false;   // only with hevc
    bool hardware_decode = false;  // read by segment makers for their decoder, not here
    PictureColours colours;  // written into the stream; the pictures sent must be in them
};
using VideoEncoderSettings = EncoderSettings;

struct VideoEncoder {
    CodecContextPtr context;
    PacketPtr packet;
    int pixel_format = -1;  // AVPixelFormat the pictures sent must have
};

// Opens a picture encoder (global header, no B-frames, limited range, the settings' colours).
// hw_frames, when given, is referenced, not taken.
[[nodiscard]] common::Result<VideoEncoder> open_video_encoder(const EncoderSettings& settings,
                                                              uint32_t width, uint32_t height,
                                                              int time_base_num, int time_base_den,
                                                              int rate_num, int rate_den,
                                                              AVBufferRef* hw_frames = nullptr);

struct VideoDecoder {
    CodecContextPtr context;
    FramePtr picture;
    FramePtr transfer;  // memory copy of a hardware picture
    PacketPtr packet;
    bool hardware = false;       // a hardware device is attached
    bool keep_hardware = false;  // hand hardware pictures over as they are
    int damaged_in_a_row = 0;    // packets refused since the last one taken
};

// A threaded software decoder; with use_hw a hardware device is tried first
// for H.264, HEVC, ProRes and MPEG-2, falling back to software.
[[nodiscard]] common::Result<VideoDecoder> open_video_decoder(const AVCodecParameters* parameters,
                                                              int time_base_num, int time_base_den,
                                                              bool use_hw);

struct SoundDecoder {
    std::optional<uint32_t> channel;  // decode only this channel
    std::optional<int64_t> first_pts;
    CodecContextPtr context;
    ResamplerPtr resampler;  // made at the first decoded frame
    FramePtr frame;
    PacketPtr packet;
    int out_rate = 0;
    int out_channels = 1;
    // What the resampler was made for; a frame that differs rebuilds it.
    int in_format = -1;
    int in_rate = 0;
    int in_channels = 0;
    uint64_t in_mask = 0;
    std::vector<float> scratch;  // the chosen channel as float
    int damaged_in_a_row = 0;    // packets refused since the last one taken
};

// "no decoder for this sound", "opening the sound decoder: {}" or
// "this sound has {} channels, there is no channel {}" (counted from 1).
[[nodiscard]] common::Result<SoundDecoder> open_sound_decoder(const AVCodecParameters* parameters,
                                                              int time_base_num, int time_base_den,
                                                              int out_rate,
                                                              std::optional<uint32_t> channel);

// "aac_at" when this FFmpeg has it, else "aac".
std::string choose_sound_encoder();

struct SoundEncoder {
    CodecContextPtr context;
    FramePtr frame;
    PacketPtr packet;
    int64_t samples_sent = 0;  // the next frame's time stamp
};

// An AAC-LC encoder (global header), 48 kHz stereo unless told otherwise.
[[nodiscard]] common::Result<SoundEncoder> open_sound_encoder(const std::string& name, int64_t bit_rate,
                                                              int sample_rate = 48000, int channels = 2);

}  // namespace engine
