#include "engine/job_file.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/made_files.h"
#include "common/text.h"
#include "engine/cut.h"
#include "engine/proxy.h"
#include "media_fixture.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/fat_card.h"
#include "support/eventually.h"
#include "support/slow_mount.h"
#include "support/small_disk.h"
#include "support/test_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sweep runs on a thread of its own.
bool eventually(const std::function<bool()>& done) { return qf_test::eventually(done, 60s); }

// The records go to a data folder of the test's own, beside its folder.
class JobFileTest : public testing_media::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        m_data = m_dir.string() + "-data";
        ::setenv("XDG_DATA_HOME", m_data.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        fs::remove_all(m_data);
        TempFolderTest::TearDown();
    }
    std::string read(const std::string& name) const {
        std::ifstream in(m_dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void put(const std::string& name, const std::string& text) const { std::ofstream(m_dir / name) << text; }

    fs::path m_data;
};

TEST_F(JobFileTest, CreatesOnlyWhatIsNotThere) {
    put("theirs.mov", "theirs");
    fs::create_symlink(m_dir / "theirs.mov", m_dir / "link.mov");
    fs::create_symlink(m_dir / "nowhere", m_dir / "dangling.mov");
    for (const std::string name : {"theirs.mov", "link.mov", "dangling.mov"}) {
        SCOPED_TRACE(name);
        auto file = engine::JobFile::create(m_dir / name);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), "File exists (os error 17)");
    }
    EXPECT_EQ(read("theirs.mov"), "theirs");
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));

    auto truncated = engine::JobFile::open_truncated(m_dir / "link.mov");
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read("theirs.mov"), "theirs");
}

TEST_F(JobFileTest, UniqueNamesAndRemovalOfWhatTheJobMade) {
    std::set<fs::path> names;
    {
        std::vector<engine::JobFile> files;
        for (int i = 0; i < 20; ++i) {
            auto file = engine::JobFile::create_unique(m_dir, "pv-0123456789abcdef", ".part.mp4");
            ASSERT_TRUE(file) << file.error();
            const std::string name = file->path().filename().string();
            EXPECT_EQ(name.size(), std::string("pv-0123456789abcdef.").size() + 16 + std::string(".part.mp4").size());
            EXPECT_TRUE(name.ends_with(".part.mp4"));
            names.insert(file->path());
            files.push_back(*std::move(file));
        }
        EXPECT_EQ(names.size(), 20u);
        // A file put in the place of one of them after it was made is not the job's.
        fs::path swapped = files.front().path();
        fs::remove(swapped);
        put(swapped.filename().string(), "theirs");
    }
    std::vector<fs::path> left(fs::directory_iterator(m_dir), {});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(read(left[0].filename().string()), "theirs");
}

TEST_F(JobFileTest, PublishesWithOrWithoutReplacing) {
    // A local folder, and a FAT card through FUSE: no no-replace rename, no
    // hard links, names that ignore case.
    qf_test::FatCard card(m_dir / "card.img", m_dir / "card");
    std::vector<fs::path> places{m_dir / "local"};
    if (card.mounted()) places.push_back(card.root());
    fs::create_directories(places.front());
    for (const fs::path& folder : places) {
        SCOPED_TRACE(folder.string());
        auto read_in = [&](const std::string& name) {
            std::ifstream in(folder / name);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        std::ofstream(folder / "final.mp4") << "older";
        auto kept = engine::JobFile::create(folder / "a.part");
        ASSERT_TRUE(kept) << kept.error();
        auto refused = kept->publish(folder / "final.mp4", engine::JobFile::Publish::no_replace);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "File exists (os error 17)");
        EXPECT_EQ(read_in("final.mp4"), "older");

        ASSERT_TRUE(kept->publish(folder / "final.mp4", engine::JobFile::Publish::replace));
        EXPECT_EQ(kept->path(), folder / "final.mp4");
        EXPECT_EQ(read_in("final.mp4"), "");

        auto fresh = engine::JobFile::create(folder / "b.part");
        ASSERT_TRUE(fresh) << fresh.error();
        ASSERT_TRUE(::write(fresh->fd(), "fresh", 5) == 5);
        auto named = fresh->publish(folder / "new.mp4", engine::JobFile::Publish::no_replace);
        ASSERT_TRUE(named) << named.error();
        EXPECT_EQ(read_in("new.mp4"), "fresh");
        kept = common::fail("dropped");
        fresh = common::fail("dropped");
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        names.erase("CARD");  // the card's label, as fusefat lists it
        EXPECT_EQ(names, (std::set<std::string>{"final.mp4", "new.mp4"}));
    }
    if (!card.mounted()) GTEST_SKIP() << card.why_not() << ": the card was left out";

    // On the card a name in another case is the same file, and stays.
    std::ofstream(card.root() / "CLIP.MOV") << "theirs";
    auto other = engine::JobFile::create(card.root() / "c.part");
    ASSERT_TRUE(other) << other.error();
    auto refused = other->publish(card.root() / "clip.mov", engine::JobFile::Publish::no_replace);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "File exists (os error 17)");
    std::ifstream in(card.root() / "CLIP.MOV");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
}

