// The model catalogue, measured speeds, the installed check and the choice,
// with the generated test model standing in for the published files.

#include "engine/transcription/models.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "config/model_repository.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

const fs::path test_model = QF_FIXTURE_DIR "/ggml-test.bin";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates any existing file, so it can replace the model or measured.json in place.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The system tool prints 64 hex digits first; digest holds 65 zeroed chars so the last stays the
// terminator, and a failed pipe or short read gives "" so the comparison fails.
std::string sha256sum(const fs::path& path) {
    std::string command = "sha256sum '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::array<char, 65> digest{};
    if (!pipe || fread(digest.data(), 1, 64, pipe.get()) != 64) return "";
    return digest.data();
}

class Models : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qf-models-XXXXXX").string();
        m_folder = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        // An empty override is what CatalogueIsThePublishedPair runs under, and it expects the
        // published pair, so each test must leave the catalogue this way.
        set_model_catalogue_for_tests({});
        fs::remove_all(m_folder);
    }

    // Both catalogue ids stand for the test model.
    void use_test_catalogue() {
        // Both entries carry the test model's digest and size, so a copy of the test model under
        // either file name counts as that model; value() throws if hashing fails.
        std::string digest = hash_model_file(test_model).value();
        uint64_t size = fs::file_size(test_model);
        set_model_catalogue_for_tests({
            {large_model_id, "ggml-large-v3-turbo-q5_0.bin", "", digest, "test", size},
            {small_model_id, "ggml-small.bin", "", digest, "test", size},
        });
    }
    // copy_file fails if the target already exists, so each file is installed once per test.
    void install(const std::string& file) { fs::copy_file(test_model, m_folder / file); }

    fs::path m_folder;
};

