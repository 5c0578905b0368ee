#include "engine/cut.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "common/text.h"
#include "engine/ffmpeg.h"
#include "engine/job_file.h"
#include "engine/media_io.h"
#include "engine/mended_seek.h"
#include "engine/part_container.h"
#include "engine/preview.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

struct CopiedStream {
    bool copied = false;
    int output_index = -1;
    AVRational time_base{0, 1};
    bool finished = false;
    bool picture = false;
    std::vector<PacketPtr> held;  // pictures past the out point, in decoding order, not yet settled
};

// Pictures past the out point held at most while the end is found; a stream
// that reorders further than this ends there.
constexpr size_t most_held_pictures = 300;

// Whole microseconds, held at the largest 64-bit value.
int64_t seek_target(double seconds) {
    double micro = std::trunc(std::max(seconds, 0.0) * 1'000'000.0);
    if (micro >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    return int64_t(micro);
}

int64_t round_half_away(double value) {
    double r = std::round(value);
    if (!(r > -9.2233720368547758e18)) return std::numeric_limits<int64_t>::min();
    if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    return int64_t(r);
}

// What a refused ending is told to use instead.
constexpr std::string_view part_endings = ".mov, .mp4, .mkv, .mxf or .ts";

// Compressed parts are re-encoded pictures with their sound.
constexpr std::string_view sound_only_text =
    "A part with only sound can't be compressed: save it without compression.";

// Followed by the process id: "qf-part-{pid}.{16 hex}.mkv" (or .mov, .vob).
constexpr std::string_view intermediate_stem = "qf-part-";

// Seeks over all streams to the last position at or before `seconds` from the clip's start.
int seek_to(AVFormatContext* in, double seconds, int64_t start) {
    const int64_t target = seek_target(seconds);
    const int64_t at = target > std::numeric_limits<int64_t>::max() - std::max<int64_t>(start, 0) ? target : target + start;
    return avformat_seek_file(in, -1, std::numeric_limits<int64_t>::min(), at, at, 0);
}

// Seconds from the clip's start of the first key picture read from here; none at the end.
std::optional<double> first_key_picture(AVFormatContext* in, int picture, double start_s, AVPacket* p) {
    const double tick = av_q2d(in->streams[picture]->time_base);
    while (av_read_frame(in, p) >= 0) {
        const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        const bool key = p->stream_index == picture && (p->flags & AV_PKT_FLAG_KEY) && ts != AV_NOPTS_VALUE;
        av_packet_unref(p);
        if (key) return double(ts) * tick - start_s;
    }
    return std::nullopt;
}

// Opens the clip for copying. A recording cut off before its index (an MXF
// without its footer) gives its key and forward pictures no presentation
// time: the demuxer works it out from the decode times of the pictures that
// follow, as a container such as Matroska needs it.
common::Result<MediaInput> open_clip(const std::string& clip) {
    auto opened = open_media_input(clip);
    if (!opened) return common::fail("opening the clip", opened.error());
    opened->get()->flags |= AVFMT_FLAG_GENPTS;
    return opened;
}

// Whether the clip has a picture the preview maker re-encodes (cover art is none).
bool has_moving_picture(const AVFormatContext* in) {
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* stream = in->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return true;
    }
    return false;
}

