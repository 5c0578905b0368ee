#include "engine/job_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <unistd.h>

#include "media_fixture.h"
#include "support/fat_card.h"

namespace {

namespace fs = std::filesystem;

class JobFileTest : public testing_media::TempFolderTest {
protected:
    std::string read(const std::string& name) const {
        std::ifstream in(m_dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void put(const std::string& name, const std::string& text) const { std::ofstream(m_dir / name) << text; }
};

TEST_F(JobFileTest, CreatesOnlyWhatIsNotThere) {
    put("theirs.mov", "theirs");
    fs::create_symlink(m_dir / "theirs.mov", m_dir / "link.mov");
    fs::create_symlink(m_dir / "nowhere", m_dir / "dangling.mov");
    for (const std::string& name : {"theirs.mov", "link.mov", "dangling.mov"}) {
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
    qf_test::FatCard card(m_dir / "mount");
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
    if (!card.mounted()) GTEST_SKIP() << "mounting through FUSE is not allowed here: the card was left out";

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

TEST_F(JobFileTest, RemovesOnlyLeftoversThatNoJobHolds) {
    put("A001.0123456789abcdef.part.mov", "a dead job's");
    auto running = engine::JobFile::create_unique(m_dir, "A001", ".part.mov");
    ASSERT_TRUE(running) << running.error();
    std::set<std::string> kept{running->path().filename().string()};
    for (const char* name : {
             "A001.part.mov",                    // a fixed name: not made by a job
             "A001.mov",                         // the final name
             "B.0123456789abcdef.part.mov",      // another output's
             "A001.0123456789ABCDEF.part.mov",   // not the digits a job writes
             "A001.0123456789abcde.part.mov",    // 15 digits
             "A001.0123456789abcdef.part.mp4",   // another ending
             "xA001.0123456789abcdef.part.mov",
         }) {
        put(name, "theirs");
        kept.insert(name);
    }
    // Names of the pattern that are no regular file of ours.
    fs::create_symlink(m_dir / "A001.mov", m_dir / "A001.1111111111111111.part.mov");
    fs::create_directory(m_dir / "A001.2222222222222222.part.mov");
    kept.insert({"A001.1111111111111111.part.mov", "A001.2222222222222222.part.mov"});

    engine::remove_job_leftovers(m_dir, ".part.mov", [](std::string_view stem) { return stem == "A001"; });
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_dir)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(read("A001.mov"), "theirs");
}

}  // namespace
