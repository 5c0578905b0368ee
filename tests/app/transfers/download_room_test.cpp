#include "app/transfers/download.h"

#include "download_fixture.h"
#include "support/slow_mount.h"

namespace {

// A file system of the test's own for the download folder: a small disk on a
// loop device where the machine lets the test mount one; else the test's
// folder, with the reservation cut to what such a disk would hold.
class SmallDisk {
public:
    // kind: "ext4", "xfs" or "btrfs".
    SmallDisk(const std::filesystem::path& where, uint64_t bytes, const std::string& kind = "ext4")
        : m_disk(where / (kind + ".img"), where / ("disk-" + kind), bytes, kind) {
        if (!m_disk.mounted()) app::set_reservation_limit(bytes * 3 / 4);
    }
    ~SmallDisk() {
        if (!m_disk.mounted()) app::set_reservation_limit(std::nullopt);
    }
    const std::filesystem::path& path() const { return m_disk.root(); }
    bool mounted() const { return m_disk.mounted(); }
    uint64_t free() const { return m_disk.free(); }

private:
    qf_test::SmallDisk m_disk;
};

uint64_t blocks_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) : 0;
}

// A download larger than the free room takes none of it for good: what the
// reservation took is given back, the error says how much the file needs,
// and a retry checks the room again instead of trusting the file's length.
TEST_F(GetTest, ADownloadThatDoesNotFitGivesItsRoomBack) {
    SmallDisk disk(temp.path(), 64 * mib);
    if (!disk.mounted()) std::printf("no file system could be mounted: the reservation is cut instead\n");
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(disk.path().string())));
    const auto big = disk.path() / "big.bin";
    const auto data = disk.path() / "big.bin.qfpart", kept_note = disk.path() / "big.bin.qfparts.json";
    const std::string full = "couldn't make room for " + big.string() + ": No space left on device (os error 28); ";
    const uint64_t free_at_start = disk.free();

    auto fresh = app::qf_get(live, app::GetArgs{"b1", "http://127.0.0.1:9/big", "big.bin", 60 * mib, 8});
    ASSERT_FALSE(fresh);
    EXPECT_TRUE(fresh.error().starts_with(full + "the download needs 60.0 MiB and ")) << fresh.error();
    EXPECT_TRUE(fresh.error().ends_with(" are free")) << fresh.error();
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_FALSE(std::filesystem::exists(kept_note));
    if (disk.mounted()) {
        EXPECT_EQ(disk.free(), free_at_start);
    }

    RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
    auto fits = app::qf_get(live, app::GetArgs{"f1", server.url(), "fits.bin", content.size(), 3});
    ASSERT_TRUE(fits) << fits.error();

    // Left by a run that did not check the room: full length, one piece written.
    const std::string part = qf_test::pattern_bytes(60 * mib, 9);
    qf_test::write_file(data, part.substr(0, 8 * mib));
    std::filesystem::resize_file(data, part.size());
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    const std::string left_note = app::parts_note_text(app::PartsNote{part.size(), 8 * mib, {0}, "b1", st.st_ino});
    qf_test::write_file(kept_note, left_note);
    const uint64_t blocks = blocks_of(data), free_before_retry = disk.free();

    auto retry = app::qf_get(live, app::GetArgs{"b1", "http://127.0.0.1:9/big", "big.bin", part.size(), 8});
    ASSERT_FALSE(retry);
    EXPECT_TRUE(retry.error().starts_with(full + "the download needs 52.0 MiB more and ")) << retry.error();
    EXPECT_EQ(std::filesystem::file_size(data), part.size());
    // Taken back to the block but for the file system's own bookkeeping (a
    // block of its extent tree may stay).
    constexpr uint64_t bookkeeping = 64 << 10;
    EXPECT_LE(blocks_of(data) * 512, blocks * 512 + bookkeeping);
    EXPECT_EQ(qf_test::read_file(data).substr(0, 8 * mib), part.substr(0, 8 * mib));
    EXPECT_EQ(qf_test::read_file(kept_note), left_note);
    if (disk.mounted()) {
        EXPECT_GE(disk.free() + bookkeeping, free_before_retry);
    }
    EXPECT_TRUE(live.sent.copy().empty());
}

// Fills the free room of the file system below `folder` with a file of its own.
void fill_disk(const std::filesystem::path& file) {
    common::OwnedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    struct statvfs disk {};
    ASSERT_EQ(::fstatvfs(fd.get(), &disk), 0);
    for (size_t chunk : {size_t(mib), size_t(64 << 10), size_t(disk.f_bsize)}) {
        const std::string bytes(chunk, 'f');
        while (::write(fd.get(), bytes.data(), bytes.size()) == ssize_t(bytes.size())) {
        }
    }
    ::fsync(fd.get());
}

