#include "engine/stream_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "common/read_file.h"
#include "engine/fd_io.h"
#include "engine/ffmpeg.h"
#include "engine/media_io.h"
#include "engine/timestamps.h"

namespace engine {
namespace {

// The reads kept when nobody uses them: a few files, and a bound on what
// their records take (about half a MiB an hour of camera recording).
constexpr size_t kept_scans = 6;
constexpr size_t kept_bytes_most = size_t(64) << 20;
// What a paused read's demuxer holds besides its record, roughly.
constexpr size_t paused_input_bytes = size_t(1) << 20;
// Bounds no camera file reaches (tens of hours); past them the read fails
// with the text playback answers for a clip too long.
constexpr int64_t most_packets = int64_t(100'000) * 2000;
constexpr size_t most_keys = size_t(1) << 22;
// Sound read before a key picture: the decoded sound's pre-roll and the
// sound a muxer stored after the pictures it goes with.
constexpr double sound_lead_s = 0.5;
constexpr double sound_kept_s = 3.0;
// Without pictures, a place to start reading about every second.
constexpr double sound_mark_every_s = 1.0;

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
    int64_t mtime_s = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& status) {
    return {status.st_dev, status.st_ino, int64_t(status.st_size), int64_t(status.st_mtim.tv_sec),
            int64_t(status.st_mtim.tv_nsec)};
}

}  // namespace

// Holes are passed over without reading them. The zeros are then found by a
// search back from the end by 4 KiB blocks, which reads a few blocks however
// long the tail: media data holds no such block of zeros (every transport
// packet begins with its sync byte), so a block of zeros lies in the tail.
int64_t zero_tail_start(int fd, int64_t size) {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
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
    if (position >= 0) ::lseek(fd, position, SEEK_SET);
    if (data_end >= 0 && data_end < end) end = data_end;
    constexpr int64_t block = 4096;
    std::vector<uint8_t> bytes(block);
    // Where the last byte that is not zero in [at, at + n) ends; at when all
    // are zero; none when unreadable.
    auto data_ends = [&](int64_t at, int64_t n) -> std::optional<int64_t> {
        for (;;) {
            const ssize_t got = ::pread(fd, bytes.data(), size_t(n), off_t(at));
            if (got < 0 && errno == EINTR) continue;
            if (got != ssize_t(n)) return std::nullopt;
            for (int64_t k = n; k > 0; --k)
                if (bytes[size_t(k - 1)] != 0) return at + k;
            return at;
        }
    };
    // Back from the end by doubling steps to a block that holds data (lo),
    // the last block seen before it being all zeros (hi).
    int64_t hi = end;
    int64_t lo = -1;
    for (int64_t back = block; lo < 0; back *= 2) {
        if (hi == 0) return 0;
        const int64_t at = std::max<int64_t>(0, end - back);
        const auto found = data_ends(at, std::min(block, hi - at));
        if (!found) return size;  // unreadable: no tail is claimed
        if (*found > at) {
            lo = at;
        } else {
            hi = at;
        }
    }
    while (hi - lo > block) {
        const int64_t mid = lo + std::max<int64_t>(1, (hi - lo) / 2 / block) * block;
        const auto found = data_ends(mid, std::min(block, hi - mid));
        if (!found) return size;
        if (*found > mid) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const auto found = data_ends(lo, hi - lo);
    return found ? *found : size;
}

void note_joins_met(std::vector<std::vector<int64_t>>& taken_at, std::vector<size_t>& joined, int stream, size_t join,
                    int64_t pos) {
    if (stream < 0 || size_t(stream) >= joined.size()) return;
    while (joined[size_t(stream)] < join) {
        const size_t j = ++joined[size_t(stream)];
        if (taken_at.size() < j)
            taken_at.resize(j, std::vector<int64_t>(joined.size(), std::numeric_limits<int64_t>::max()));
        taken_at[j - 1][size_t(stream)] = pos;
    }
}

namespace {

struct Want {
    StreamScan::Test met;
    bool met_seen = false;
};

std::mutex cache_mutex;
std::list<std::shared_ptr<StreamScan>> kept;  // the most recently used first; guarded by cache_mutex

void forget(const StreamScan* scan) {
    std::shared_ptr<StreamScan> dropped;  // released after the lock
    std::lock_guard lock(cache_mutex);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->get() == scan) {
            dropped = std::move(*it);
            kept.erase(it);
            return;
        }
    }
}

}  // namespace

