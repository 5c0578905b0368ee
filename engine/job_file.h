#pragma once
// Files that one media job writes. Each is created exclusively and without
// following a link, written through its own descriptor (FFmpeg gets custom
// I/O over it, never the path to open), and removed again when the job drops
// it, unless it was published under its final name. A job so never writes,
// renames or deletes a file that it did not create. Owned by one job thread.
//
// A created file is recorded as this process's (common/made_files.h) until
// it is published, kept or removed, so what a killed job left goes with the
// sweep of the next start or job, and only that: names and locks prove
// nothing. A file that can't be removed when the job drops it (its card
// taken out) stays recorded, and goes with a sweep once the card is back.
// The sweep runs on a thread of its own, so no job waits on a share a record
// names. The files of the running jobs are listed process-wide, for the way
// out of the process.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/made_files.h"
#include "common/result.h"

extern "C" {
struct AVFormatContext;
struct AVIOContext;
}

namespace engine {

struct MediaOutput;

class JobFile {
public:
    // Creates path; an existing file (or link) there is an error: the system's text.
    [[nodiscard]] static common::Result<JobFile> create(const std::filesystem::path& path);

    // Creates "{stem}.{16 hex digits}{suffix}" in folder, a name no other job has.
    [[nodiscard]] static common::Result<JobFile> create_unique(const std::filesystem::path& folder,
                                                               std::string_view stem, std::string_view suffix);

    // Creates the temporary of a file to be published at destination: beside
    // it, "{stem}.{16 hex digits}.part{extension}". The stem is shortened
    // where the name would be too long for the folder. When the destination is
    // a file the user may write in a folder where they may make nothing, the
    // temporary is made in the temporary-files folder instead (and written
    // over it when published).
    [[nodiscard]] static common::Result<JobFile> create_beside(const std::filesystem::path& destination);

    // Opens path for writing, created or emptied, never through a link. For
    // names the caller made its own (and recorded); removed on drop like a
    // created file.
    [[nodiscard]] static common::Result<JobFile> open_truncated(const std::filesystem::path& path);

    JobFile(JobFile&& other) noexcept;
    JobFile& operator=(JobFile&& other) noexcept;
    JobFile(const JobFile&) = delete;
    JobFile& operator=(const JobFile&) = delete;
    ~JobFile();

    const std::filesystem::path& path() const { return m_path; }
    int fd() const { return m_fd; }

    // Makes the output write into this file through custom I/O. The output's
    // url becomes this path, for muxers that read their file back (faststart).
    [[nodiscard]] common::Result<void> attach(AVFormatContext* output);

    // Flushes FFmpeg's buffer and syncs the file; the system's text on failure.
    [[nodiscard]] common::Result<void> flush();

    enum class Publish { replace, no_replace };
    // Flushes, then renames the file to destination and syncs the folder. With
    // no_replace an existing destination stays and the error is "File exists
    // (os error 17)". With replace, a file there keeps its mode, owner, group
    // and extended attributes; where a rename can't keep them or its other
    // hard links, or can't be made (a folder closed to the user, someone
    // else's file in a sticky folder), this file's bytes are written over it in
    // place and the temporary removed. Never through a link. Afterwards the
    // file is no longer removed on drop.
    [[nodiscard]] common::Result<void> publish(const std::filesystem::path& destination, Publish how);

    // Leaves the file where it is when the job drops it (a result the caller hands on).
    void keep();

private:
    JobFile(std::filesystem::path path, int fd);
    [[nodiscard]] static common::Result<JobFile> adopt(std::filesystem::path path, int fd, bool made);
    void release();

    std::filesystem::path m_path;
    int m_fd = -1;
    uint64_t m_device = 0;  // identify the file, so a drop never removes another one
    uint64_t m_inode = 0;
    uint64_t m_id = 0;      // in the list of running jobs' files; 0: not listed
    common::MadeRecord m_record;  // none for an outside name, or when it could not be written
    AVIOContext* m_io = nullptr;
    bool m_published = false;
};

// Removes what ended processes of the program left, as the records of the
// data folder prove: job files and store temporaries whose maker is gone from
// this machine. Every other file stays. Errors are ignored. Waits as long as
// the file systems the records name: jobs ask for it with sweep_job_leftovers.
void remove_job_leftovers() noexcept;

// Asks the sweeper thread for remove_job_leftovers and returns at once: a
// record may name a path on a share that no longer answers. For the start of
// the program and of every job. Thread-safe.
void sweep_job_leftovers() noexcept;

// For the way out of the process: removes the unfinished files of every
// running job and refuses new ones and publishing ("stopped"). Thread-safe.
void remove_job_files_at_exit();

// An MP4 (or the named muxer's) output writing into file.
[[nodiscard]] common::Result<MediaOutput> create_media_output(JobFile& file, const char* muxer = "mp4");

}  // namespace engine