TEST_F(Models, CatalogueIsThePublishedPair) {
    auto catalogue = model_catalogue();
    ASSERT_EQ(catalogue.size(), 2u);
    std::string base = config::model_repository_base();
    EXPECT_EQ(catalogue[0].id, "large-v3-turbo-q5_0");
    EXPECT_EQ(catalogue[0].file, "ggml-large-v3-turbo-q5_0.bin");
    EXPECT_EQ(catalogue[0].url, base + "/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin");
    EXPECT_EQ(catalogue[0].size, 574041195u);
    EXPECT_EQ(catalogue[1].id, "small");
    EXPECT_EQ(catalogue[1].file, "ggml-small.bin");
    EXPECT_EQ(catalogue[1].size, 487601967u);
    // Every digest must be 64 lowercase hex digits; find_model_spec matches ids exactly, so
    // "Small" and "" are not found.
    for (const auto& spec : catalogue) {
        EXPECT_EQ(spec.sha256.size(), 64u);
        EXPECT_EQ(spec.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_TRUE(find_model_spec("small").has_value());
    EXPECT_FALSE(find_model_spec("Small").has_value());
    EXPECT_FALSE(find_model_spec("").has_value());
}

TEST_F(Models, MeasuredSpeedsAreAllOrNothing) {
    struct Case {
        const char* name;
        std::string text;
        MeasuredSpeeds expected;
    };
    std::vector<Case> cases = {
        {"numbers", " {\"large-v3-turbo-q5_0\":0.42,\"small\":2}\n", {{"large-v3-turbo-q5_0", 0.42}, {"small", 2.0}}},
        {"last of a repeated key", R"({"small":1,"small":3e-1})", {{"small", 0.3}}},
        {"null value", R"({"small":1,"large-v3-turbo-q5_0":null})", {}},
        {"text value", R"({"small":"1"})", {}},
        {"trailing text", R"({"small":1} x)", {}},
        {"not an object", "[1]", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(m_folder / "measured.json", c.text);
        EXPECT_EQ(read_measured(m_folder), c.expected);
    }
    fs::remove(m_folder / "measured.json");
    // A missing file reads as no measurements at all.
    EXPECT_TRUE(read_measured(m_folder).empty());
    // Keys come out sorted whatever the input order, and numbers in their shortest form (0.1,
    // 1.25).
    EXPECT_EQ(measured_text({{"small", 0.1}, {"large-v3-turbo-q5_0", 1.25}}),
              R"({"large-v3-turbo-q5_0":1.25,"small":0.1})");
}

TEST_F(Models, DigestMatchesTheSystemTool) {
    EXPECT_EQ(hash_model_file(test_model).value(), sha256sum(test_model));
    // The error is the path followed by the system's text for the missing file and its error
    // number.
    EXPECT_EQ(hash_model_file(m_folder / "none").error(),
              (m_folder / "none").string() + ": No such file or directory (os error 2)");
}

TEST_F(Models, InstalledCheckUsesLengthThenStampThenDigest) {
    use_test_catalogue();
    ModelSpec small = find_model_spec("small").value();
    fs::path model = m_folder / "ggml-small.bin";
    fs::path stamp = m_folder / "ggml-small.bin.verified";
    EXPECT_FALSE(model_installed(m_folder, small));

    // One byte short: not installed, not hashed (no stamp).
    std::string bytes = read_file(test_model);
    // One byte short: the length check rejects it before any hashing, so no stamp is written.
    write_file(model, bytes.substr(0, bytes.size() - 1));
    EXPECT_FALSE(model_installed(m_folder, small));
    EXPECT_FALSE(fs::exists(stamp));

    // Right length, other bytes: not installed, left on disk, no stamp.
    std::string other = bytes;
    // Flipping one bit of the middle byte keeps the length, so only the digest can reject it; the
    // file is kept on disk.
    other[other.size() / 2] ^= 1;
    write_file(model, other);
    EXPECT_FALSE(model_installed(m_folder, small));
    EXPECT_TRUE(fs::exists(model));
    EXPECT_FALSE(fs::exists(stamp));

    // The published bytes: installed, stamped with length and modification time.
    write_file(model, bytes);
    // Success returns the model's path; the stamp is expected to read: digest, byte length, then
    // the modification time with seconds and nanoseconds as stat reports them.
    EXPECT_EQ(model_installed(m_folder, small), model);
    struct stat status {};
    ASSERT_EQ(::stat(model.c_str(), &status), 0);
    EXPECT_EQ(read_file(stamp), small.sha256 + " " + std::to_string(bytes.size()) + " Some(SystemTime { tv_sec: " +
                                    std::to_string(status.st_mtim.tv_sec) + ", tv_nsec: " +
                                    std::to_string(status.st_mtim.tv_nsec) + " })");

    // A matching stamp stands in for the digest: changed bytes under the old
    // modification time go unnoticed; a new modification time costs a digest.
    {
        // Opened for reading and writing, so the one byte is changed in place without truncating;
        // this also moves the modification time.
        std::fstream patch(model, std::ios::in | std::ios::out | std::ios::binary);
        patch.seekp(100);
        patch.put(static_cast<char>(bytes[100] ^ 1));
    }
    // UTIME_OMIT leaves the access time alone while the old modification time is put back, so
    // length and time match the stamp and the changed byte is trusted without a digest.
    timespec old_times[2] = {{0, UTIME_OMIT}, status.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), old_times, 0), 0);
    EXPECT_EQ(model_installed(m_folder, small), model);
    // A different modification time no longer matches the stamp, so the file is hashed and the
    // patched byte makes it fail.
    timespec new_times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), new_times, 0), 0);
    EXPECT_FALSE(model_installed(m_folder, small));

    // A new modification time over the right bytes: hashed once, stamp rewritten.
    write_file(model, bytes);
    // Good bytes under a new time with 5 ns: the digest passes and the stamp is rewritten,
    // nanoseconds included.
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), times, 0), 0);
    EXPECT_EQ(model_installed(m_folder, small), model);
    EXPECT_EQ(read_file(stamp), small.sha256 + " " + std::to_string(bytes.size()) +
                                    " Some(SystemTime { tv_sec: 1700000000, tv_nsec: 5 })");
}