// A destination name near the file system's limit: the temporary's stem is
// shortened at a character's start and the destination keeps its whole name.
TEST_F(JobFileTest, TheTemporaryOfALongNameFitsBesideIt) {
    std::string stem;
    while (stem.size() < 246) stem += "\xc3\xa9";  // two bytes a character
    const fs::path destination = m_dir / (stem + ".mov");
    auto file = engine::JobFile::create_beside(destination);
    ASSERT_TRUE(file) << file.error();
    const std::string name = file->path().filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(common::is_utf8(name)) << name;
    EXPECT_TRUE(name.ends_with(".part.mov")) << name;
    EXPECT_TRUE(stem.starts_with(name.substr(0, name.size() - std::string(".0123456789abcdef.part.mov").size())));
    ASSERT_TRUE(file->publish(destination, engine::JobFile::Publish::replace));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(m_dir), {}), std::vector<fs::path>{destination});
}

// A job that ends while its card is away can't remove its temporary: the
// record stays. A card taken out under the job comes back under another
// device number, and a sweep then removes the temporary; a FUSE share whose
// server ended answers nothing, and its temporary stays recorded meanwhile.
TEST_F(JobFileTest, ATemporaryWhoseCardWentAwayStaysRecordedUntilItGoes) {
    qf_test::SmallDisk card(m_dir / "card.img", m_dir / "card", 16 << 20);
    if (!card.mounted()) GTEST_SKIP() << "no card on a loop device could be mounted here";
    const fs::path records = platform::made_records_folder();
    fs::create_directories(card.root() / "DCIM");
    auto file = engine::JobFile::create_beside(card.root() / "DCIM" / "clip.mov");
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(::write(file->fd(), "part", 4), 4);
    const fs::path temporary = file->path();
    card.take_out();
    file = common::fail("the card went away");
    EXPECT_FALSE(fs::is_empty(records));
    engine::remove_job_leftovers();
    EXPECT_FALSE(fs::is_empty(records)) << "with the card away";
    ASSERT_TRUE(card.put_back());
    EXPECT_EQ(read(temporary.lexically_relative(m_dir).string()), "part");
    engine::remove_job_leftovers();
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(fs::is_empty(records));

    qf_test::SlowMount share(m_dir / "backing", m_dir / "share");
    if (!share.mounted()) GTEST_SKIP() << share.why_not() << ": the share was left out";
    auto on_share = engine::JobFile::create_beside(share.root() / "clip.mov");
    ASSERT_TRUE(on_share) << on_share.error();
    const fs::path backed = m_dir / "backing" / on_share->path().filename();
    share.end_server();
    on_share = common::fail("the share went away");
    engine::remove_job_leftovers();
    EXPECT_TRUE(fs::exists(backed));
    EXPECT_FALSE(fs::is_empty(records)) << "with the share gone";
}

