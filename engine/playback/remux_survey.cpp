// The sparse read of a stream whose stamps may break (a transport stream,
// which has no index): where its recordings join, where it really ends and
// its last key frame, without reading it whole. Cameras write one
// continuous recording, whose stamps rise with the bytes; where recordings
// were joined end to end the stamps step back, or jump.
//
// The file's stamps are read at places spaced by bytes and then by time (a
// PES header found by a small read; in other streams, the next packet of
// the place stream after a seek by bytes). Between two places whose stamps
// step back, or whose distance in time differs from what the bytes between
// them take at the rate nearby, the search reads the middle, down to a few
// seconds; those few seconds and the end of the file are then read with the
// engine's timestamp mender, from the known joins on, as the full read would
// meet them. The stamps at the middle tell a join from a change of bitrate:
// a join's time stays whole in the half that holds it, where a change of
// bitrate spreads over both halves; where the bitrate swings widely, a half
// that holds a change runs at a rate between those on either side of it,
// and a join's beyond them. Joins that change the time line by less than
// that can tell (a few seconds, or a share of the time between two places)
// pass unseen; the windows still divide the file by bytes, so every picture
// plays. Where the search would read too much, finds recordings shorter
// than the places lie apart (recordings joined by the dozen), joins that
// others like them could hide between places, or stamps it cannot place,
// the full read answers; where it would read most of the file anyway, it
// reads all of it from its start, as the full read does.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "engine/playback/remux_internal.h"
#include "engine/fd_io.h"
#include "engine/timestamps.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace engine {
namespace {

// Spaced places: one for so many bytes, within bounds, each moved within its
// share of the file by up to a quarter of it, by multiples of the golden
// ratio, which repeat nowhere (copies of one recording joined would
// otherwise show every place the same stamps). Each costs a read of about
// two pictures.
constexpr int64_t bytes_per_place = int64_t(64) << 20;
constexpr int64_t least_places = 8;
constexpr int64_t most_places = 16;
constexpr double place_spread = 0.5;
constexpr double golden_ratio = 0.6180339887498949;
// A probe gives up past this without a packet of the place stream.
constexpr int64_t probe_most_bytes = int64_t(16) << 20;
// The end is read over a group of pictures and this much more (further
// back while that shows no key picture), from a little before: a join there
// shows between the last two places.
constexpr double tail_extra_s = 0.5;
constexpr double tail_lead_s = 0.25;
constexpr int64_t least_tail_bytes = int64_t(1) << 20;
// Two places disagree when their stamps step back by more than this, or
// when their distance in time misses what the bytes take at the rate nearby
// by more than a share and these seconds (a rate needs a span this long).
// The share is twice how far the spans' own rates stray from the rates
// nearby, within bounds: a steady camera's joins show where a variable
// bitrate's could not.
constexpr double step_back_s = 0.1;
constexpr double least_rate_share = 0.05;
constexpr double most_rate_share = 0.25;
constexpr double rate_slack_s = 2.0;
constexpr double rate_span_s = 0.5;
constexpr int rate_neighbours = 3;  // on each side
// A half of a span held against the rate goes on being searched while it
// keeps this share of its span's excess time.
constexpr double join_share = 0.75;
// Where rates stray that widely, a span is held against the spans on either
// side instead: one whose bitrate changes within it runs at a rate between
// theirs, where a join's time, lost or gained, takes its rate beyond both by
// more than this share. Places are spaced by time as well as by bytes:
// spans of more stamps than this are halved first (as far as so many probes
// go), so that a join of a few seconds shows against them, and a bitrate
// that swings faster than the places lie apart shows.
constexpr double context_share = 0.25;
constexpr double burst_s = 0.25;
constexpr double brief_s = 0.1;
constexpr double refine_span_s = 8.0;
constexpr int most_refining_probes = 96;
// A recording that starts its stamps again steps back by its length; a join
// found that steps back by more than this, and by less than the rate can
// tell between two places, says that others like it may lie unseen there.
constexpr double restart_s = 0.5;
// The mender's reads tell the byte rate over this much of the place stream.
constexpr double read_rate_s = 1.0;
// The search ends where this many seconds of bytes lie between two places;
// the mender reads them from this long before to this long after, so that
// every stream has settled before a join and met it after.
constexpr double region_s = 1.0;
constexpr double lead_s = 1.0;
constexpr int64_t least_region_bytes = int64_t(512) << 10;
constexpr int64_t least_lead_bytes = int64_t(256) << 10;
// Past this (or an eighth of the file), the full read is the shorter way.
constexpr int64_t least_budget = int64_t(48) << 20;

struct Sample {
    int64_t pos = 0;  // the place stream's packet
    double raw = 0;   // its decode time as read, seconds
};

// Two neighbouring samples and the byte rate about them (0: unknown).
struct Span {
    Sample a;
    Sample b;
    double rate = 0;
    double share = most_rate_share;
    // Where the file's rates stray widely: the rates of the spans on either
    // side (0: unknown).
    double left = 0;
    double right = 0;
    bool stray = false;  // the file's rates stray widely
    double elapsed() const { return b.raw - a.raw; }
    // Its own byte rate; none where its stamps hardly move or step back.
    std::optional<double> own_rate() const {
        if (!(elapsed() > rate_span_s)) return std::nullopt;
        return double(b.pos - a.pos) / elapsed();
    }
    // The same as what lies beside another span: over a few pictures too.
    double beside_rate() const { return elapsed() > brief_s ? double(b.pos - a.pos) / elapsed() : 0.0; }
    double expected() const { return double(b.pos - a.pos) / rate; }
    // How much longer the stamps run than the bytes take at the rate.
    double excess() const { return elapsed() - expected(); }
    bool steps_back() const { return elapsed() < -step_back_s; }
};

// The byte rate about a span as the search and the reads of what it finds
// take it: where rates stray widely, the most of its own and those on
// either side (a low rate's bytes are read, a high rate's halved); else
// the rate nearby.
double local_rate(const Span& s) {
    if (!s.stray) return s.rate;
    const double own = s.own_rate().value_or(0);
    const double most = std::max({own, s.left, s.right});
    return most > 0 ? most : s.rate;
}

bool disagree(const Span& s) {
    if (s.steps_back() || !(s.rate > 0)) return true;
    return std::abs(s.excess()) > s.share * s.expected() + rate_slack_s;
}

bool rates_stray(const Span& s) { return s.stray; }

// The least and most of the rates on either side of a span; none known: none.
std::optional<std::pair<double, double>> context_of(const Span& s) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = 0;
    for (double side : {s.left, s.right}) {
        if (!(side > 0)) continue;
        lo = std::min(lo, side);
        hi = std::max(hi, side);
    }
    if (!(hi > 0)) return std::nullopt;
    return std::pair(lo, hi);
}