// A resume on a disk that filled up meanwhile keeps the room it had: its
// blocks need no reservation, only the note lacks one, and the text says so.
TEST_F(GetTest, AResumeOnADiskThatFilledUpKeepsItsRoom) {
    struct Case {
        std::string kind;
        uint64_t bytes;  // of the file system: at least what its tools make
    };
    std::vector<Case> cases = {{"ext4", 64 * mib}, {"xfs", 300 * mib}, {"btrfs", 128 * mib}};
    const std::string big = qf_test::pattern_bytes(40 * mib, 11);  // five pieces
    bool any = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        SmallDisk disk(temp.path(), c.bytes, c.kind);
        if (!disk.mounted()) {
            std::printf("no %s file system could be mounted here\n", c.kind.c_str());
            continue;
        }
        any = true;
        ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(disk.path().string())));
        const auto data = disk.path() / "big.bin.qfpart", kept_note = disk.path() / "big.bin.qfparts.json";
        auto get = [&](const std::string& url) {
            return app::qf_get(live, app::GetArgs{"b1", url, "big.bin", big.size(), 1});
        };
        {
            RangeServer first(big, [](uint64_t s, int) { return s == 0 ? Serve::ok : Serve::status403; });
            auto result = get(first.url());
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "the link ran out");
        }
        const uint64_t blocks = blocks_of(data);
        EXPECT_GE(blocks * 512, big.size());  // the whole file's room is the download's
        const std::string left_note = qf_test::read_file(kept_note);

        // Another program takes the rest of the disk.
        fill_disk(disk.path() / "filler");
        RangeServer server(big, [](uint64_t, int) { return Serve::ok; });
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(call);
            auto resumed = get(server.url());
            ASSERT_FALSE(resumed);
            EXPECT_EQ(resumed.error(),
                      "couldn't write " + kept_note.string() + ": No space left on device (os error 28)");
            EXPECT_EQ(blocks_of(data), blocks);
            EXPECT_EQ(std::filesystem::file_size(data), big.size());
            EXPECT_EQ(qf_test::read_file(kept_note), left_note);
        }
        EXPECT_TRUE(server.starts().empty());
        std::filesystem::remove(disk.path() / "filler");
        auto finished = get(server.url());
        ASSERT_TRUE(finished) << finished.error();
        auto starts = server.starts();
        EXPECT_EQ(std::set<uint64_t>(starts.begin(), starts.end()),
                  (std::set<uint64_t>{8 * mib, 16 * mib, 24 * mib, 32 * mib}));
        EXPECT_EQ(qf_test::first_difference(qf_test::read_file(disk.path() / "big.bin"), big), std::nullopt);
    }
    if (!any) GTEST_SKIP() << "no file system could be mounted here";
}

// A camera card of its own: a FAT image mounted through FUSE, where a file
// grows only by being written. The pieces go in order there, and an
// interrupted download resumes after the pieces it wrote.
TEST_F(GetTest, DownloadsOntoAFatCardInOrder) {
    qf_test::FatCard fat(temp.path() / "card.img", temp.path() / "card", 64);
    if (!fat.mounted()) GTEST_SKIP() << fat.why_not();
    const auto& card = fat.root();
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(card.string())));
    {
        RangeServer refusing(content, [](uint64_t s, int) { return s == 16 * mib ? Serve::status403 : Serve::ok; });
        auto result = app::qf_get(live, args(refusing.url(), 3));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "the link ran out");
        EXPECT_EQ(refusing.starts(), (std::vector<uint64_t>{0, 8 * mib, 16 * mib}));
    }
    auto kept = app::parse_parts_note(qf_test::read_file(card / "cam/clip.mov.qfparts.json"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->done, (std::vector<uint32_t>{0, 1}));

    RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
    auto result = app::qf_get(live, args(server.url(), 3));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(server.starts(), std::vector<uint64_t>{16 * mib});
    EXPECT_EQ(nlohmann::json::parse(*result)["path"], (card / "cam/clip.mov").string());
    EXPECT_EQ(qf_test::first_difference(qf_test::read_file(card / "cam/clip.mov"), content), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(card / "cam/clip.mov.qfparts.json"));
}

