// A full read of a clip that has no index: every key frame with the byte
// position a segment reads from, the joins of recordings joined end to end
// (mended as the engine's other readers mend them, from the file's start)
// and where the clip really ends, past a tail of zeros.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <vector>

#include "common/read_file.h"
#include "common/text.h"
#include "engine/remux_internal.h"
#include "engine/timestamps.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace engine {
namespace {

// Sound read before a segment's first key frame: the decoded sound's
// pre-roll and the sound a muxer put after the pictures it goes with.
constexpr double sound_lead_s = 0.5;
constexpr double sound_kept_s = 3.0;
// Without pictures, a place to start reading about every second.
constexpr double sound_mark_every_s = 1.0;
constexpr int stop_every = 256;

// Where zeros begin that run to the end of the file; size when it ends
// otherwise. Holes of a sparse file are passed over without reading them.
int64_t zero_tail_start(int fd, int64_t size) {
    int64_t end = size;
    int64_t data_end = -1;
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;  // no data past at (ENXIO), or holes unknown here
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) break;
        data_end = hole;
        at = hole;
    }
    if (data_end >= 0 && data_end < end) end = data_end;
    std::vector<uint8_t> block(size_t(1) << 20);
    while (end > 0) {
        const size_t n = size_t(std::min<int64_t>(end, int64_t(block.size())));
        ssize_t got = ::pread(fd, block.data(), n, off_t(end - int64_t(n)));
        if (got < 0 && errno == EINTR) continue;
        if (got != ssize_t(n)) return size;  // unreadable: no tail is claimed
        for (size_t k = n; k > 0; --k)
            if (block[k - 1] != 0) return end - int64_t(n) + int64_t(k);
        end -= int64_t(n);
    }
    return 0;
}

struct PendingMark {
    double raw_cut = 0;  // before the joins' final shifts
    size_t join = 0;
    int64_t from = -1;
};

struct LastPacket {
    double raw_start = 0;
    double raw_end = 0;
    size_t join = 0;
    int64_t dts = 0;
    bool seen = false;
};

}  // namespace

ScanPlan scan_plan(const Remuxer& r) {
    ScanPlan plan;
    plan.path = r.path;
    plan.picture_stream = r.has_picture ? r.picture_stream : -1;
    for (const auto& [stream, track] : sound_sources(r)) plan.sound_streams.push_back(stream);
    plan.own_dts = r.own_dts;
    plan.reorder = r.reorder;
    plan.frame_duration_s = r.frame_duration_s;
    plan.max_packets = int64_t(r.settings.max_segments) * 2000;
    return plan;
}

