#pragma once
// One read of a transport stream per file and process, shared by playback,
// cuts and stills. A transport stream has no index, and its stamps may break
// where recordings were joined end to end, so what lies before a place
// decides where it is on the mended time line. The read goes from the file's
// start with one TimestampMender, nothing decoded, and records as it goes
// every key picture (its stamps as read and as mended, its byte position and
// what a reader resuming there keeps), the joins, each stream's last packet
// and the sound stored around the key pictures. Consumers wait only until it
// has passed what they need. It reads while anyone wants more; when nobody
// does it pauses with its file closed and later goes on from where it stood.
// The reads of a few files are kept, the least recently used going first.
// Thread-safe.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace engine {

inline constexpr int64_t no_stamp = std::numeric_limits<int64_t>::min();

// A key picture, or in a file without pictures a sound packet about every
// second, as the read met it. Stamps in the stream's ticks.
struct ScannedKey {
    int64_t pos = -1;  // byte position; -1 when it has none of its own (it began inside another's packet)
    // Where the MPEG packet it shares with the pictures before it begins
    // (its own position where it has one); -1 when unknown.
    int64_t packet_pos = -1;
    // As read: the presentation stamp (for a key picture without one, the
    // decoding stamp of the next picture that is no B-picture, when it is
    // shown, as FFmpeg fills it in), else the decoding one.
    int64_t pts = 0;
    int64_t dts = 0;   // as read: the decoding stamp, else the presentation one
    int64_t shift = 0; // what the mender added to both when it was read
    int64_t decoded_before = no_stamp;  // the largest mended decoding stamp of the stream's packets before it
    // The byte position of the first picture packet with one of its own at
    // or after it (-1: none came): a reader from packet_pos on meets it by then.
    int64_t after = -1;
    uint32_t join = 0;                  // the join whose shift the stream took (it may still move)
    uint32_t sound_at = 0;              // its entries in ScanRecord::sound_from
    uint32_t sound_count = 0;
    bool own_pts = true;  // the packet carried a presentation stamp
    bool shown = true;    // pts is final: its own, or the one it is shown at has come
};

struct ScannedStream {
    bool picture = false;  // a picture stream: its key pictures are kept
    bool sound = false;
    int tb_num = 0;
    int tb_den = 1;
    std::vector<ScannedKey> keys;
    int64_t decoded_max = no_stamp;  // the largest mended decoding stamp read
    int64_t decoded_clean = no_stamp;  // the same before any zeros were passed over
    int64_t shown_max = no_stamp;      // the largest mended presentation stamp read
    // Where its first and last packets with a position of their own begin; -1: none yet.
    int64_t first_pos = -1;
    int64_t last_pos = -1;
    // Its last packet as read, and how long it lasts: its duration, else the
    // step from the packet before, else 0.
    bool seen = false;
    int64_t last_pts = 0;
    int64_t last_dts = 0;
    int64_t last_ticks = 0;
    uint32_t last_join = 0;
};

// Where the sound that plays from a key picture on starts: for each sound
// stream read so far, the byte position of its first packet within the few
// seconds before the key picture that plays at most half a second before it.
struct SoundFrom {
    int stream = 0;
    int64_t pos = 0;
};

// What the read has found so far.
struct ScanRecord {
    enum class State { reading, ended, failed };
    std::vector<ScannedStream> streams;  // by stream index
    std::vector<SoundFrom> sound_from;
    std::vector<int64_t> shifts_us{0};   // the mender's, join 0's being 0; the last may still move
    // From the second join on: per stream, the byte position of its first
    // packet past the join (the largest number when none yet).
    std::vector<std::vector<int64_t>> taken_at;
    int64_t data_end = -1;  // zeros from here to the file's end; -1: none (known once ended)
    int64_t read_to = -1;   // the largest byte position of a packet read so far
    State state = State::reading;
    bool passed_zeros = false;  // the end came by passing over such zeros
    std::string error;          // failed: the cause alone
};

class StreamScan;

// A consumer's want: the read goes on while it is held and unmet. Move-only;
// dropping it withdraws the want.
class ScanWant {
public:
    ScanWant() = default;
    ScanWant(std::weak_ptr<StreamScan> scan, std::shared_ptr<void> want)
        : m_scan(std::move(scan)), m_want(std::move(want)) {}
    ScanWant(ScanWant&&) noexcept = default;
    ScanWant& operator=(ScanWant&& other) noexcept;
    ScanWant(const ScanWant&) = delete;
    ScanWant& operator=(const ScanWant&) = delete;
    ~ScanWant();

private:
    void drop();
    std::weak_ptr<StreamScan> m_scan;
    std::shared_ptr<void> m_want;
};

class StreamScan : public std::enable_shared_from_this<StreamScan> {
public:
    using Test = std::function<bool(const ScanRecord&)>;
    using Look = std::function<void(const ScanRecord&)>;

    // Blocks until met(record) or the read has ended or failed, then hands
    // the record to look (under the scan's lock: look only reads). With stop,
    // it gives up waiting once stop() answers true and look is not called.
    // False when it gave up.
    bool wait(const Test& met, const Look& look, const std::function<bool()>& stop = {});

    // Opaque to consumers; public for make_shared.
    struct Private;
    explicit StreamScan(std::unique_ptr<Private> state);
    ~StreamScan();

private:
    friend class ScanWant;
    friend common::Result<std::shared_ptr<StreamScan>> stream_scan_of(const std::string& path, int64_t size);
    friend void forget_stream_scans();
    std::shared_ptr<void> add_want(Test met);
    void drop_want(const std::shared_ptr<void>& want);
    void read_on();
    size_t kept_bytes();

    std::unique_ptr<Private> m;
};

// The read of the file at path as it is now (device, inode, size and
// modification time), kept or new. With size >= 0 the file must have that
// size (the one a consumer's own input opened). The error is the cause.
[[nodiscard]] common::Result<std::shared_ptr<StreamScan>> stream_scan_of(const std::string& path, int64_t size = -1);

// Notes a packet of `stream` at byte position pos that comes after `join`
// joins: where the stream first met each join it had not met (taken_at as in
// ScanRecord; joined, one per stream of the input, counts the joins each met).
// Every reader that numbers joins as the full read does notes them here.
void note_joins_met(std::vector<std::vector<int64_t>>& taken_at, std::vector<size_t>& joined, int stream, size_t join,
                    int64_t pos);

// Where zeros begin that run to the file's end (a recording cut off); size
// when it ends otherwise. Reads a few blocks, not the zeros. Leaves the
// descriptor's read position where it was.
int64_t zero_tail_start(int fd, int64_t size);

// Drops the kept reads; those still wanted read on for their consumers. For
// tests and benches that time a first read.
void forget_stream_scans();

}  // namespace engine