// The stream copy of the clip, just opened as input, into a file of this
// job; its name's ending picks the container. A part to be compressed needs
// a picture.
common::Result<void> copy_part_into(const std::string& clip, MediaInput input, JobFile& file, double in_point,
                                    double out_point, bool compressing = false) {
    AVFormatContext* in = input.get();
    if (compressing && !has_moving_picture(in)) return common::fail(std::string(sound_only_text));

    const std::string ending = common::lossy_utf8(file.path().extension().native());
    auto named = ffmpeg_c_string(common::lossy_utf8(file.path().native()));
    if (!named) return common::fail("making the part", named.error());
    AVFormatContext* raw = nullptr;
    int code = avformat_alloc_output_context2(&raw, nullptr, nullptr, named->c_str());
    if (code < 0 || !raw) return common::fail("making the part", ffmpeg_error_text(code < 0 ? code : AVERROR(ENOMEM)));
    OutputPtr output(raw);
    AVFormatContext* out = output.get();
    // A muxer that opens files of its own would write files this job did not make.
    if (out->oformat->flags & AVFMT_NOFILE) return common::fail("making the part", ffmpeg_error_text(AVERROR(EINVAL)));
    if (auto attached = file.attach(out); !attached) return common::fail("making the part", attached.error());

    std::vector<CopiedStream> streams(in->nb_streams);
    int copied = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* source = in->streams[i];
        const AVMediaType type = source->codecpar->codec_type;
        if (!goes_into_parts(source)) continue;
        code = add_copied_stream(out, source);
        if (code < 0) return common::fail("making the part", ffmpeg_error_text(code));
        streams[i] = CopiedStream{true, copied++, source->time_base, false, type == AVMEDIA_TYPE_VIDEO, {}};
    }
    if (copied == 0) return common::fail("This clip has no picture or sound to cut.");
    if (auto refused = first_stream_not_carried(out, in)) return cannot_hold(ending, in, *refused);
    av_dict_copy(&out->metadata, in->metadata, 0);
    code = avformat_write_header(out, nullptr);
    if (code < 0) return refused_header(out, in, ending, code);
    auto packets = PartPackets::for_output(out);
    if (!packets) return std::unexpected(std::move(packets).error());

    // Points count from the clip's start: transport streams begin at 1.4 s or later.
    const int64_t start = in->start_time != AV_NOPTS_VALUE ? in->start_time : 0;
    const double start_s = double(start) / 1'000'000.0;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail("reading the clip", ffmpeg_error_text(AVERROR(ENOMEM)));
    int picture = -1;
    for (unsigned i = 0; i < in->nb_streams && picture < 0; ++i) {
        if (streams[i].copied && in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) picture = int(i);
    }
    // Reading from the very start takes a fresh input: a seek to the start of a
    // transport stream may land past its first pictures.
    auto from_the_start = [&]() -> common::Result<void> {
        input = TRY(open_clip(clip));
        in = input.get();
        return {};
    };
    // The part starts at this key picture (seconds from the clip's start); what lies before it is left out.
    std::optional<double> key_time;
    // MPEG streams: their stamps as a read from the start gives them, joined
    // recordings on the mended line, as previews show them.
    std::optional<MendedReading> reading;
    std::optional<KeyWatch> watch;  // the key picture the part starts at, as read from its start
    if (seek_target(in_point) >= 1 && picture >= 0 && stamps_may_break(in)) {
        // The key picture is found by the file's full read, and reading starts
        // where it meets that key picture with the stamps a read from the
        // start gives it, and the sound stored ahead of it.
        auto key = find_key_start(clip, input, picture, in_point + 0.001, start_s, true);
        if (!key) return common::fail("reading the clip", key.error());
        in = input.get();
        if (*key && (*key)->position >= 0) {
            reading.emplace(MendedReading::of(clip, input, (*key)->position));
        } else {
            TRY(from_the_start());
        }
        if (*key) {
            key_time = (*key)->time;
            watch.emplace(**key);
        } else {
            key_time = first_key_picture(in, picture, start_s, packet.get());
            TRY(from_the_start());
        }
    } else if (seek_target(in_point) >= 1 && picture < 0) {
        code = seek_to(in, in_point, start);
        if (code < 0) return common::fail("finding the in point", ffmpeg_error_text(code));
    } else if (seek_target(in_point) >= 1) {
        // Transport streams land on any picture, not on a key picture: look
        // further back until the first key picture comes at or before the in
        // point, or until the clip's start.
        double seek_s = in_point;
        for (double back = 1;; back *= 2) {
            if (seek_s <= 0) {
                TRY(from_the_start());
                key_time = first_key_picture(in, picture, start_s, packet.get());
                TRY(from_the_start());
                break;
            }
            code = seek_to(in, seek_s, start);
            if (code < 0) return common::fail("finding the in point", ffmpeg_error_text(code));
            key_time = first_key_picture(in, picture, start_s, packet.get());
            if (key_time && *key_time <= in_point + 0.001) {
                code = seek_to(in, seek_s, start);
                if (code < 0) return common::fail("finding the in point", ffmpeg_error_text(code));
                break;
            }
            seek_s = std::max(in_point - back, 0.0);
        }
    }
    // Read from the start, the stamps are mended as the full read mends them.
    if (stamps_may_break(in) && !reading) reading.emplace(MendedReading::of(clip, input, -1));

    // MPEG-2 decoders pass over the pictures of an open group that refer to
    // the group before, and MXF indexes a group by all its pictures' places.
    const bool leading_pictures_stay =
        picture >= 0 && in->streams[picture]->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO;
    // Where they stay: the earliest of them, and the sound before the key picture read until it is known.
    std::optional<double> leading_from;
    bool leading_settled = !leading_pictures_stay;
    std::vector<PacketPtr> early_sound;
    std::optional<double> offset = key_time;  // time of the first packet written
    bool key_seen = !key_time;
    int finished = 0;
    uint64_t written = 0;
    const bool moving = has_moving_picture(in);  // cover art alone is no picture of the part
    bool reaches_in = false;  // a picture (or, without pictures, sound) written plays at or after the in point
    int damaged = 0;
    // Seconds from the clip's start of a packet's presentation (its decoding time when it has none).
    auto time_of = [&](const AVPacket* p) {
        const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        return double(ts) * av_q2d(streams[size_t(p->stream_index)].time_base) - start_s;
    };
    auto write = [&](AVPacket* p) -> common::Result<void> {
        CopiedStream& entry = streams[size_t(p->stream_index)];
        const double tick = av_q2d(entry.time_base);
        // A part with pictures reaches the span with a picture: a sliver of the
        // next recording's sound in a gap is no part of it.
        reaches_in = reaches_in || ((!moving || entry.picture) &&
                                    time_of(p) + double(std::max<int64_t>(p->duration, 0)) * tick > in_point);
        if (!offset) offset = time_of(p);
        // The last picture of a cut-off recording may still lack one.
        if (p->pts == AV_NOPTS_VALUE) p->pts = p->dts;
        if (tick > 0) {
            const int64_t shift = round_half_away((*offset + start_s) / tick);
            if (p->pts != AV_NOPTS_VALUE) p->pts -= shift;
            if (p->dts != AV_NOPTS_VALUE) p->dts -= shift;
        }
        AVStream* target_stream = out->streams[entry.output_index];
        av_packet_rescale_ts(p, entry.time_base, target_stream->time_base);
        p->stream_index = entry.output_index;
        p->pos = -1;
        const int code = packets->write(p);  // takes the packet's data
        if (code < 0) return common::fail("writing the part", ffmpeg_error_text(code));
        ++written;
        return {};
    };
    // Sound goes on to the end of the part's last picture, which may lie past the out point.
    double sound_until = out_point;
    int pictures_open = 0;
    for (const CopiedStream& entry : streams) pictures_open += entry.picture ? 1 : 0;
    auto finish = [&](CopiedStream& entry) {
        entry.held.clear();
        if (!entry.finished) {
            entry.finished = true;
            ++finished;
        }
    };
    // Once every picture stream has ended, the sound held past the out point
    // is written as far as the pictures reach.
    auto release_sound = [&]() -> common::Result<void> {
        for (CopiedStream& entry : streams) {
            if (entry.picture || entry.held.empty()) continue;
            for (PacketPtr& held : entry.held) {
                if (time_of(held.get()) >= sound_until) break;
                TRY(write(held.get()));
            }
            finish(entry);
        }
        return {};
    };
    // A picture stream ends where every picture up to the out point is in, with
    // the pictures they refer to and those that show between them: the packets
    // held past the out point are settled once no later one can come before.
    auto settle = [&](CopiedStream& entry, bool at_end) -> common::Result<void> {
        size_t take = 0;
        double reach = out_point;  // every picture up to here is in the part
        double latest = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < entry.held.size(); ++i) {
            const double t = time_of(entry.held[i].get());
            latest = std::max(latest, t);
            if (t <= reach) {
                take = i + 1;
                reach = std::max(reach, latest);
            }
        }
        const AVPacket* newest = entry.held.back().get();
        const bool settled = at_end || entry.held.size() > most_held_pictures ||
                             (newest->dts != AV_NOPTS_VALUE &&
                              double(newest->dts) * av_q2d(entry.time_base) - start_s > reach);
        if (!settled) return {};
        const double tick = av_q2d(entry.time_base);
        for (size_t i = 0; i < take; ++i) {
            AVPacket* held = entry.held[i].get();
            sound_until = std::max(sound_until, time_of(held) + double(std::max<int64_t>(held->duration, 0)) * tick);
            TRY(write(held));
        }
        finish(entry);
        if (--pictures_open == 0) TRY(release_sound());
        return {};
    };
    auto hold = [&](CopiedStream& entry, AVPacket* p) -> common::Result<void> {
        PacketPtr held(av_packet_alloc());
        if (!held) return common::fail("reading the clip", ffmpeg_error_text(AVERROR(ENOMEM)));
        av_packet_move_ref(held.get(), p);
        entry.held.push_back(std::move(held));
        return {};
    };
    for (;;) {
        code = av_read_frame(in, packet.get());
        if (code == AVERROR_EOF) {
            if (auto cause = input_cut_short(input)) return common::fail("reading the clip", *cause);
            break;
        }
        // The demuxer resynchronises on damaged data; the part goes on behind it.
        if (code == AVERROR_INVALIDDATA && ++damaged <= most_damaged_in_a_row) continue;
        if (code < 0) return common::fail("reading the clip", ffmpeg_error_text(code));
        damaged = 0;
        AVPacket* p = packet.get();
        const int index = p->stream_index;
        if (index < 0 || size_t(index) >= streams.size() || !streams[size_t(index)].copied ||
            (p->pts == AV_NOPTS_VALUE && p->dts == AV_NOPTS_VALUE)) {
            av_packet_unref(p);
            continue;
        }
        // The key picture is known by its stamps as read, before they are mended.
        bool key = false;
        if (!key_seen && index == picture) {
            if (watch && !watch->passed()) {
                key = watch->met(p);
            } else {
                key = (p->flags & AV_PKT_FLAG_KEY) != 0;
            }
        }
        if (reading) reading->mend(p);
        CopiedStream& entry = streams[size_t(index)];
        const double t = time_of(p);
        if (!key_seen) {
            // Without the key picture known by its stamps as read (a reading
            // from the start), the first one shown at its time.
            if (key && !(watch && !watch->passed())) key = t >= *key_time - 0.0005;
            if (!key && (index == picture || t < *key_time - 0.0005)) {
                av_packet_unref(p);
                continue;
            }
            key_seen = key;
        } else if (key_time && t < *key_time - 0.0005) {
            // Pictures shown before the first key picture though decoded after
            // it refer to the group of pictures before the part; sound from
            // before it (stored late, or the end of the recording before a
            // join) would start the part early. Where those pictures stay,
            // their sound stays with them, from the earliest of them on: they
            // come right after the key picture, before the next picture shown
            // after it, and the sound read until then waits.
            const bool drop = !leading_pictures_stay ||
                              (!entry.picture && leading_settled && t < leading_from.value_or(*key_time) - 0.0005);
            if (drop) {
                av_packet_unref(p);
                continue;
            }
            if (entry.picture) {
                leading_from = std::min(leading_from.value_or(t), t);
            } else if (!leading_settled) {
                PacketPtr held(av_packet_alloc());
                if (!held) return common::fail("reading the clip", ffmpeg_error_text(AVERROR(ENOMEM)));
                av_packet_move_ref(held.get(), p);
                early_sound.push_back(std::move(held));
                continue;
            }
        } else if (!leading_settled && entry.picture && key_time) {
            leading_settled = true;
            for (PacketPtr& held : early_sound)
                if (time_of(held.get()) >= leading_from.value_or(*key_time) - 0.0005) TRY(write(held.get()));
            early_sound.clear();
        }
        const bool within = t <= out_point || (!entry.picture && t < sound_until);
        if (entry.finished) {
            // A sound packet reordered back into the part still belongs in.
            if (!entry.picture && within) TRY(write(p));
        } else if (entry.picture && (!entry.held.empty() || !within)) {
            TRY(hold(entry, p));
            TRY(settle(entry, false));
        } else if (within) {
            TRY(write(p));
        } else if (!entry.picture && pictures_open > 0) {
            TRY(hold(entry, p));  // until the pictures tell where the part ends
        } else {
            finish(entry);
        }
        av_packet_unref(p);
        if (finished == copied) break;
    }
    for (PacketPtr& held : early_sound)
        if (time_of(held.get()) >= leading_from.value_or(key_time.value_or(0)) - 0.0005) TRY(write(held.get()));
    for (CopiedStream& entry : streams) {
        if (entry.picture && !entry.held.empty()) TRY(settle(entry, true));
    }
    if (pictures_open > 0) {
        pictures_open = 0;
        TRY(release_sound());
    }
    // A span inside a gap between recordings would get only the group before it.
    if (written == 0 || !reaches_in) return common::fail("Nothing of this clip falls between the in and out points.");
    code = av_write_trailer(out);
    if (code < 0) return common::fail("finishing the part", ffmpeg_error_text(code));
    return {};
}