struct StreamScan::Private {
    std::string path;
    FileIdentity identity;

    std::mutex mutex;
    std::condition_variable changed;
    ScanRecord record;                        // guarded by mutex
    std::vector<std::shared_ptr<Want>> wants;  // guarded by mutex
    bool running = false;                      // guarded by mutex: a thread reads

    // The reading state, used only by the one thread that reads (running).
    std::optional<MediaInput> input;
    std::optional<TimestampMender> mender;
    PacketPtr packet;
    int64_t paused_at = -1;  // where the file was read when the read paused
    int64_t packets = 0;
    size_t keys = 0;
    int damaged = 0;
    bool tail_known = false;
    int64_t data_end = -1;
    bool sound_marks = false;   // no picture stream: places are marked through the sound
    std::vector<size_t> joined;  // per stream the mender knows: the joins it has taken
    std::vector<int64_t> packet_at;  // per stream: where its last packet with a position of its own begins
    struct Recent {
        std::deque<std::pair<double, int64_t>> packets;  // (mended time, byte position) of the last few seconds
        double last_mark = -std::numeric_limits<double>::infinity();
        // Its key pictures still waiting for the next picture packet with a
        // byte position of its own, and for when the one without a
        // presentation stamp is shown.
        size_t waiting_after = 0;
        std::optional<size_t> unshown;
    };
    std::vector<Recent> recent;  // per stream

    int fd() const { return fd_io_descriptor(input->get()->pb->opaque); }

    common::Result<void> open();
    common::Result<void> go_on();
    void pause();
    void describe(ScanRecord& r, size_t streams);
    void take(ScanRecord& r, AVPacket* p);
    bool wanted_after_change(ScanRecord& r);
};

