#include "engine/mended_seek.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "engine/ffmpeg_owners.h"
#include "engine/media_io.h"
#include "engine/stream_scan.h"

namespace engine {
namespace {

// Earlier key pictures whose groups a reading may start in before it starts
// from the file's start.
constexpr size_t most_earlier_keys = 3;
// A reading checked for where it meets a key picture gives up past this.
constexpr int64_t most_checked_bytes = int64_t(64) << 20;
// The full read is waited for in steps, not packet by packet: a short
// reading (a cut, a still) waits for little more than it reads, a long one
// (a preview) for up to this much at a time.
constexpr int64_t least_wait_ahead = int64_t(256) << 10;
constexpr int64_t most_wait_ahead = int64_t(64) << 20;

int64_t raw_decoding(const AVPacket* p) { return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts; }

// The key picture from a read of the input itself, from its start with a
// fresh mender: where the full read cannot tell. Reading then starts there.
common::Result<std::optional<KeyStart>> read_key_start(const std::string& path, MediaInput& input, int picture,
                                                       double latest, double start_s) {
    auto fresh = open_media_input(path);
    if (!fresh) return common::fail(fresh.error());
    fresh->get()->flags |= input.get()->flags & AVFMT_FLAG_GENPTS;
    input = std::move(*fresh);
    AVFormatContext* in = input.get();
    const double tick = av_q2d(in->streams[picture]->time_base);
    TimestampMender mender(in);
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    std::optional<KeyStart> chosen;
    for (;;) {
        if (!TRY(read_av_packet(input, packet.get()))) break;
        AVPacket* p = packet.get();
        const int64_t raw = raw_decoding(p);
        const bool own_pts = p->pts != AV_NOPTS_VALUE;
        const int64_t raw_pts = p->pts;
        mender.mend(p);
        if (p->stream_index != picture) {
            av_packet_unref(p);
            continue;
        }
        // A key picture decoded after `latest` is shown after it too.
        if (double(raw_decoding(p)) * tick - start_s > latest) break;
        const double shown = double(own_pts ? p->pts : raw_decoding(p)) * tick - start_s;
        if ((p->flags & AV_PKT_FLAG_KEY) && shown <= latest)
            chosen = KeyStart{shown, -1, raw, raw_pts, own_pts, p->pos, -1, -1};
        av_packet_unref(p);
    }
    return chosen;
}

// The chosen key picture of a full read, and where readings may start to meet it.
struct RecordedStart {
    KeyStart key;
    std::vector<int64_t> from;  // in the order to try; the file's start comes last
};

// The same from the full read's record; none when the record cannot tell it
// as that read would: the full read failed or passed over zeros before `latest`.
std::optional<std::optional<RecordedStart>> recorded_start(const ScanRecord& record, const AVFormatContext* in,
                                                           int picture, double latest, double start_s, bool sound) {
    const double tick = av_q2d(in->streams[picture]->time_base);
    auto past = [&](int64_t decoded) { return decoded != no_stamp && double(decoded) * tick - start_s > latest; };
    const ScannedStream* stream = size_t(picture) < record.streams.size() ? &record.streams[size_t(picture)] : nullptr;
    const bool passed = stream && past(stream->decoded_clean);
    const bool whole = record.state == ScanRecord::State::ended && !record.passed_zeros;
    if (!passed && !whole) return std::nullopt;
    if (!stream) return std::optional<RecordedStart>();
    // The shifts as they stand: the last may have moved since a key took it.
    auto shift = [&](uint32_t join) {
        return join < record.shifts_us.size()
                   ? av_rescale_q(record.shifts_us[join], AV_TIME_BASE_Q, in->streams[picture]->time_base)
                   : 0;
    };
    std::optional<size_t> chosen;
    for (size_t k = 0; k < stream->keys.size(); ++k) {
        const ScannedKey& key = stream->keys[k];
        if (past(key.decoded_before) || past(key.dts + shift(key.join))) break;
        if (double(key.pts + shift(key.join)) * tick - start_s <= latest) chosen = k;
    }
    if (!chosen) return std::optional<RecordedStart>();
    const ScannedKey& key = stream->keys[*chosen];
    RecordedStart found;
    found.key = KeyStart{double(key.pts + shift(key.join)) * tick - start_s, -1, key.dts, key.pts, key.own_pts,
                         key.pos, key.packet_pos, key.after};
    // The sound stored ahead of the key picture that plays from it on.
    int64_t sound_from = std::numeric_limits<int64_t>::max();
    if (sound) {
        for (uint32_t k = key.sound_at; k < key.sound_at + key.sound_count && k < record.sound_from.size(); ++k)
            sound_from = std::min(sound_from, record.sound_from[k].pos);
    }
    auto add = [&](int64_t pos) {
        if (pos < 0) return;
        pos = std::min(pos, sound_from);
        if (std::find(found.from.begin(), found.from.end(), pos) == found.from.end()) found.from.push_back(pos);
    };
    // A transport stream's picture packet begins at its own position; in a
    // program stream, the packet that holds its start also holds the end of
    // the one before, which a reading from there takes for a picture of its
    // own, with the stamps of the one after.
    if (key.pos >= 0 && std::string_view(in->iformat->name) == "mpegts") add(key.pos);
    for (size_t back = 1; back <= most_earlier_keys && back <= *chosen; ++back) add(stream->keys[*chosen - back].packet_pos);
    return std::optional<RecordedStart>(std::move(found));
}

// Whether a reading of the input from `from` meets the key picture with the
// stamps a read from the start gives it.
common::Result<bool> meets_the_key(MediaInput& input, int picture, int64_t from, const KeyStart& key) {
    AVFormatContext* in = input.get();
    if (seek_to_position(in, from) < 0) return false;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    KeyWatch watch(key);
    const int64_t read_before = in->pb ? in->pb->bytes_read : 0;
    for (;;) {
        if (!TRY(read_av_packet(input, packet.get()))) return false;
        AVPacket* p = packet.get();
        const bool ours = p->stream_index == picture;
        const bool met = ours && watch.met(p);
        av_packet_unref(p);
        if (met) return true;
        if (watch.passed() || (in->pb && in->pb->bytes_read - read_before > most_checked_bytes)) return false;
    }
}

}  // namespace

bool KeyWatch::met(const AVPacket* p) {
    if (m_start.before < 0 || (p->pos >= 0 && p->pos >= m_start.before)) m_before_seen = true;
    // Both stamps as a read from the start gives them: right after a seek
    // the demuxer may leave out a decoding stamp it fills in from there.
    const bool key = (p->flags & AV_PKT_FLAG_KEY) && m_before_seen &&
                     (m_start.pos < 0 || p->pos == m_start.pos) && raw_decoding(p) == m_start.dts &&
                     (!m_start.own_pts || p->pts == m_start.pts);
    if (!key && m_start.after >= 0 && p->pos > m_start.after) m_passed = true;
    return key;
}

bool stamps_may_break(const AVFormatContext* input) {
    return input->iformat && (input->iformat->flags & AVFMT_TS_DISCONT);
}

common::Result<std::optional<KeyStart>> find_key_start(const std::string& path, MediaInput& input, int picture,
                                                       double latest, double start_s, bool sound) {
    const AVFormatContext* in = input.get();
    std::optional<std::optional<RecordedStart>> found;
    if (auto scan = stream_scan_of(path, input.bytes)) {
        const double tick = av_q2d(in->streams[picture]->time_base);
        // Past the point, and the last key picture decoded by then knows when it is shown.
        auto passed = [&](const ScanRecord& record) {
            if (size_t(picture) >= record.streams.size()) return false;
            const ScannedStream& s = record.streams[size_t(picture)];
            auto past = [&](int64_t decoded) { return double(decoded) * tick - start_s > latest; };
            return s.decoded_clean != no_stamp && past(s.decoded_clean) &&
                   (s.keys.empty() || s.keys.back().shown || past(s.keys.back().dts + s.keys.back().shift));
        };
        (*scan)->wait(passed, [&](const ScanRecord& record) {
            found = recorded_start(record, in, picture, latest, start_s, sound);
        });
    }
    if (!found) return read_key_start(path, input, picture, latest, start_s);
    if (!*found) return std::optional<KeyStart>();
    RecordedStart& start = **found;
    for (int64_t from : start.from) {
        if (!TRY(meets_the_key(input, picture, from, start.key))) continue;
        const int code = seek_to_position(input.get(), from);
        if (code < 0) return common::fail(ffmpeg_error_text(code));
        start.key.position = from;
        return std::optional<KeyStart>(start.key);
    }
    return std::optional<KeyStart>(start.key);  // from the file's start
}

struct MendedReading::State {
    std::shared_ptr<StreamScan> scan;     // none: the reading mends its own stamps from the start
    std::optional<TimestampMender> own;
    std::unique_ptr<std::vector<ClipJoin>> joins = std::make_unique<std::vector<ClipJoin>>();
    std::optional<JoinShifts> shifts;     // over *joins
    size_t settled = 0;    // joins every stream had met when they were copied; later ones may still change
    int64_t known_to = -1; // the full read has passed this byte position
    int64_t from = 0;      // where the reading began
    bool read_all = false; // the full read has ended