// Where rates stray widely: whether the span's stamps run shorter or longer
// than its bytes take at any rate between those on either side, as a join's
// do (by more than a share, and a little for spans too short to tell a rate).
bool beyond_context(const Span& s) {
    if (s.steps_back()) return true;
    const auto context = context_of(s);
    if (!context) return disagree(s);
    const double bytes = double(s.b.pos - s.a.pos);
    const double shortest = bytes / context->second / (1 + context_share) - rate_span_s;
    const double longest = bytes / context->first * (1 + context_share) + rate_span_s;
    return s.elapsed() < shortest || s.elapsed() > longest;
}

// Where rates stray widely: a span between spans of different rates, as
// where the bitrate changes, but also where a join lies close to such a
// change; its halves tell.
bool changes_rate(const Span& s) {
    const auto context = context_of(s);
    return context && context->second > context->first * (1 + context_share);
}

// A span whose disagreement the search follows, and the excess time of the
// span it was halved from (none where stamps stepped back or no rate is known).
struct Lead {
    Span span;
    std::optional<double> excess;
};

Lead lead_of(const Span& s) {
    if (s.steps_back() || !(s.rate > 0)) return {s, std::nullopt};
    return {s, s.excess()};
}

// Where the k-th of count spaced places lies in the data's first `end` bytes.
int64_t spaced_place(int64_t end, int64_t count, int64_t k) {
    const double moved = k == 0 ? 0.0 : (std::fmod(double(k) * golden_ratio, 1.0) - 0.5) * place_spread;
    return int64_t(double(end) / double(count) * (double(k) + moved));
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// A stream's last packet in the read of the end: stamps as read, the join it took.
struct LastPacket {
    bool seen = false;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t ticks = 0;  // its duration, else the step from the packet before
    size_t join = 0;
    double shown = -std::numeric_limits<double>::infinity();  // the latest presentation read, mended
};

// A key picture read. Several pictures may share one MPEG packet: those
// after the first have no byte position, and their stamps are made up from
// the packets before.
struct KeyRead {
    int64_t pos = -1;   // where its MPEG packet begins (it may share it with pictures before it); -1: unknown
    int64_t ticks = 0;  // decode time as read
    std::optional<int64_t> shown;  // presentation stamp as read, where the packet carries one
    size_t join = 0;
    bool tail = false;  // read in the read of the end
};

class Survey {
public:
    explicit Survey(Remuxer& r) : r(r), ctx(r.input.get()), stream(place_stream(r)), sources(sound_sources(r)) {}

    // The index; none when the full read must answer.
    common::Result<std::optional<ClipIndex>> run();

private:
    common::Result<std::optional<Sample>> sample(int64_t at);
    // What the input read since it was opened, and the probes beside it.
    int64_t bytes_read() const { return ctx->pb->bytes_read + read_beside; }
    bool over_budget(int64_t more = 0) const { return bytes_read() + more >= budget; }
    int64_t region_bytes(double rate) const { return std::max(least_region_bytes, int64_t(region_s * rate)); }
    int64_t lead_bytes(double rate) const { return std::max(least_lead_bytes, int64_t(lead_s * rate)); }
    std::vector<Span> spans_of(const std::vector<Sample>& samples) const;
    common::Result<bool> refine(std::vector<Sample>& samples);
    bool placeable(const std::vector<Span>& spans, double length) const;
    common::Result<bool> search(const std::vector<Span>& flagged, std::vector<Span>& leaves);
    bool restarts_unseen(const std::vector<Span>& spans, const std::vector<std::pair<int64_t, int64_t>>& read) const;
    common::Result<void> read_region(int64_t from, int64_t to, bool tail);
    void take(AVPacket* p, TimestampMender& mender, bool tail);
    bool other_of_kind(int index) const;
    bool sound_changes() const;
    bool streams_change() const;
    double seconds(int k, int64_t ticks) const;
    double shift_s(size_t join) const { return join < shifts_us.size() ? double(shifts_us[join]) / 1e6 : 0.0; }
    ClipIndex index_found(bool whole) const;

    Remuxer& r;
    AVFormatContext* ctx;
    const int stream;  // the place stream
    const std::map<int, const TrackPlan*> sources;  // the carried sound
    int64_t end = 0;   // where the data ends
    int64_t budget = 0;
    int64_t read_beside = 0;  // read by probes beside the input
    std::map<int64_t, std::optional<Sample>> probed;  // by where the probe began

    // What the reads with the mender found, numbered as a read from the
    // file's start numbers the joins.
    std::vector<int64_t> shifts_us{0};
    std::vector<std::vector<int64_t>> taken_at;  // per join from the second: per stream, its first packet past it
    std::vector<size_t> joined;                  // per stream: the joins it has met
    std::vector<KeyRead> keys;                   // picture key frames read
    std::vector<LastPacket> last;                // per stream, in the read of the end
    // In the read of the end: where the place stream's last packet lies, and
    // the first of each stream of its kind that the clip does not carry.
    int64_t place_last = -1;
    std::map<int, int64_t> others_first;
    // ...and each carried sound stream's last packet, and the first of each
    // sound stream the clip does not carry.
    std::map<int, int64_t> sound_last;
    std::map<int, int64_t> other_sound_first;
    // The highest byte rate where the mender read on across the place stream:
    // the file's own, joins mended (0: none yet).
    double read_rate = 0;
    std::optional<std::pair<int64_t, double>> region_first;  // the place stream's first packet in a region read
    int64_t packet_at = -1;  // in a region read: where the picture's last packet with a position begins
};

double Survey::seconds(int k, int64_t ticks) const {
    const AVRational tb = ctx->streams[k]->time_base;
    return double(ticks) * tb_value(tb.num, tb.den);
}

// Reads no further than the budget lets it: past that the caller gives up.
common::Result<std::optional<Sample>> Survey::sample(int64_t at) {
    if (auto known = probed.find(at); known != probed.end()) return known->second;
    const int64_t most = std::min(probe_most_bytes, budget - bytes_read());
    if (most <= 0) return std::optional<Sample>();
    std::optional<Sample> found;
    if (auto packet = TRY(probe_place_stream(r, at, most, read_beside))) found = Sample{packet->pos, packet->raw};
    if (!over_budget()) probed.emplace(at, found);
    return found;
}

// Each span's rate is the median of its neighbours' (a join in it says
// nothing of the rate), else of all.
std::vector<Span> Survey::spans_of(const std::vector<Sample>& samples) const {
    std::vector<double> rates;  // per span; 0 where it tells none
    for (size_t k = 0; k + 1 < samples.size(); ++k) {
        const double elapsed = samples[k + 1].raw - samples[k].raw;
        rates.push_back(elapsed > rate_span_s ? double(samples[k + 1].pos - samples[k].pos) / elapsed : 0.0);
    }
    std::vector<double> all;
    for (double rate : rates)
        if (rate > 0) all.push_back(rate);
    const double overall = median(all);
    std::vector<Span> spans;
    std::vector<double> strays;
    for (size_t k = 0; k < rates.size(); ++k) {
        std::vector<double> near;
        const size_t from = k > size_t(rate_neighbours) ? k - size_t(rate_neighbours) : 0;
        for (size_t n = from; n < rates.size() && n <= k + size_t(rate_neighbours); ++n)
            if (n != k && rates[n] > 0) near.push_back(rates[n]);
        spans.push_back({samples[k], samples[k + 1], near.size() >= 2 ? median(near) : overall});
        if (rates[k] > 0 && spans.back().rate > 0) strays.push_back(std::abs(rates[k] / spans.back().rate - 1));
    }
    const double share = std::clamp(2 * median(strays), least_rate_share, most_rate_share);
    // Rates stray widely where the spans' own rates spread more than half
    // again between their tenths at either end.
    std::vector<double> own = all;
    std::sort(own.begin(), own.end());
    const size_t tenth = own.size() / 10;
    const bool stray = own.size() >= 4 && own[own.size() - 1 - tenth] > own[tenth] * (1 + 2 * most_rate_share);
    for (size_t k = 0; k < spans.size(); ++k) {
        spans[k].share = stray ? most_rate_share : share;
        spans[k].stray = stray;
    }
    for (size_t k = 0; k < spans.size(); ++k) {
        spans[k].left = k > 0 ? spans[k - 1].beside_rate() : 0;
        spans[k].right = k + 1 < spans.size() ? spans[k + 1].beside_rate() : 0;
    }
    return spans;
}

// Spans whose stamps cover more than refine_span_s are halved by bytes, the
// longest first, until none does or the probes for it are spent: places
// spaced by time, so that a high rate's bytes do not hide a low rate's
// minutes. False when that would read too much.
common::Result<bool> Survey::refine(std::vector<Sample>& samples) {
    std::set<int64_t> halved;  // spans (by where they begin) that no probe could halve
    for (int probes = 0; probes < most_refining_probes; ++probes) {
        // The longest span first.
        size_t longest = samples.size();
        for (size_t k = 0; k + 1 < samples.size(); ++k) {
            const Sample& a = samples[k];
            const Sample& b = samples[k + 1];
            if (b.raw - a.raw <= refine_span_s || b.pos - a.pos <= least_region_bytes || halved.contains(a.pos))
                continue;
            if (longest == samples.size() || b.raw - a.raw > samples[longest + 1].raw - samples[longest].raw)
                longest = k;
        }
        if (longest == samples.size()) break;
        const Sample a = samples[longest];
        const Sample b = samples[longest + 1];
        const std::optional<Sample> middle = TRY(sample(a.pos + (b.pos - a.pos) / 2));
        if (over_budget()) return false;
        if (middle && middle->pos > a.pos && middle->pos < b.pos) {
            samples.insert(samples.begin() + ptrdiff_t(longest) + 1, *middle);
        } else {
            halved.insert(a.pos);
        }
    }
    return true;
}

// Halves the spans that disagree down to the size the mender reads; false
// when that would read too much.
common::Result<bool> Survey::search(const std::vector<Span>& flagged, std::vector<Span>& leaves) {
    std::vector<Lead> open;
    for (const Span& s : flagged) open.push_back(lead_of(s));
    while (!open.empty()) {
        const Lead lead = open.back();
        open.pop_back();
        const Span& s = lead.span;
        // Down to a second of stamps, or where rates stray, to a quarter of
        // one at its own rate: a burst of bitrate is told from a join by its
        // halves, which agree.
        const int64_t leaf = s.stray ? std::max(least_region_bytes,
                                                int64_t(burst_s * s.own_rate().value_or(local_rate(s))))
                                     : region_bytes(s.rate);
        if (s.b.pos - s.a.pos <= leaf) {
            leaves.push_back(s);
            continue;
        }
        const std::optional<Sample> middle = TRY(sample(s.a.pos + (s.b.pos - s.a.pos) / 2));
        if (over_budget()) return false;
        if (!middle || middle->pos <= s.a.pos || middle->pos >= s.b.pos) {
            leaves.push_back(s);  // nothing to halve it by: read it
            continue;
        }
        Span first{s.a, *middle, s.rate, s.share};
        Span second{*middle, s.b, s.rate, s.share};
        first.stray = second.stray = s.stray;
        if (rates_stray(s)) {
            // Halves at one rate hold no join (one would take its half's rate
            // away from the other's); else each half is held against what
            // lies on either side of it: the half that holds a change of
            // bitrate runs at a rate between, a join's beyond them.
            const std::optional<double> r1 = first.own_rate();
            const std::optional<double> r2 = second.own_rate();
            if (r1 && r2 && std::max(*r1, *r2) <= std::min(*r1, *r2) * (1 + context_share)) continue;
            first.left = s.left;
            first.right = second.beside_rate();
            second.left = first.beside_rate();
            second.right = s.right;
            for (const Span& half : {first, second})
                if (beyond_context(half)) open.push_back(lead_of(half));
            continue;
        }
        // A half without the join agrees. Held against the rate, a join's
        // excess time stays whole in the half that holds it; a change of
        // bitrate spreads it over both, or leaves it whole in a half whose
        // own halves then share it.
        for (const Span& half : {first, second}) {
            if (!disagree(half)) continue;
            const Lead next = lead_of(half);
            if (lead.excess && next.excess &&
                !(*next.excess * *lead.excess > 0 && std::abs(*next.excess) >= join_share * std::abs(*lead.excess)))
                continue;
            open.push_back(next);
        }
    }
    return true;
}

// Whether a join found moved the stamps by less than the rate can tell
// between two neighbouring places (outside what was read whole): a recording
// that starts its stamps again steps back by its length, one whose clock ran
// on while nothing was recorded jumps ahead by the pause; others like it may
// be joined unseen between places, their stamps rising from one place to the
// next.
bool Survey::restarts_unseen(const std::vector<Span>& spans,
                             const std::vector<std::pair<int64_t, int64_t>>& read) const {
    double unseen = 0;  // the largest step back that could pass between two places
    for (const Span& s : spans) {
        const bool within = std::any_of(read.begin(), read.end(), [&](const auto& region) {
            return region.first <= s.a.pos && s.b.pos <= region.second;
        });
        if (within) continue;
        if (s.stray) {
            // Held against the rates on either side, by its own stamps.
            unseen = std::max(unseen, context_share * std::max(s.elapsed(), 0.0) + rate_span_s);
            continue;
        }
        const double rate = read_rate > 0 ? read_rate : s.rate;
        if (!(rate > 0)) continue;
        const double lasts = double(s.b.pos - s.a.pos) / rate;
        unseen = std::max(unseen, std::min(lasts, s.share * lasts + rate_slack_s));
    }
    for (size_t j = 1; j < shifts_us.size(); ++j) {
        const double moved = std::abs(double(shifts_us[j] - shifts_us[j - 1]) / 1e6);
        if (moved >= restart_s && moved < unseen) return true;
    }
    return false;
}

// Whether the bytes could hold that length at the rates the places and the
// reads showed, give or take a few times over.
bool Survey::placeable(const std::vector<Span>& spans, double length) const {
    constexpr double room = 4;
    double least = read_rate > 0 ? read_rate : std::numeric_limits<double>::infinity();
    double most = read_rate;
    for (const Span& s : spans) {
        if (const std::optional<double> rate = s.own_rate()) {
            least = std::min(least, *rate);
            most = std::max(most, *rate);
        }
    }
    if (!(most > 0)) return length > 0;
    return length > 0 && length <= double(end) / least * room && length >= double(end) / most / room;
}

// A stream of the place stream's kind that the clip does not carry.
bool Survey::other_of_kind(int index) const {
    if (size_t(index) >= ctx->nb_streams) return false;
    const AVStream* st = ctx->streams[index];
    return st->codecpar->codec_type == ctx->streams[stream]->codecpar->codec_type &&
           !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) && !sources.contains(index);
}