TEST_F(Models, ChoiceFollowsPageThenMeasurementThenHardware) {
    use_test_catalogue();
    // The first field is memory in GiB (the case "arm with 8 GiB" uses arm8) and the last marks an
    // arm machine ("not arm" uses x86).
    HardwareInfo arm16{16.0, 8, 8, true}, arm8{8.0, 4, 8, true}, arm7{7.0, 4, 8, true}, x86{64.0, 8, 16, false};
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::optional<double> factor;
        HardwareInfo hardware;
        const char* chosen;
    };
    // A page id naming a catalogue entry decides even over the hardware; an empty or unknown id is
    // passed over; a factor of exactly 1.0 leaves it to the hardware; without a factor, arm with 8
    // GiB gets the large model while 7 GiB or not arm gets small.
    std::vector<Case> cases = {
        {"page's small", "small", std::nullopt, arm16, "small"},
        {"empty id", "", 2.0, x86, "large-v3-turbo-q5_0"},
        {"unknown id", "medium", 2.0, x86, "large-v3-turbo-q5_0"},
        {"factor 1.0 leaves it to the hardware", std::nullopt, 1.0, arm16, "large-v3-turbo-q5_0"},
        {"factor 1.01", std::nullopt, 1.01, HardwareInfo{64.0, 8, 8, true}, "small"},
        {"arm with 8 GiB", std::nullopt, std::nullopt, arm8, "large-v3-turbo-q5_0"},
        {"arm with 7 GiB", std::nullopt, std::nullopt, arm7, "small"},
        {"not arm", std::nullopt, std::nullopt, x86, "small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_model(m_folder, c.id, c.factor, c.hardware).spec.id, c.chosen);
    }

    // Fallback: only for the large model, and only when "small" is installed.
    ModelChoice large = choose_model(m_folder, "large-v3-turbo-q5_0", std::nullopt, x86);
    EXPECT_FALSE(large.path);
    EXPECT_FALSE(large.fallback);
    // Installing the test model as ggml-small.bin satisfies the small entry, whose test digest is
    // the test model's, so the large choice now carries small as its fallback; small chosen
    // directly gets a path and no fallback.
    install("ggml-small.bin");
    large = choose_model(m_folder, "large-v3-turbo-q5_0", std::nullopt, x86);
    ASSERT_TRUE(large.fallback);
    EXPECT_EQ(large.fallback->spec.id, "small");
    EXPECT_EQ(large.fallback->path, m_folder / "ggml-small.bin");
    ModelChoice small = choose_model(m_folder, "small", std::nullopt, x86);
    EXPECT_EQ(small.path, m_folder / "ggml-small.bin");
    EXPECT_FALSE(small.fallback);

    write_file(m_folder / "measured.json", R"({"large-v3-turbo-q5_0":1.5})");
    // Reads only the large model's entry of measured.json.
    EXPECT_EQ(measured_large_factor(m_folder), 1.5);
}

TEST(Hardware, PhysicalCoresCountCorePairs) {
    // Four processors on one package share two core ids, so they count as two physical cores; text
    // without those fields counts zero.
    const char* two_cores_four_threads =
        "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
        "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n";
    EXPECT_EQ(platform::physical_cores(two_cores_four_threads), 2u);
    EXPECT_EQ(platform::physical_cores("processor : 0\nBogoMIPS : 50\n"), 0u);
    // The running machine's values can only be checked against sane bounds.
    HardwareInfo info = probe_hardware();
    EXPECT_GE(info.processors, 1u);
    EXPECT_GE(info.performance_cores, 1u);
    EXPECT_LE(info.performance_cores, info.processors);
    EXPECT_GT(info.memory_gib, 0.1);
}

TEST(WhisperVersion, NamesTheEngine) { EXPECT_TRUE(whisper_version_text().starts_with("whisper.cpp 1.")); }

}  // namespace
}  // namespace engine