    void refresh(const ScanRecord& record);
    void wait_for(int64_t pos);
};

// Joins that every stream has met, and their shifts, no longer change, but
// for the last one's shift, which a stream meeting it later may still move.
void MendedReading::State::refresh(const ScanRecord& record) {
    known_to = record.read_to;
    read_all = record.state != ScanRecord::State::reading;
    std::vector<ClipJoin>& list = *joins;
    const size_t from = std::min(settled, list.size());
    list.resize(record.taken_at.size());
    for (size_t j = from; j < list.size(); ++j) {
        list[j].shift_us = j + 1 < record.shifts_us.size() ? record.shifts_us[j + 1] : 0;
        list[j].taken_at = record.taken_at[j];
        const bool met = std::none_of(list[j].taken_at.begin(), list[j].taken_at.end(),
                                      [](int64_t at) { return at == std::numeric_limits<int64_t>::max(); });
        if (settled == j && met && j + 1 < list.size()) settled = j + 1;
    }
}

MendedReading::MendedReading(std::unique_ptr<State> state) : m(std::move(state)) {}
MendedReading::MendedReading(MendedReading&&) noexcept = default;
MendedReading& MendedReading::operator=(MendedReading&&) noexcept = default;
MendedReading::~MendedReading() = default;

MendedReading MendedReading::of(const std::string& path, const MediaInput& input, int64_t from) {
    auto state = std::make_unique<State>();
    common::Result<std::shared_ptr<StreamScan>> scan = common::fail("no breaks");
    if (stamps_may_break(input.get())) scan = stream_scan_of(path, input.bytes);
    if (scan) {
        // What the full read has found so far; later joins are waited for as the reading meets them.
        (*scan)->wait([](const ScanRecord&) { return true; }, [&](const ScanRecord& record) { state->refresh(record); });
        state->scan = std::move(*scan);
        state->from = std::max<int64_t>(from, 0);
        state->shifts.emplace(input.get(), *state->joins, state->from);
    } else {
        // Other formats pass unchanged; a file the full read cannot take (it
        // changed) is read from the start with the full read's own rule.
        state->own.emplace(input.get());
    }
    return MendedReading(std::move(state));
}

// The full read is waited for until it has passed the packet, then the
// packet takes the shift of the recording it lies in.
void MendedReading::State::wait_for(int64_t pos) {
    if (read_all || pos <= known_to) return;
    const int64_t wanted = pos + std::clamp((pos - from) / 2, least_wait_ahead, most_wait_ahead);
    scan->wait([&](const ScanRecord& record) { return record.read_to >= wanted; },
               [&](const ScanRecord& record) { refresh(record); });
}

void MendedReading::mend(OwnedPacket& p) {
    State& s = *m;
    if (s.own) {
        s.own->mend(p);
        return;
    }
    s.wait_for(p.pos);
    s.shifts->mend(p);
}

void MendedReading::mend(AVPacket* p) {
    State& s = *m;
    if (s.own) {
        s.own->mend(p);
        return;
    }
    s.wait_for(p->pos);
    s.shifts->mend(p);
}

std::optional<double> mended_end(const std::string& path, const MediaInput& input, double bound, double start_s,
                                 std::optional<double> unbroken) {
    if (!stamps_may_break(input.get())) return std::nullopt;
    auto scan = stream_scan_of(path, input.bytes);
    if (!scan) return std::nullopt;
    auto seconds = [](const ScannedStream& s, int64_t ticks) {
        return s.tb_den > 0 ? double(ticks) * s.tb_num / s.tb_den : 0.0;
    };
    // Waits go on until what they wait for holds: it must stay true once it does.
    auto past = [&](double point) {
        return [&, point](const ScanRecord& record) {
            return std::any_of(record.streams.begin(), record.streams.end(), [&](const ScannedStream& s) {
                return (s.picture || s.sound) && s.decoded_clean != no_stamp &&
                       seconds(s, s.decoded_clean) - start_s > point;
            });
        };
    };
    if (unbroken) {
        bool runs_on = false;
        (*scan)->wait(past(*unbroken), [&](const ScanRecord& record) {
            runs_on = record.state != ScanRecord::State::failed && record.shifts_us.size() == 1 &&
                      past(*unbroken)(record);
        });
        if (runs_on) return std::nullopt;
    }
    std::optional<double> end;
    (*scan)->wait(past(bound), [&](const ScanRecord& record) {
        if (past(bound)(record)) {
            end = std::numeric_limits<double>::infinity();
            return;
        }
        if (record.state != ScanRecord::State::ended) return;
        // The last picture shown, and the last sound, as a read from the start mends them.
        for (const ScannedStream& s : record.streams) {
            if (s.shown_max == no_stamp || !(s.picture || s.sound)) continue;
            const double ends = seconds(s, s.shown_max + std::max<int64_t>(s.last_ticks, 0)) - start_s;
            end = end ? std::max(*end, ends) : ends;
        }
    });
    return end;
}

int seek_to_position(AVFormatContext* input, int64_t position) {
    return av_seek_frame(input, -1, position, AVSEEK_FLAG_BYTE);
}

}  // namespace engine