// Whether the end shows the place stream's kind going on in another stream
// that begins after the place stream's last packet.
bool Survey::streams_change() const {
    return std::any_of(others_first.begin(), others_first.end(),
                       [&](const auto& other) { return other.second > place_last; });
}

// Whether the end shows sound going on in a stream the clip does not carry
// that begins after a carried sound stream's last packet (or where that
// one shows no more).
bool Survey::sound_changes() const {
    for (const auto& [other, first] : other_sound_first)
        for (const auto& [carried, track] : sources) {
            auto last = sound_last.find(carried);
            if (last == sound_last.end() || first > last->second) return true;
        }
    return false;
}

// As the full read takes a packet (stream_scan.cpp), with the joins it has
// found numbered the same.
void Survey::take(AVPacket* p, TimestampMender& mender, bool tail) {
    const int index = p->stream_index;
    const bool has_pts = p->pts != AV_NOPTS_VALUE;
    const bool has_dts = p->dts != AV_NOPTS_VALUE;
    const int64_t pts = has_pts ? p->pts : p->dts;
    const int64_t dts = has_dts ? p->dts : p->pts;
    mender.mend(p);
    const size_t join = mender.join_of(index);
    if (index < 0) return;
    note_joins_met(taken_at, joined, index, join, p->pos);
    if (index == stream && p->pos >= 0) {
        const double mended = seconds(index, p->dts != AV_NOPTS_VALUE ? p->dts : p->pts);
        if (!region_first) {
            region_first.emplace(p->pos, mended);
        } else if (mended - region_first->second >= read_rate_s) {
            read_rate = std::max(read_rate, double(p->pos - region_first->first) / (mended - region_first->second));
        }
    }
    if (r.has_picture && index == r.picture_stream && p->pos >= 0) packet_at = p->pos;
    if (r.has_picture && index == r.picture_stream && (p->flags & AV_PKT_FLAG_KEY))
        keys.push_back({p->pos >= 0 ? p->pos : packet_at, r.own_dts ? dts : pts - r.reorder,
                        has_pts ? std::optional<int64_t>(pts) : std::nullopt, join, tail});
    if (!tail) return;
    if (index == stream) {
        place_last = std::max(place_last, p->pos);
    } else if (p->pos >= 0 && other_of_kind(index)) {
        others_first.try_emplace(index, p->pos);
    }
    if (p->pos >= 0 && size_t(index) < ctx->nb_streams &&
        ctx->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (sources.contains(index)) {
            sound_last[index] = p->pos;
        } else {
            other_sound_first.try_emplace(index, p->pos);
        }
    }
    if (last.size() <= size_t(index)) last.resize(size_t(index) + 1);
    LastPacket& l = last[size_t(index)];
    l.ticks = p->duration > 0 ? p->duration : l.seen ? dts - l.dts : 0;
    l.seen = true;
    l.pts = pts;
    l.dts = dts;
    l.join = join;
    if (p->pts != AV_NOPTS_VALUE) l.shown = std::max(l.shown, seconds(index, p->pts));
}