// Why a part cannot be written under destination's ending, if it cannot: no
// muxer takes the ending, or only one that writes files of its own.
std::optional<std::string> unwritable_ending(const fs::path& destination) {
    const std::string ending = common::lossy_utf8(destination.extension().native());
    const AVOutputFormat* kind = ending.find('\0') == std::string::npos
                                     ? av_guess_format(nullptr, ("part" + ending).c_str(), nullptr)
                                     : nullptr;
    if (kind && !(kind->flags & AVFMT_NOFILE)) return std::nullopt;
    return fmt::format("{} (parts are saved as {})",
                       ending.empty() ? "a name without an ending gives no kind of file"
                                      : ending + " files cannot be written",
                       part_endings);
}

// The intermediate's folder is named when it ran out of room: the part is
// bound for another place, and nothing else tells where the room ran out.
std::string naming_a_full_folder(std::string text, const fs::path& folder) {
    for (int code : {ENOSPC, EDQUOT}) {
        if (text.find(ffmpeg_error_text(AVERROR(code))) == std::string::npos) continue;
        return fmt::format("{} (in the temporary folder {})", text, common::lossy_utf8(folder.native()));
    }
    return text;
}

}  // namespace

common::Result<void> copy_part(const std::string& clip, const std::string& destination, double in_point,
                               double out_point) {
    if (auto off = engine_off_error()) return common::fail(*off);
    if (!(out_point > in_point)) return common::fail("The out point has to come after the in point.");
    // Written beside the destination under a name of its own, and moved over it
    // only when whole: a failed part leaves the destination as it was.
    const fs::path chosen(destination);
    if (auto refused = unwritable_ending(chosen)) return common::fail("making the part", *refused);
    auto file = JobFile::create_beside(chosen);
    if (!file) return common::fail("making the part", file.error());
    TRY(copy_part_into(clip, TRY(open_clip(clip)), *file, in_point, out_point));
    auto published = file->publish(chosen, JobFile::Publish::replace);
    if (!published) return common::fail("making the part", published.error());
    return {};
}

