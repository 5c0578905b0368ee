#pragma once
// The program's record of the files and folders it made, so that it removes
// only what it made. Whoever makes a temporary, a work file, an unpacked tree
// or a downloaded package writes a small record of it into a folder of
// records: the path, its device and inode, its birth time and the inode's
// generation where the file system gives them (a freed inode is handed out
// again), and the maker (this machine, this boot, the process and its start
// time). The record goes when the maker publishes, keeps or removes what it
// made. A record whose maker is gone from this machine is a leftover's: what
// it names goes, when it is still the very file or folder the maker made. A
// name and a free lock are no proof of anything here; a maker that still runs
// and a maker on another machine keep their files. A record also names the
// card (the file system's UUID) its file lies on, where that can be told:
// another card of the kind at that place is never taken for it, and the card
// is found again under another device number.
//
// Each record is a file of its own, created exclusively under a name that
// tells its maker, so writers take no lock and a record cut short by a crash
// is still known as its maker's. Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"

namespace common {

// A process of a machine, told apart from a later one of the same number by
// its start time.
struct Maker {
    std::string machine;  // 16 hex digits of the machine's id and host name
    std::string boot;     // the boot's id, 32 hex digits ("0" when unknown)
    pid_t pid = 0;
    uint64_t start = 0;   // clock ticks from boot to the process's start
};

Maker this_process();

// Whether the maker has ended: a maker on another machine never counts as gone.
bool maker_gone(const Maker& maker);

class MadeRecord {
public:
    MadeRecord() = default;

    // Records the file open as fd (-1: what is at made now, a file, folder or
    // link, not followed) as made at made by maker, in the folder records
    // (created when missing). made is taken as an absolute path; one whose
    // last part is empty, "." or ".." is refused. The error is the system's
    // text.
    [[nodiscard]] static Result<MadeRecord> write(const std::filesystem::path& records,
                                                  const std::filesystem::path& made, int fd = -1,
                                                  const Maker& maker = this_process());

    // Records the empty file open as fd, made at made only to hold the name
    // until a rename puts the real file there: it goes only while still empty.
    [[nodiscard]] static Result<MadeRecord> write_placeholder(const std::filesystem::path& records,
                                                              const std::filesystem::path& made, int fd);

    MadeRecord(MadeRecord&& other) noexcept;
    MadeRecord& operator=(MadeRecord&& other) noexcept;
    MadeRecord(const MadeRecord&) = delete;
    MadeRecord& operator=(const MadeRecord&) = delete;
    ~MadeRecord();  // drops the record

    // Forgets the record; what it names stays as it is. For a maker that
    // published, kept or removed it.
    void drop();

    // Lets go of the record without dropping it: once this process has ended,
    // what it names goes at the next sweep (unless kept).
    void leave() { m_file.clear(); }

    // Removes what the record names, when it is still the recorded file,
    // folder or link, and drops the record once that is gone, as
    // remove_recorded does. Whether the record went; either way this object
    // holds none afterwards. For a maker that gives up what it made.
    bool remove();

    // The record's own file; empty when there is none.
    const std::filesystem::path& file() const { return m_file; }

private:
    explicit MadeRecord(std::filesystem::path file) : m_file(std::move(file)) {}
    [[nodiscard]] static Result<MadeRecord> write_as(const std::filesystem::path& records,
                                                     const std::filesystem::path& made, int fd, const Maker& maker,
                                                     bool placeholder);
    std::filesystem::path m_file;
};

// Removes what makers gone from this machine left, as their records in
// records name it: a file or link is unlinked, a folder removed whole without
// following links; a path whose last part is empty, "." or ".." never. What
// the name leads to now must be the recorded file: the same kind, device and
// inode, and the same birth time and generation where the file system gives
// them. A record without one of those that the file system now gives (as
// earlier versions wrote them) proves nothing more, and its file stays. A
// record that names its card looks at that card only: where another card
// lies at that place, the record waits; the card back under another device
// number needs a birth time or generation besides the inode, which a file
// system may give anew at each mount. Records of what is gone or is another
// file now go too, but not while the file system that held it is away (a
// card taken out: the folder above it lies on another card, or without
// cards told, another device now); records of running makers and of other
// machines stay (unless this process left them to its sweeps), and so do
// paths that keep accepts.
// Errors leave the record for a later try. May wait as long as the file
// systems the records name do: call it where nothing waits on it.
void remove_made_leftovers(const std::filesystem::path& records,
                           const std::function<bool(const std::filesystem::path&)>& keep = {}) noexcept;

// Removes what the record in the file record (one of this process's) names,
// as a sweep would, and drops the record once it is gone: removed now, shown
// gone or another file while its card is there, or the record unreadable as
// one. Otherwise (its card taken out, an I/O error, a FUSE share that no
// longer answers) the record stays, and the sweeps of this process too take
// it as a leftover's, so that it goes once it can. Whether the record went;
// a record already gone counts as gone.
bool remove_recorded(const std::filesystem::path& record) noexcept;

}  // namespace common