// Run as a child by the test below: makes the temporaries of a cut beside
// its destination, of a proxy and of a compressed cut in the temporary folder,
// names them, and holds them until it is killed.
TEST(JobFileChild, HoldsTemporariesUntilKilled) {
    const char* folder = std::getenv("QF_TEST_JOB_FOLDER");
    if (!qf_test::in_test_child() || !folder) GTEST_SKIP() << "only as the child of a job file test";
    std::vector<engine::JobFile> files;
    auto hold = [&](common::Result<engine::JobFile> made) {
        ASSERT_TRUE(made) << made.error();
        std::printf("made %s\n", made->path().c_str());
        files.push_back(*std::move(made));
    };
    hold(engine::JobFile::create_beside(fs::path(folder) / "Videos" / "clip.mov"));
    hold(engine::JobFile::create_beside(fs::path(folder) / "Proxy" / "camera.mov"));
    hold(engine::JobFile::create_unique(fs::temp_directory_path(), "qf-part-" + std::to_string(::getpid()), ".mkv"));
    std::puts("ready");
    std::fflush(stdout);
    ::pause();
}

// Names prove nothing: files of the user named like temporaries stay, and so
// do the files of a job that runs; what a killed job made goes at the next job.
TEST_F(JobFileTest, AKilledJobsFilesGoAtTheNextJobAndFilesNamedLikeThemStay) {
    for (const char* folder : {"Videos", "Proxy", "tmp"}) fs::create_directories(m_dir / folder);
    const std::vector<std::string> theirs{"Videos/clip.0123456789abcdef.part.mov",
                                          "Proxy/camera.0123456789abcdef.part.mov",
                                          "tmp/qf-part-123.0123456789abcdef.mkv"};
    for (const std::string& name : theirs) put(name, "theirs");
    const std::vector<std::string> env{"QF_TEST_JOB_FOLDER=" + m_dir.string(), "TMPDIR=" + (m_dir / "tmp").string()};
    qf_test::ChildProcess child("JobFileChild.HoldsTemporariesUntilKilled", env);
    std::vector<fs::path> killed;
    for (auto line = child.line(); line && *line != "ready"; line = child.line())
        if (line->starts_with("made ")) killed.emplace_back(line->substr(5));
    ASSERT_EQ(killed.size(), 3u);
    auto running = engine::JobFile::create_beside(m_dir / "Videos" / "clip.mov");
    ASSERT_TRUE(running) << running.error();

    engine::remove_job_leftovers();  // as at a start: the child runs
    for (const fs::path& file : killed) EXPECT_TRUE(fs::exists(file)) << file;
    child.kill();
    auto next = engine::JobFile::create_beside(m_dir / "Proxy" / "camera.mov");
    ASSERT_TRUE(next) << next.error();
    for (const fs::path& file : killed) EXPECT_TRUE(eventually([&] { return !fs::exists(file); })) << file;
    for (const std::string& name : theirs) EXPECT_EQ(read(name), "theirs") << name;
    EXPECT_TRUE(fs::exists(running->path()));
    running = common::fail("dropped");
    next = common::fail("dropped");
    EXPECT_TRUE(fs::is_empty(m_data / "app.quillfen.desktop" / "made"));
}

// A record naming a path on a share that stopped answering (a dead NFS hard
// mount, a stuck sshfs): the sweep waits there on its own thread, while jobs
// on the local disk start, stop and end; once the share answers the sweep
// goes on.
TEST_F(JobFileTest, NoJobNorItsStopWaitsOnAShareARecordNames) {
    qf_test::SlowMount share(m_dir / "backing", m_dir / "share", {.hang_switch = true});
    if (!share.mounted()) GTEST_SKIP() << share.why_not();
    const fs::path leftover = share.root() / "clip.0123456789abcdef.part.mov";
    std::ofstream(leftover) << "an ended job's";
    common::Maker gone = common::this_process();
    ++gone.start;  // this number's earlier process
    auto record = common::MadeRecord::write(platform::made_records_folder(), leftover, -1, gone);
    ASSERT_TRUE(record) << record.error();
    record->leave();

    share.hang();
    engine::sweep_job_leftovers();  // as at a start
    // Each job on a thread, so a hang shows as a failure: the share answers
    // again after the bound and the job ends.
    auto within_bound = [&](std::function<common::Result<void>()> job) {
        auto result = std::make_shared<std::promise<common::Result<void>>>();
        std::thread([job, result] { result->set_value(job()); }).detach();
        auto done = result->get_future();
        if (done.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the job waited on the share";
            share.unhang();
        }
        return done.get();
    };
    auto published = within_bound([&]() -> common::Result<void> {
        auto file = TRY(engine::JobFile::create_beside(m_dir / "clip.mov"));
        return file.publish(m_dir / "clip.mov", engine::JobFile::Publish::no_replace);
    });
    EXPECT_TRUE(published) << published.error();
    auto cut = within_bound([&] {
        return engine::copy_part(testing_media::fixture("clip.mp4"), (m_dir / "part.mov").string(), 0, 1);
    });
    EXPECT_TRUE(cut) << cut.error();
    auto stopped = within_bound([&]() -> common::Result<void> {
        engine::ProxyJob job{.source = testing_media::fixture("long.m2ts"), .output = (m_dir / "Proxy" / "long.mov").string(),
                             .stop = std::make_shared<std::atomic<bool>>(false)};
        job.progress = [stop = job.stop](const std::string&, uint64_t, double) { stop->store(true); };
        TRY(engine::make_proxy(job));
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "stopped");

    share.unhang();
    EXPECT_TRUE(eventually([&] { return !fs::exists(leftover); }));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(platform::made_records_folder()); }));
}