common::Result<void> cut_job(const CutRequest& request) {
    if (!request.compress) return copy_part(request.clip, request.destination, request.in_point, request.out_point);
    if (auto off = engine_off_error()) return common::fail(*off);
    if (!(request.out_point > request.in_point)) return common::fail("The out point has to come after the in point.");
    // The intermediate file: in the temporary folder, under a name of this job's own.
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    // Its container holds every stream of the clip, as the part's own may not.
    MediaInput clip = TRY(open_clip(request.clip));
    const std::string ending = TRY(intermediate_ending(clip.get()));
    auto intermediate = JobFile::create_unique(folder, fmt::format("{}{}", intermediate_stem, getpid()), ending);
    if (!intermediate) return common::fail("making the part", intermediate.error());
    auto copied =
        copy_part_into(request.clip, std::move(clip), *intermediate, request.in_point, request.out_point, true);
    if (copied) {
        if (auto flushed = intermediate->flush(); !flushed) copied = common::fail("making the part", flushed.error());
    }
    if (!copied) return common::fail(naming_a_full_folder(std::move(copied).error(), folder));
    const std::atomic<bool> never(false);
    auto made = make_preview_file(intermediate->path().string(), request.destination, part_reencode_spec(),
                                  [](double) {}, never);
    if (!made) return std::unexpected(std::move(made).error());
    return {};
}

}  // namespace engine