common::Result<void> Survey::read_region(int64_t from, int64_t to, bool tail) {
    TRY(check_ffmpeg_code(av_seek_frame(ctx, -1, from, AVSEEK_FLAG_BYTE), "seeking"));
    TimestampMender mender(ctx, shifts_us);
    region_first.reset();
    packet_at = -1;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail("reading the file", ffmpeg_error_text(AVERROR(ENOMEM)));
    while (TRY(read_av_packet(r.input, packet.get()))) {
        AVPacket* p = packet.get();
        if (!tail && p->pos >= to) {
            av_packet_unref(p);
            break;
        }
        take(p, mender, tail);
        av_packet_unref(p);
    }
    // A stream met later could still move the last shift; the region's
    // lead after its join has let every stream meet it.
    shifts_us = mender.shifts_us();
    return {};
}

ClipIndex Survey::index_found(bool whole) const {
    ClipIndex index;
    index.surveyed = true;
    index.data_end = r.input.data_end;
    for (size_t j = 0; j < taken_at.size(); ++j)
        index.joins.push_back({j + 1 < shifts_us.size() ? shifts_us[j + 1] : 0, taken_at[j]});
    const AVRational tb = ctx->streams[stream]->time_base;
    for (const KeyRead& key : keys) {
        const double cut = seconds(r.picture_stream, key.ticks) + shift_s(key.join);
        // Decode times rise in reading order; one that does not is no key
        // frame to end the stream with, nor a place to start (as a full read
        // marks them).
        if (index.last_cut && !(cut > *index.last_cut)) continue;
        index.last_cut = cut;
        // Read whole, every key frame is known: the windows that open none
        // are left out of the list.
        const int64_t shift = av_rescale_q(key.join < shifts_us.size() ? shifts_us[key.join] : 0, AV_TIME_BASE_Q, tb);
        if (whole)
            index.marks.push_back({cut, -1, key.pos, key.ticks + shift,
                                   key.shown ? std::optional<int64_t>(*key.shown + shift) : std::nullopt});
    }
    index.every_key = whole && !index.marks.empty();
    // Where each carried stream's last packet ends: one without a duration
    // lasts as long as the step before it, as in the segments.
    index.end_s = -std::numeric_limits<double>::infinity();
    std::vector<int> ended;
    for (const auto& [k, track] : sources) ended.push_back(k);
    if (r.has_picture) ended.push_back(r.picture_stream);
    std::sort(ended.begin(), ended.end());
    for (int k : ended) {
        if (size_t(k) >= last.size() || !last[size_t(k)].seen) continue;
        const LastPacket& l = last[size_t(k)];
        const bool picture = r.has_picture && k == r.picture_stream;
        double length = seconds(k, l.ticks);
        if (!(length > 0)) length = picture ? r.frame_duration_s : 0;
        const double start = seconds(k, l.pts) + shift_s(l.join);
        // The last packet read is not the last shown where pictures are reordered.
        const double end = std::max(start + length, l.shown + length);
        index.end_s = std::max(index.end_s, end);
        if (!picture) index.sound_ends.push_back({k, start, end});
    }
    return index;
}