common::Result<ClipIndex> scan_clip(const ScanPlan& plan, const std::function<bool()>& stop) {
    auto opened = open_media_input(plan.path);
    if (!opened) return common::fail(common::lossy_utf8(plan.path), opened.error());
    MediaInput input = std::move(*opened);
    ClipIndex index;
    {
        common::OwnedFd file(::open(plan.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (file.get() >= 0 && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode)) {
            const int64_t data_end = zero_tail_start(file.get(), int64_t(status.st_size));
            if (data_end < int64_t(status.st_size)) index.data_end = input.data_end = data_end;
        }
    }
    const AVFormatContext* ctx = input.get();
    const size_t streams = ctx->nb_streams;
    auto seconds = [&](int stream, int64_t ticks) {
        const AVRational tb = ctx->streams[stream]->time_base;
        return double(ticks) * tb_value(tb.num, tb.den);
    };
    auto carried = [&](int stream) {
        return std::find(plan.sound_streams.begin(), plan.sound_streams.end(), stream) != plan.sound_streams.end();
    };

    TimestampMender mender(ctx);
    std::vector<PendingMark> marks;
    std::vector<std::vector<int64_t>> taken;  // per join past the first: per stream, where it took it
    std::vector<size_t> joined(streams, 0);
    std::map<int, std::deque<std::pair<double, int64_t>>> recent;  // sound stream -> recent (time, position)
    std::map<int, LastPacket> last;
    double last_sound_mark = -std::numeric_limits<double>::infinity();
    const int first_sound = plan.sound_streams.empty() ? -1 : plan.sound_streams.front();

    // The earliest position of the sound that plays from t on, as far as it was read.
    auto sound_from = [&](double t, int64_t from) {
        for (const auto& [stream, packets] : recent)
            for (const auto& [time, pos] : packets)
                if (time >= t - sound_lead_s && pos >= 0) {
                    from = from < 0 ? pos : std::min(from, pos);
                    break;
                }
        return from;
    };

    // The packets' stamps are all it needs: their bytes are never copied.
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail("reading the file", ffmpeg_error_text(AVERROR(ENOMEM)));
    for (int64_t count = 0;; ++count) {
        if (count % stop_every == 0 && stop()) return common::fail("stopped");
        if (count > plan.max_packets) return common::fail("this clip is too long to play");
        av_packet_unref(packet.get());
        if (!TRY(next_packet(input, packet.get()))) break;
        const int stream = packet->stream_index;
        const bool picture = stream == plan.picture_stream;
        if (!picture && !carried(stream)) continue;
        OwnedPacket p;  // the stamps alone, as read_packet gives them
        p.stream_index = stream;
        p.pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        p.dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        p.duration = packet->duration;
        p.pos = packet->pos;
        p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const int64_t raw_pts = p.pts;
        const int64_t raw_dts = p.dts;
        mender.mend(p);
        const size_t join = mender.join_of(stream);
        while (joined[size_t(stream)] < join) {
            const size_t j = ++joined[size_t(stream)];
            if (taken.size() < j) taken.resize(j, std::vector<int64_t>(streams, std::numeric_limits<int64_t>::max()));
            taken[j - 1][size_t(stream)] = p.pos;
        }
        const double t = seconds(stream, p.pts);

        // Where the stream's last packet ends: a packet without a duration
        // lasts as long as the step before it, as in the segments.
        LastPacket& end = last[stream];
        int64_t ticks = p.duration > 0 ? p.duration : end.seen ? raw_dts - end.dts : 0;
        double length = seconds(stream, ticks);
        if (!(length > 0)) length = picture ? plan.frame_duration_s : 0;
        end = {seconds(stream, raw_pts), seconds(stream, raw_pts) + length, join, raw_dts, true};

        if (picture) {
            if (p.key) {
                const double raw_cut = seconds(stream, plan.own_dts ? raw_dts : raw_pts - plan.reorder);
                marks.push_back({raw_cut, join, sound_from(t, p.pos)});
            }
            continue;
        }
        auto& packets = recent[stream];
        packets.emplace_back(t, p.pos);
        while (!packets.empty() && packets.front().first < t - sound_kept_s) packets.pop_front();
        if (plan.picture_stream < 0 && stream == first_sound && t >= last_sound_mark + sound_mark_every_s) {
            last_sound_mark = t;
            marks.push_back({seconds(stream, raw_pts), join, sound_from(t, p.pos)});
        }
    }

    // The shifts are final only now: a later stream may have moved the last one.
    const std::vector<int64_t>& shifts = mender.shifts_us();
    auto shift_s = [&](size_t join) { return join < shifts.size() ? double(shifts[join]) / 1e6 : 0.0; };
    for (const PendingMark& mark : marks) {
        const double cut = mark.raw_cut + shift_s(mark.join);
        // Decode times rise in reading order; one that does not is no place to start.
        if (!index.marks.empty() && !(cut > index.marks.back().cut)) continue;
        index.marks.push_back({cut, mark.from});
    }
    for (size_t j = 0; j < taken.size(); ++j)
        index.joins.push_back({j + 1 < shifts.size() ? shifts[j + 1] : 0, std::move(taken[j])});
    index.end_s = -std::numeric_limits<double>::infinity();
    for (const auto& [stream, packet] : last) {
        if (!packet.seen) continue;
        const double end = packet.raw_end + shift_s(packet.join);
        index.end_s = std::max(index.end_s, end);
        if (stream != plan.picture_stream)
            index.sound_ends.push_back({stream, packet.raw_start + shift_s(packet.join), end});
    }
    if (!std::isfinite(index.end_s)) return common::fail("nothing could be read");
    return index;
}

}  // namespace engine