common::Result<void> StreamScan::Private::open() {
    ensure_ffmpeg_started();
    input = TRY(open_media_input(path));
    const AVFormatContext* ctx = input->get();
    struct stat status {};
    if (::fstat(fd(), &status) != 0 || identity_of(status) != identity)
        return common::fail("the file changed while it was read");
    ::posix_fadvise(fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    mender.emplace(ctx);
    packet.reset(av_packet_alloc());
    if (!packet) return common::fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    joined.assign(ctx->nb_streams, 0);
    packet_at.assign(ctx->nb_streams, -1);
    sound_marks = true;
    for (unsigned k = 0; k < ctx->nb_streams; ++k) {
        const AVStream* st = ctx->streams[k];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            sound_marks = false;
    }
    std::lock_guard lock(mutex);
    describe(record, ctx->nb_streams);
    return {};
}

// After a pause the descriptor reads /dev/null: the file comes back under it,
// as it was, and reading goes on where it stood.
common::Result<void> StreamScan::Private::go_on() {
    common::OwnedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return common::fail(ffmpeg_error_text(AVERROR(errno)));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return common::fail(ffmpeg_error_text(AVERROR(errno)));
    if (identity_of(status) != identity) return common::fail("the file changed while it was read");
    if (::dup3(file.get(), fd(), O_CLOEXEC) < 0 || ::lseek(fd(), off_t(paused_at), SEEK_SET) < 0)
        return common::fail(ffmpeg_error_text(AVERROR(errno)));
    ::posix_fadvise(fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    paused_at = -1;
    return {};
}

// A paused read holds no file open (a card can go), only its place in it.
void StreamScan::Private::pause() {
    if (!input) return;
    const off_t at = ::lseek(fd(), 0, SEEK_CUR);
    common::OwnedFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (at < 0 || nothing.get() < 0 || ::dup3(nothing.get(), fd(), O_CLOEXEC) < 0) return;  // stays open
    paused_at = int64_t(at);
}

void StreamScan::Private::describe(ScanRecord& r, size_t streams) {
    const AVFormatContext* ctx = input->get();
    while (r.streams.size() < streams && r.streams.size() < ctx->nb_streams) {
        const AVStream* st = ctx->streams[r.streams.size()];
        ScannedStream s;
        s.picture = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        s.sound = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        s.tb_num = st->time_base.num;
        s.tb_den = st->time_base.den;
        r.streams.push_back(std::move(s));
        recent.emplace_back();
    }
}

// One packet with a stamp, as read; its stamps are mended here.
void StreamScan::Private::take(ScanRecord& r, AVPacket* p) {
    const int index = p->stream_index;
    describe(r, size_t(index) + 1);
    if (size_t(index) >= r.streams.size()) return;
    ScannedStream& s = r.streams[size_t(index)];
    const bool has_pts = p->pts != AV_NOPTS_VALUE;
    const bool has_dts = p->dts != AV_NOPTS_VALUE;
    const int64_t pts = has_pts ? p->pts : p->dts;
    const int64_t dts = has_dts ? p->dts : p->pts;
    mender->mend(p);
    const int64_t shift = has_dts ? p->dts - dts : p->pts - pts;
    const size_t join = mender->join_of(index);
    note_joins_met(r.taken_at, joined, index, join, p->pos);
    if (size_t(index) >= packet_at.size()) packet_at.resize(size_t(index) + 1, -1);
    if (p->pos >= 0) packet_at[size_t(index)] = p->pos;
    // Shifts are only added at the end, and only the last one moves: what
    // changed is copied, not the whole list (thousands of joins).
    const std::vector<int64_t>& shifts = mender->shifts_us();
    if (shifts.size() != r.shifts_us.size() || shifts.back() != r.shifts_us.back()) {
        const size_t same = std::min(r.shifts_us.size(), shifts.size()) - 1;
        r.shifts_us.resize(shifts.size());
        std::copy(shifts.begin() + ptrdiff_t(same), shifts.end(), r.shifts_us.begin() + ptrdiff_t(same));
    }

    if (p->pos >= 0) {
        if (s.first_pos < 0) s.first_pos = p->pos;
        s.last_pos = p->pos;
    }
    s.last_ticks = p->duration > 0 ? p->duration : s.seen ? dts - s.last_dts : 0;
    s.seen = true;
    s.last_pts = pts;
    s.last_dts = dts;
    s.last_join = uint32_t(join);
    const int64_t decoded = dts + shift;
    const double tb = s.tb_den == 0 ? 0.0 : double(s.tb_num) / double(s.tb_den);
    const double t = double(pts + shift) * tb;

    Recent& own = recent[size_t(index)];
    if (s.picture) {
        // A key picture without a presentation stamp is shown when the next
        // picture that is no B-picture is decoded (its stamps differ), as
        // FFmpeg fills it in reading from the start.
        if (own.unshown && (!has_pts || pts != dts)) {
            ScannedKey& waiting = s.keys[*own.unshown];
            if (decoded > waiting.dts + waiting.shift) waiting.pts = decoded - waiting.shift;
            waiting.shown = true;
            own.unshown.reset();
        }
        if (p->pos >= 0) {
            for (; own.waiting_after < s.keys.size(); ++own.waiting_after) s.keys[own.waiting_after].after = p->pos;
        }
    }
    auto mark = [&] {
        ScannedKey key;
        key.pos = p->pos;
        key.packet_pos = p->pos >= 0 ? p->pos : packet_at[size_t(index)];
        key.pts = pts;
        key.dts = dts;
        key.shift = shift;
        key.decoded_before = s.decoded_max;
        key.after = p->pos;
        key.join = uint32_t(join);
        key.own_pts = has_pts;
        key.shown = has_pts || !s.picture;
        key.sound_at = uint32_t(r.sound_from.size());
        for (size_t k = 0; k < recent.size(); ++k) {
            for (const auto& [time, pos] : recent[k].packets) {
                if (time >= t - sound_lead_s && pos >= 0) {
                    r.sound_from.push_back({int(k), pos});
                    break;
                }
            }
        }
        key.sound_count = uint32_t(r.sound_from.size() - key.sound_at);
        s.keys.push_back(key);
        if (key.pos >= 0) own.waiting_after = s.keys.size();
        if (s.picture && !has_pts) own.unshown = s.keys.size() - 1;
        ++keys;
    };
    if (s.picture) {
        if (p->flags & AV_PKT_FLAG_KEY) mark();
    } else if (s.sound) {
        own.packets.emplace_back(t, p->pos);
        while (!own.packets.empty() && own.packets.front().first < t - sound_kept_s) own.packets.pop_front();
        if (sound_marks && t >= own.last_mark + sound_mark_every_s) {
            own.last_mark = t;
            mark();
        }
    }
    r.read_to = std::max(r.read_to, p->pos);
    s.decoded_max = s.decoded_max == no_stamp ? decoded : std::max(s.decoded_max, decoded);
    s.shown_max = s.shown_max == no_stamp ? pts + shift : std::max(s.shown_max, pts + shift);
    if (!r.passed_zeros) s.decoded_clean = s.decoded_max;
}

// Marks the wants that the record now meets and wakes their waiters; true
// while any want is still unmet.
bool StreamScan::Private::wanted_after_change(ScanRecord& r) {
    bool wanted = false;
    bool woke = false;
    for (const std::shared_ptr<Want>& want : wants) {
        if (!want->met_seen && want->met && want->met(r)) {
            want->met_seen = true;
            woke = true;
        }
        wanted = wanted || !want->met_seen;
    }
    if (woke) changed.notify_all();
    return wanted;
}

StreamScan::StreamScan(std::unique_ptr<Private> state) : m(std::move(state)) {}
StreamScan::~StreamScan() = default;

ScanWant& ScanWant::operator=(ScanWant&& other) noexcept {
    if (this != &other) {
        drop();
        m_scan = std::move(other.m_scan);
        m_want = std::move(other.m_want);
    }
    return *this;
}

ScanWant::~ScanWant() { drop(); }

void ScanWant::drop() {
    if (auto scan = m_scan.lock(); scan && m_want) scan->drop_want(m_want);
    m_scan.reset();
    m_want.reset();
}

std::shared_ptr<void> StreamScan::add_want(Test met) {
    auto want = std::make_shared<Want>(Want{std::move(met)});
    std::unique_lock lock(m->mutex);
    ScanRecord& r = m->record;
    if (r.state != ScanRecord::State::reading) {
        want->met_seen = true;
        return want;
    }
    want->met_seen = want->met && want->met(r);
    m->wants.push_back(want);
    if (!want->met_seen && !m->running) {
        m->running = true;
        try {
            std::thread([self = shared_from_this()] { self->read_on(); }).detach();
        } catch (...) {
            m->running = false;
            r.state = ScanRecord::State::failed;
            r.error = "no thread could read the file";
            m->changed.notify_all();
            lock.unlock();
            forget(this);
        }
    }
    return want;
}

void StreamScan::drop_want(const std::shared_ptr<void>& want) {
    std::lock_guard lock(m->mutex);
    std::erase_if(m->wants, [&](const std::shared_ptr<Want>& w) { return w == want; });
}

bool StreamScan::wait(const Test& met, const Look& look, const std::function<bool()>& stop) {
    ScanWant want(weak_from_this(), add_want(met));
    std::unique_lock lock(m->mutex);
    for (;;) {
        const ScanRecord& r = m->record;
        if (r.state != ScanRecord::State::reading || (met && met(r))) {
            look(r);
            return true;
        }
        if (!stop) {
            m->changed.wait(lock);
        } else if (stop()) {
            return false;
        } else {
            // Only to look at stop again; what is waited for comes with a wake.
            m->changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
}

size_t StreamScan::kept_bytes() {
    std::lock_guard lock(m->mutex);
    const ScanRecord& r = m->record;
    size_t bytes = r.sound_from.capacity() * sizeof(SoundFrom);
    for (const ScannedStream& s : r.streams) bytes += sizeof s + s.keys.capacity() * sizeof(ScannedKey);
    for (const std::vector<int64_t>& join : r.taken_at) bytes += join.capacity() * sizeof(int64_t);
    if (r.state == ScanRecord::State::reading) bytes += paused_input_bytes;
    return bytes;
}

void StreamScan::read_on() {
    Private& p = *m;
    std::string failure;
    bool ended = false;
    try {
        common::Result<void> ready = !p.input ? p.open() : p.paused_at >= 0 ? p.go_on() : common::Result<void>{};
        if (!ready) failure = ready.error();
        while (failure.empty() && !ended) {
            AVFormatContext* ctx = p.input->get();
            AVPacket* packet = p.packet.get();
            const int code = av_read_frame(ctx, packet);
            if (code == AVERROR_EOF) {
                if (auto cause = input_cut_short(*p.input)) {
                    failure = *cause;
                } else {
                    ended = true;
                }
                continue;
            }
            // In zeros after the stream the demuxer finds no packet start: the
            // read goes to the file's end, where it gives out what it holds.
            if (code == AVERROR_INVALIDDATA || code == AVERROR(EAGAIN)) {
                if (!p.tail_known) {
                    p.tail_known = true;
                    const int64_t end = zero_tail_start(p.fd(), p.input->bytes);
                    if (end < p.input->bytes) p.data_end = end;
                }
                if (pass_zero_tail(ctx, p.data_end)) {
                    std::lock_guard lock(p.mutex);
                    p.record.passed_zeros = true;
                    continue;
                }
            }
            // The demuxer resynchronises after damaged data, as the ffmpeg tool relies on.
            if (code == AVERROR_INVALIDDATA && ++p.damaged <= most_damaged_in_a_row) continue;
            if (code < 0) {
                failure = ffmpeg_error_text(code);
                continue;
            }
            p.damaged = 0;
            if (packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE) {
                av_packet_unref(packet);
                continue;
            }
            if (++p.packets > most_packets || p.keys >= most_keys) {
                av_packet_unref(packet);
                failure = "this clip is too long to play";
                continue;
            }
            std::lock_guard lock(p.mutex);
            p.take(p.record, packet);
            av_packet_unref(packet);
            if (!p.wanted_after_change(p.record)) {
                p.pause();
                p.running = false;
                return;
            }
        }
        if (ended && !p.tail_known) {
            p.tail_known = true;
            const int64_t end = zero_tail_start(p.fd(), p.input->bytes);
            if (end < p.input->bytes) p.data_end = end;
        }
    } catch (const std::exception& e) {
        failure = e.what();
        ended = false;
    } catch (...) {
        failure = "an unknown error";
        ended = false;
    }
    // A last key picture without a presentation stamp is shown after the
    // stream's last picture is decoded, as FFmpeg gives it at the end.
    if (ended) {
        std::lock_guard lock(p.mutex);
        for (size_t k = 0; k < p.recent.size() && k < p.record.streams.size(); ++k) {
            ScannedStream& s = p.record.streams[k];
            if (!p.recent[k].unshown) continue;
            ScannedKey& key = s.keys[*p.recent[k].unshown];
            key.pts = std::max(key.dts, s.decoded_max - key.shift + std::max<int64_t>(s.last_ticks, 0));
            key.shown = true;
        }
    }
    // The read is over: its record stays as it is from here on.
    p.input.reset();
    p.mender.reset();
    p.packet.reset();
    p.recent.clear();
    {
        std::lock_guard lock(p.mutex);
        ScanRecord& r = p.record;
        if (failure.empty()) {
            r.state = ScanRecord::State::ended;
            r.data_end = p.data_end;
        } else {
            r.state = ScanRecord::State::failed;
            r.error = failure;
        }
        p.running = false;
        p.changed.notify_all();
    }
    // A failed read is not kept: the next consumer reads anew.
    if (!failure.empty()) forget(this);
}

common::Result<std::shared_ptr<StreamScan>> stream_scan_of(const std::string& path, int64_t size) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return common::fail(ffmpeg_error_text(AVERROR(errno)));
    if (!S_ISREG(status.st_mode)) return common::fail("not a regular file");
    if (size >= 0 && int64_t(status.st_size) != size) return common::fail("the file changed while it was read");
    const FileIdentity identity = identity_of(status);
    std::vector<std::shared_ptr<StreamScan>> dropped;  // released after the lock
    std::lock_guard lock(cache_mutex);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if ((*it)->m->identity == identity) {
            kept.splice(kept.begin(), kept, it);
            return kept.front();
        }
    }
    auto state = std::make_unique<StreamScan::Private>();
    state->path = path;
    state->identity = identity;
    kept.push_front(std::make_shared<StreamScan>(std::move(state)));
    std::shared_ptr<StreamScan> scan = kept.front();
    size_t bytes = 0;
    for (const std::shared_ptr<StreamScan>& s : kept) bytes += s->kept_bytes();
    while (kept.size() > kept_scans || (kept.size() > 1 && bytes > kept_bytes_most)) {
        bytes -= std::min(bytes, kept.back()->kept_bytes());
        dropped.push_back(std::move(kept.back()));
        kept.pop_back();
    }
    return scan;
}

void forget_stream_scans() {
    std::list<std::shared_ptr<StreamScan>> dropped;  // released after the lock
    std::lock_guard lock(cache_mutex);
    dropped.swap(kept);
}

}  // namespace engine