common::Result<std::optional<ClipIndex>> Survey::run() {
    if (stream < 0 || !ctx->pb) return std::optional<ClipIndex>();
    const int64_t size = r.input.bytes;
    end = zero_tail_start(fd_io_descriptor(ctx->pb->opaque), size);
    r.input.data_end = end < size ? end : -1;
    // The bound counts what opening the file read too.
    budget = std::max(least_budget, end / 8);

    const int64_t count = std::clamp(end / bytes_per_place, least_places, most_places);
    std::vector<Sample> spaced;
    for (int64_t k = 0; k < count; ++k) {
        const std::optional<Sample> s = TRY(sample(spaced_place(end, count, k)));
        if (over_budget()) return std::optional<ClipIndex>();
        if (s && (spaced.empty() || s->pos > spaced.back().pos)) spaced.push_back(*s);
    }
    if (spaced.empty()) return std::optional<ClipIndex>();
    std::vector<double> rates;
    for (const Span& s : spans_of(spaced)) rates.push_back(s.rate);
    const double rate = median(rates);

    // The end, over the bytes of a group of pictures and a little more;
    // further back while that shows no key picture (or, without pictures,
    // no sound).
    const double group_s = r.video && r.video->gop_frames > 0 ? r.video->gop_frames * r.frame_duration_s : r.segment_s;
    int64_t tail_bytes = std::max(least_tail_bytes, int64_t((group_s + tail_extra_s) * rate));
    for (;;) {
        const int64_t tail_from = std::max<int64_t>(0, end - tail_bytes);
        std::vector<Sample> samples;
        for (const Sample& s : spaced)
            if (s.pos < tail_from) samples.push_back(s);
        if (const std::optional<Sample> s = TRY(sample(tail_from)); s && (samples.empty() || s->pos > samples.back().pos))
            samples.push_back(*s);
        if (!TRY(refine(samples))) return std::optional<ClipIndex>();
        if (over_budget()) return std::optional<ClipIndex>();

        // Stamps that step back between most places: recordings joined by the dozen.
        const std::vector<Span> spans = spans_of(samples);
        std::vector<Span> flagged;
        // Where the bitrate changes in most spans (footage cut from scene to
        // scene), a change explains a span whose rate lies between its
        // neighbours'; elsewhere such a span is halved once, as a join can
        // hide near a change.
        const auto mixed = std::count_if(spans.begin(), spans.end(), [](const Span& s) {
            const std::optional<double> rate = s.own_rate();
            auto near = [&](double side) { return side > 0 && *rate <= side * (1 + context_share) &&
                                                  side <= *rate * (1 + context_share); };
            return changes_rate(s) && rate && !near(s.left) && !near(s.right);
        });
        const bool cut_up = size_t(mixed) * 3 > spans.size();
        for (const Span& s : spans)
            if (rates_stray(s) ? beyond_context(s) || (!cut_up && changes_rate(s)) : disagree(s)) flagged.push_back(s);
        const auto back = std::count_if(spans.begin(), spans.end(), [](const Span& s) { return s.steps_back(); });
        if (spans.size() >= 4 && size_t(back) * 2 > spans.size()) return std::optional<ClipIndex>();
        std::vector<Span> leaves;
        if (!TRY(search(flagged, leaves))) return std::optional<ClipIndex>();

        // What the mender reads, in order, overlaps merged; the end last.
        std::vector<std::pair<int64_t, int64_t>> regions;
        for (const Span& s : leaves)
            regions.emplace_back(std::max<int64_t>(0, s.a.pos - lead_bytes(local_rate(s))),
                                 s.b.pos + lead_bytes(local_rate(s)));
        regions.emplace_back(std::max<int64_t>(0, tail_from - std::max(least_lead_bytes, int64_t(tail_lead_s * rate))),
                             end);
        std::sort(regions.begin(), regions.end());
        std::vector<std::pair<int64_t, int64_t>> merged;
        int64_t planned = bytes_read();
        for (const auto& region : regions) {
            if (!merged.empty() && region.first <= merged.back().second) {
                planned += std::max<int64_t>(0, region.second - merged.back().second);
                merged.back().second = std::max(merged.back().second, region.second);
            } else {
                planned += region.second - region.first;
                merged.push_back(region);
            }
        }
        // Reading most of the file anyway: all of it, from its start, as the
        // full read does, so that every join is found.
        if (planned >= end / 2) merged.assign(1, {0, end});
        shifts_us.assign(1, 0);
        taken_at.clear();
        joined.assign(ctx->nb_streams, 0);
        keys.clear();
        last.clear();
        place_last = -1;
        others_first.clear();
        sound_last.clear();
        other_sound_first.clear();
        read_rate = 0;
        for (size_t k = 0; k < merged.size(); ++k) {
            const bool tail = k + 1 == merged.size();
            const int64_t to = std::min(merged[k].second, end);
            if (over_budget(to - merged[k].first)) return std::optional<ClipIndex>();
            TRY(read_region(merged[k].first, to, tail));
        }
        // Recordings that may be joined unseen between places: the full read.
        if (restarts_unseen(spans, merged)) return std::optional<ClipIndex>();
        // The last key picture must be among those read: a later one would
        // open segments that are not listed.
        const bool seen = r.has_picture ? !keys.empty() && keys.back().tail
                                        : size_t(stream) < last.size() && last[size_t(stream)].seen;
        if (seen || merged.back().first == 0) {
            const bool whole = merged.size() == 1 && merged.front().first == 0;
            ClipIndex index = index_found(r.has_picture && whole);
            if (!std::isfinite(index.end_s)) return common::fail("nothing could be read");
            // Stamps it cannot place: a length that the bytes could not hold
            // at any rate the places showed.
            if (!whole && !placeable(spans, index.end_s - r.start_s)) return std::optional<ClipIndex>();
            index.streams_change = streams_change();
            index.sound_changes = sound_changes();
            return std::optional<ClipIndex>(std::move(index));
        }
        // Where the place stream ends earlier than the file, the full read finds it.
        if (streams_change()) return std::optional<ClipIndex>();
        tail_bytes *= 4;
    }
}

}  // namespace

common::Result<ClipIndex> survey_clip(Remuxer& r) {
    Survey survey(r);
    std::optional<ClipIndex> found = TRY(survey.run());
    if (found) return std::move(*found);
    // The full read, shared with the file's other readers.
    auto index = scan_clip(scan_plan(r), [] { return false; });
    if (!index) return common::fail("reading the file", index.error());
    r.input.data_end = index->data_end;
    return index;
}

}  // namespace engine