// A full card: the write that finds no room ends the call at once, without
// the retries that could only meet the same answer, and the text says how much
// more the download needs. fusefat answers a full card's write with EPERM.
TEST_F(GetTest, AFullCardEndsTheDownloadAtOnceWithWhatItNeeds) {
    qf_test::FatCard fat(temp.path() / "card.img", temp.path() / "card", 16);
    if (!fat.mounted()) GTEST_SKIP() << fat.why_not();
    const auto& card = fat.root();
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(card.string())));
    const auto data = card / "cam/clip.mov.qfpart";
    struct Case {
        std::string name;
        std::vector<Version> versions;  // answering in turns
        size_t asked;                   // requests of the call: none repeated
    };
    std::vector<Case> cases = {
        {"pieces in order", {{content, "\"a\"", ""}}, 2},
        // The pieces disagree, so the file is read once more from one answer.
        {"the whole file in order", {{content, "\"n1\"", ""}, {content, "\"n2\"", ""}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(card / "cam");
        ChangingStorage storage(c.versions, true, [&](int n) { return (n - 1) % int(c.versions.size()); });
        auto result = app::qf_get(live, args(storage.url(), 3));
        ASSERT_FALSE(result);
        const uint64_t need = content.size() - std::filesystem::file_size(data);
        EXPECT_TRUE(result.error().starts_with(fmt::format(
            "couldn't write {}: Operation not permitted (os error 1); the download needs {:.1f} MiB more and ",
            data.string(), double(need) / mib)))
            << result.error();
        EXPECT_TRUE(result.error().ends_with(" are free")) << result.error();
        EXPECT_EQ(storage.requests().size(), c.asked);
        EXPECT_TRUE(live.sent.copy().empty());
    }
}

// A card that refuses a write while it has room says the system's own text,
// not lack of room: a failing card, or a driver's own limit (fusefat stops a
// file at 2 GiB; here a card of the tests' own stops it at 12 MiB). The
// refused write is asked again as any failed write is. A file past FAT's
// limit fails before its first request, saying so.
TEST_F(GetTest, ACardWithRoomSaysWhatReallyFailed) {
    bool any = false;
    {
        qf_test::SlowMount card(temp.path() / "backing", temp.path() / "limited", {.grow_limit = 12 * mib});
        if (card.mounted()) {
            any = true;
            ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(card.root().string())));
            RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
            auto result = app::qf_get(live, args(server.url(), 3));
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(),
                      "couldn't write " + (card.root() / "cam/clip.mov.qfpart").string() +
                          ": Operation not permitted (os error 1)");
            const std::vector<uint64_t> once_then_six = {0, 8 * mib, 8 * mib, 8 * mib, 8 * mib, 8 * mib, 8 * mib};
            EXPECT_EQ(server.starts(), once_then_six);
            auto kept = app::parse_parts_note(qf_test::read_file(card.root() / "cam/clip.mov.qfparts.json"));
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->done, std::vector<uint32_t>{0});
        }
    }
    qf_test::FatCard fat(temp.path() / "card.img", temp.path() / "card", 16);
    if (fat.mounted()) {
        any = true;
        ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(fat.root().string())));
        const uint64_t past_limit = 4096 * mib;
        auto result = app::qf_get(live, app::GetArgs{"d1", "http://127.0.0.1:9/big", "cam/clip.mov", past_limit, 3});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "couldn't make room for " + (fat.root() / "cam/clip.mov").string() +
                                      ": File too large (os error 27); a file on FAT holds at most 4 GiB less one "
                                      "byte");
        EXPECT_FALSE(std::filesystem::exists(fat.root() / "cam/clip.mov.qfpart"));
    }
    if (!any) GTEST_SKIP() << "no card could be mounted through FUSE here";
}

// A card too full to lengthen the data file: the call fails before any
// request, with the whole file's need, and leaves no data file behind.
TEST_F(GetTest, ACardTooFullToLengthenTheFileSaysWhatTheDownloadNeeds) {
    // exFAT allocates a file's clusters when it is lengthened.
    qf_test::FatCard card(temp.path() / "exfat.img", temp.path() / "exfat", 16, qf_test::CardKind::exfat);
    if (!card.mounted()) GTEST_SKIP() << "no exFAT card could be mounted through FUSE here";
    const auto folder = temp.path() / "exfat";
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(folder.string())));
    RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
    auto result = app::qf_get(live, args(server.url(), 3));
    ASSERT_FALSE(result);
    const std::string full = "couldn't make room for " + (folder / "cam/clip.mov").string() +
                             ": No space left on device (os error 28); the download needs 20.0 MiB and ";
    EXPECT_TRUE(result.error().starts_with(full)) << result.error();
    EXPECT_TRUE(result.error().ends_with(" are free")) << result.error();
    EXPECT_TRUE(server.starts().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "cam/clip.mov.qfpart"));
}

// On a card, names that differ only in case are one data file, though its
// FUSE driver numbers the two spellings as two nodes: the second download is
// refused as one of the same file, and the first finishes unharmed.
TEST_F(GetTest, TwoSpellingsOfOneNameOnAFatCardAreOneDownload) {
    qf_test::FatCard fat(temp.path() / "card.img", temp.path() / "card", 64);
    if (!fat.mounted()) GTEST_SKIP() << fat.why_not();
    const auto& card = fat.root();
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(card.string())));
    StallingServer stalling(content);
    auto first = std::async(std::launch::async, [&] { return app::qf_get(live, args(stalling.url(), 1)); });
    stalling.wait_asked();

    // A storage that answers at once: were the second let in, it would finish.
    RangeServer answering(content, [](uint64_t, int) { return Serve::ok; });
    auto second = args(answering.url());
    second.key = "d2";
    second.rel = "cam/CLIP.MOV";
    auto result = app::qf_get(live, second);
    app::qf_abort(live, "d1");
    EXPECT_EQ(first.get().error(), "cancelled");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "couldn't open " + (card / "cam/CLIP.MOV.qfpart").string() + ": another download of this file is running");
    EXPECT_TRUE(answering.starts().empty());
}

}  // namespace