// Run as a child by the test below: publishes a finished file without
// replacing, where only an empty placeholder can hold the name, and is killed
// by the kernel at its first plain rename, the one over that placeholder.
TEST(JobFileChild, IsKilledBetweenThePlaceholderAndTheRename) {
    const char* folder = std::getenv("QF_TEST_JOB_FOLDER");
    if (!qf_test::in_test_child() || !folder) GTEST_SKIP() << "only as the child of a job file test";
    const fs::path destination = fs::path(folder) / "clip.mov";
    auto file = engine::JobFile::create_beside(destination);
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(::write(file->fd(), "finished", 8), 8);
    ASSERT_TRUE(qf_test::kill_at_calls({SYS_rename}));
    (void)file->publish(destination, engine::JobFile::Publish::no_replace);
    std::_Exit(3);  // not reached: the kernel ends it first
}

// On file systems without links, and without renames over a name, the name
// is held by an empty file until the rename: a kill in between leaves no
// empty file for the user or a proxy's check to take for the output.
TEST_F(JobFileTest, AKillBeforeTheRenameLeavesNoEmptyFileAtTheOutput) {
    qf_test::SlowMount share(m_dir / "backing", m_dir / "share", {.no_link = true, .no_replace_rename = true});
    qf_test::FatCard card(m_dir / "card.img", m_dir / "card");
    std::vector<fs::path> places;
    if (share.mounted()) places.push_back(share.root());
    if (card.mounted()) places.push_back(card.root());
    if (places.empty()) GTEST_SKIP() << share.why_not() << "; " << card.why_not();
    auto names = [](const fs::path& folder) {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
        found.erase("CARD");  // the card's label, as fusefat lists it
        return found;
    };
    for (const fs::path& folder : places) {
        SCOPED_TRACE(folder.string());
        qf_test::ChildProcess child("JobFileChild.IsKilledBetweenThePlaceholderAndTheRename",
                                    {"QF_TEST_JOB_FOLDER=" + folder.string()});
        EXPECT_EQ(child.wait(), 128 + SIGSYS);
        ASSERT_EQ(names(folder).size(), 2u);  // the finished temporary and the empty placeholder
        EXPECT_EQ(fs::file_size(folder / "clip.mov"), 0u);

        engine::remove_job_leftovers();  // as the next start does
        EXPECT_EQ(names(folder), std::set<std::string>{});
        EXPECT_TRUE(fs::is_empty(platform::made_records_folder()));

        // Publishing there takes a free name, and only a free one.
        std::ofstream(folder / "theirs.mov") << "theirs";
        for (const char* name : {"clip.mov", "theirs.mov"}) {
            SCOPED_TRACE(name);
            auto file = engine::JobFile::create_beside(folder / name);
            ASSERT_TRUE(file) << file.error();
            ASSERT_EQ(::write(file->fd(), "new", 3), 3);
            auto named = file->publish(folder / name, engine::JobFile::Publish::no_replace);
            EXPECT_EQ(named ? std::string("published") : named.error(),
                      name == std::string("clip.mov") ? "published" : "File exists (os error 17)");
        }
        EXPECT_EQ(names(folder), (std::set<std::string>{"clip.mov", "theirs.mov"}));
        std::ifstream in(folder / "theirs.mov");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
        EXPECT_TRUE(fs::is_empty(platform::made_records_folder()));
    }
}

}  // namespace
