#pragma once
// Moving data through the codec bundles: packets into pictures and float
// samples, pictures and samples into encoded packets. Everything here runs on
// the job's own thread; the bundles keep all the state.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "engine/codecs.h"
#include "engine/media_io.h"

extern "C" {
struct AVFrame;
}

namespace engine {

// A compressed packet as the decoders take it.
struct PacketView {
    std::span<const uint8_t> data;
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
    bool has_pts = true;  // false: pts stands in for a missing one
};
PacketView view_of(const OwnedPacket& packet);

// Gets each decoded picture; valid only during the call. An error ends decoding.
using PictureCallback = std::function<common::Result<void>(AVFrame* picture)>;

// Sends a packet (nothing = flush) and hands every picture that comes out to
// on_picture. A refused packet is skipped, up to most_damaged_in_a_row in a
// row; past that, or out of memory, the failure is "decoding: {}".
[[nodiscard]] common::Result<void> decode_packet(VideoDecoder& decoder, const std::optional<PacketView>& packet,
                                                 const PictureCallback& on_picture);

// Per-channel lists of 32-bit float samples (planar, nominally -1 .. 1).
using SampleLists = std::vector<std::vector<float>>;

// Decodes a sound packet (nothing = flush, which also drains the resampler)
// and appends the converted samples of output channel k to lists[k].
[[nodiscard]] common::Result<void> decode_sound_packet(SoundDecoder& decoder,
                                                       const std::optional<PacketView>& packet,
                                                       SampleLists& lists);

// Sends a picture (null = flush; force_key makes it a key picture) and appends
// every packet the encoder gives.
[[nodiscard]] common::Result<void> encode_frame(VideoEncoder& encoder, AVFrame* picture, bool force_key,
                                                std::vector<EncodedPacket>& out);

// Encodes whole frames from one list per encoder channel (left, right, ...),
// removing what it sends; with flush, sends the rest as a short frame and
// then the end.
[[nodiscard]] common::Result<void> encode_sound(SoundEncoder& encoder, SampleLists& lists, bool flush,
                                                std::vector<EncodedPacket>& out);

}  // namespace engine
