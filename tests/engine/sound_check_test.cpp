/*
 * Tests the sound-check path end to end: reading WAVE data in pieces, metering frame levels,
 * finding speech runs and summarising them, building and running the mono 16 kHz conversion, and
 * the `qf_sound` command that returns JSON. Most checks use synthetic tones made from half-second
 * windows, so speech and silence sit at known times. File tests write into a per-test temporary
 * folder. The command tests point the cache at that folder so left-over work files can be counted.
 */
#include "engine/sound_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <stdlib.h>

#include "engine/audio_convert.h"
#include "media_fixture.h"

namespace {

using testing_media::fixture;
using testing_media::run_output;

constexpr double kPi = 3.14159265358979323846;

// Half a second: a 2 kHz tone in its first half when speech, silence otherwise.
void add_window(std::vector<int16_t>& samples, bool speech) {
    // 8000 samples at the 16 kHz rate the summary assumes is 0.5 s; the first 4000 (0.25 s) carry
    // the tone, at 8 samples per cycle and peak 12000.
    for (int i = 0; i < 8000; ++i) {
        const bool on = speech && i < 4000;
        samples.push_back(on ? int16_t(12000 * std::sin(2 * kPi * 2000 * i / 16000.0)) : int16_t(0));
    }
}

// Each character of the pattern becomes one half-second window, a tone for 'S' and silence for any
// other character, so "SSNNNS" is 3 s long.
std::vector<int16_t> windows(const std::string& pattern) {
    std::vector<int16_t> samples;
    for (char c : pattern) add_window(samples, c == 'S');
    return samples;
}

// Little-endian byte strings for building WAVE headers by hand, low byte first.
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v & 0xFFFF)) + le16(uint16_t(v >> 16)); }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes so the 44-byte header can be compared exactly.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The samples read_wave_samples hands over, in order; the pieces' sizes too.
std::vector<int16_t> wave_samples(const std::filesystem::path& path, std::vector<size_t>* pieces = nullptr) {
    std::vector<int16_t> samples;
    // The callback may run several times, so pieces are appended in arrival order and their sizes
    // are recorded only when asked for.
    auto read = engine::read_wave_samples(path, [&](std::span<const int16_t> piece) {
        samples.insert(samples.end(), piece.begin(), piece.end());
        if (pieces) pieces->push_back(piece.size());
    });
    // Every case in these tests expects the read to succeed, even ones that yield no samples.
    EXPECT_TRUE(read) << read.error();
    return samples;
}

class WaveFile : public testing_media::TempFolderTest {
protected:
    std::filesystem::path write(const std::string& bytes) const {
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is handed to the reader; each call overwrites the same file.
        std::ofstream(out("w.wav"), std::ios::binary) << bytes;
        return out("w.wav");
    }
};

TEST_F(WaveFile, WalksTheChunks) {
    // The RIFF size field is left at zero, and the reader is expected to walk the chunks
    // regardless of it.
    const std::string riff = "RIFF" + le32(0) + "WAVE";
    const std::string fmt_chunk = "fmt " + le32(16) + std::string(16, '\0');
    struct Case {
        const char* name;
        std::string file;
        std::vector<int16_t> samples;
    };
    // These cases cover the following. Odd-sized chunks are followed by one pad byte. A data size
    // past the end yields only the whole samples present, so the stray "x" byte is dropped. A
    // chunk overrunning the file, or a file under 20 bytes, gives no samples but still succeeds.
    const Case cases[] = {
        {"plain", riff + fmt_chunk + "data" + le32(4) + le16(1) + le16(0xFFFF), {1, -1}},
        {"odd chunk padded", riff + "LIST" + le32(3) + "abc" + '\0' + "data" + le32(2) + le16(7), {7}},
        {"data claims more than there is", riff + "data" + le32(1000) + le16(5) + le16(6) + "x", {5, 6}},
        {"no data chunk", riff + fmt_chunk, {}},
        {"chunk runs past the end", riff + "LIST" + le32(50) + "data" + le32(2) + le16(7), {}},
        {"shorter than 20 bytes", riff + "data", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wave_samples(write(c.file)), c.samples);
    }
    auto missing = engine::read_wave_samples(out("missing.wav"), [](std::span<const int16_t>) {});
    ASSERT_FALSE(missing);
    // A missing file is the only case here that fails; its message carries the OS error text and
    // number.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(WaveFile, LongSoundArrivesInPiecesAndMeasuresAsAWhole) {
    // 100 000 samples: read in pieces of at most 32 768, measured as if whole.
    std::vector<int16_t> sound = windows("SNSSNNSSSNNNS");
    std::string bytes = "RIFF" + le32(0) + "WAVE" + "data" + le32(uint32_t(sound.size() * 2));
    // The samples are copied as raw host bytes after a header with no fmt chunk; the reader must
    // accept a bare data chunk.
    bytes.append(reinterpret_cast<const char*>(sound.data()), sound.size() * 2);
    std::vector<size_t> pieces;
    const std::vector<int16_t> read = wave_samples(write(bytes), &pieces);
    EXPECT_EQ(read, sound);
    ASSERT_GT(pieces.size(), 1u);
    for (size_t piece : pieces) EXPECT_LE(piece, 32768u);

    engine::FrameMeter meter;
    // 777-sample slices do not line up with frame boundaries: 133 full slices and a last one of
    // 659. The meter must carry partial frames across `add` calls to match the one-shot
    // `frame_levels`.
    for (size_t at = 0; at < sound.size(); at += 777) {
        meter.add(std::span<const int16_t>(sound).subspan(at, std::min<size_t>(777, sound.size() - at)));
    }
    EXPECT_EQ(meter.levels(), engine::frame_levels(sound));
    EXPECT_EQ(meter.samples(), sound.size());
}

TEST(SoundCheck, RunsBridgeGapsOfUpToThreeWindows) {
    auto runs = [](const std::string& pattern) {
        std::vector<bool> speech;
        for (char c : pattern) speech.push_back(c == 'S');
        return engine::speech_runs(speech);
    };
    // Three silent windows between speech are bridged, so all six windows form one run. Four break
    // the run into two single-window runs.
    EXPECT_EQ(runs("SSNNNS"), (std::vector<uint64_t>{6}));
    EXPECT_EQ(runs("SNNNNS"), (std::vector<uint64_t>{1, 1}));
    // Leading and trailing silence is never part of a run; results count windows, not seconds.
    EXPECT_EQ(runs("NNSNNNNNSSN"), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(runs("NNN"), (std::vector<uint64_t>{}));
}

TEST(SoundCheck, SummaryOfMadeSound) {
    {
        SCOPED_TRACE("S S N N N S: one run of 3 s");
        const auto s = engine::summarize_speech(windows("SSNNNS"));
        // Each window is 0.5 s. Three speech windows give 1.5 s (share 0.5), and the bridged
        // six-window run gives the longest run, 3.0 s.
        EXPECT_DOUBLE_EQ(s.secs, 3.0);
        EXPECT_DOUBLE_EQ(s.speech, 1.5);
        EXPECT_DOUBLE_EQ(s.share, 0.5);
        EXPECT_DOUBLE_EQ(s.longest, 3.0);
        EXPECT_EQ(s.runs, 1u);
        // Silent windows are all zeros, so their level is the meter's floor of -100 dB.
        EXPECT_NEAR(s.floor_db, -100.0, 1e-9);  // silence: only the energy floor
        EXPECT_GT(s.close_db, 60.0);
    }
    {
        SCOPED_TRACE("S N N N N S: two runs of 0.5 s");
        const auto s = engine::summarize_speech(windows("SNNNNS"));
        EXPECT_DOUBLE_EQ(s.speech, 1.0);
        // The four-window gap is not bridged, so the longest run is one window, 0.5 s.
        EXPECT_DOUBLE_EQ(s.longest, 0.5);
        EXPECT_EQ(s.runs, 2u);
    }
    {
        SCOPED_TRACE("a steady loud tone is no speech");
        std::vector<int16_t> tone;
        // Five seconds of a constant 1 kHz tone at 20000. It is loud throughout, so the floor is
        // high and nothing stands out as speech.
        for (int i = 0; i < 16000 * 5; ++i) tone.push_back(int16_t(20000 * std::sin(2 * kPi * 1000 * i / 16000.0)));
        const auto s = engine::summarize_speech(tone);
        EXPECT_DOUBLE_EQ(s.speech, 0.0);
        EXPECT_EQ(s.runs, 0u);
        EXPECT_DOUBLE_EQ(s.close_db, 0.0);
        EXPECT_GT(s.floor_db, -20.0);
    }
    {
        SCOPED_TRACE("0.4 s is too short to judge");
        // 6400 samples at 16 kHz is 0.4 s. Every judged field must be zero, while `secs` still
        // reports the length.
        const auto s = engine::summarize_speech(std::vector<int16_t>(6400, 3000));
        EXPECT_NEAR(s.secs, 0.4, 1e-12);
        EXPECT_EQ(s.speech + s.share + s.longest + s.close_db + s.floor_db, 0.0);
        EXPECT_EQ(s.runs, 0u);
    }
    {
        SCOPED_TRACE("10.01 s counts 500 whole frames");
        // 160160 samples is 10.01 s. Only whole frames count: 10.0 s over 500 frames puts each
        // frame at 0.02 s (320 samples), and the half frame left over is dropped.
        EXPECT_DOUBLE_EQ(engine::summarize_speech(std::vector<int16_t>(160160, 0)).secs, 10.0);
    }
}

TEST(SoundCheck, WorkFileArguments) {
    const std::vector<std::string> head = {"-f", "WAVE", "-d", "LEI16@16000", "-c", "1"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = head;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // No channel and channel 0 both mean the mix-down and add no "-m". Channel 2 inserts "-m 2"
    // between the fixed format options and the two paths.
    EXPECT_EQ(engine::work_file_args("in", "out", std::nullopt), with({"in", "out"}));
    EXPECT_EQ(engine::work_file_args("in", "out", 0), with({"in", "out"}));
    EXPECT_EQ(engine::work_file_args("in", "out", 2), with({"-m", "2", "in", "out"}));
}

class AudioConvert : public testing_media::TempFolderTest {};

TEST_F(AudioConvert, WaveOfOneChannelOrTheMix) {
    // stereo_lr.wav: a 440 Hz tone at 0.25 on the left and 0.75 on the right, 2 s.
    struct Case {
        std::vector<std::string> channel;
        double peak;
    };
    // Without "-m", FFmpeg's mix-down: (L + R) x sqrt(1/2).
    const Case cases[] = {{{"-m", "1"}, 0.25}, {{"-m", "2"}, 0.75}, {{}, 0.707}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel.empty() ? "mix" : c.channel[1]);
        std::vector<std::string> args = {"-f", "WAVE", "-d", "LEI16@16000", "-c", "1"};
        args.insert(args.end(), c.channel.begin(), c.channel.end());
        args.push_back(fixture("stereo_lr.wav"));
        args.push_back(out("lr.wav"));
        // The error text is only built when the assertion fails, which runs the conversion a
        // second time.
        ASSERT_TRUE(engine::convert_audio(args)) << engine::convert_audio(args).error();
        const std::string file = read_file(out("lr.wav"));
        ASSERT_GE(file.size(), 44u);
        // The first 44 bytes must equal the canonical header for 16 kHz mono with the file's
        // actual data length.
        EXPECT_EQ(file.substr(0, 44), engine::wave_header(16000, 1, uint32_t(file.size() - 44)));
        const auto samples = wave_samples(out("lr.wav"));
        // Two seconds at 16 kHz is 32 000 samples, allowing 32 either way.
        EXPECT_NEAR(double(samples.size()), 32000.0, 32.0);
        int peak = 0;
        for (int16_t s : samples) peak = std::max(peak, std::abs(int(s)));
        EXPECT_NEAR(peak / 32768.0, c.peak, 0.03);
    }
}

TEST_F(AudioConvert, FailuresLeaveNoOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // These cases cover a channel beyond the input's two, a float output format, and a single
    // path. Each must fail with its own message before `x.wav` is created.
    const Case cases[] = {
        {{"-f", "WAVE", "-d", "LEI16@16000", "-c", "1", "-m", "3", fixture("stereo_lr.wav"), out("x.wav")},
         "this sound has 2 channels, there is no channel 3"},
        {{"-f", "WAVE", "-d", "LEF32@16000", fixture("stereo_lr.wav"), out("x.wav")},
         "unsupported data format LEF32@16000"},
        {{"-f", "WAVE", "-d", "LEI16@16000", fixture("stereo_lr.wav")}, "give one input file and one output file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto done = engine::convert_audio(c.args);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_FALSE(std::filesystem::exists(out("x.wav")));
    }
    // An output that is a link is not written through, and stays.
    std::filesystem::create_symlink(out("elsewhere.wav"), out("link.wav"));
    auto linked = engine::convert_audio({"-f", "WAVE", "-d", "LEI16@16000", fixture("stereo_lr.wav"), out("link.wav")});
    ASSERT_FALSE(linked);
    // The link dangles; the conversion refuses to open through it, reports the OS error, and
    // neither replaces the link nor creates its target.
    EXPECT_EQ(linked.error(), "creating " + out("link.wav") + ": Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(std::filesystem::is_symlink(out("link.wav")));
    EXPECT_FALSE(std::filesystem::exists(out("elsewhere.wav")));
}

class SoundCommand : public testing_media::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ::setenv("XDG_CACHE_HOME", m_dir.c_str(), 1);
        m_folder = m_dir / "app.quillfen.desktop" / "sound";
    }
    std::vector<std::filesystem::path> left_over(const std::string& extension) const {
        std::vector<std::filesystem::path> found;
        // No folder means nothing was left over, not a failure.
        if (!std::filesystem::exists(m_folder)) return found;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
            if (entry.path().extension() == extension) found.push_back(entry.path());
        }
        return found;
    }
    std::filesystem::path m_folder;
};

TEST_F(SoundCommand, SpeechIsFoundAndEncoded) {
    auto text = engine::qf_sound(fixture("speech.wav"), std::nullopt, true);
    ASSERT_TRUE(text) << text.error();
    // `ordered_json` keeps the keys in the order they were written, so the reply's field order is
    // checked too.
    const auto reply = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> keys;
    for (const auto& item : reply.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"secs", "speech", "share", "longest", "runs", "closeDb", "floorDb",
                                              "msDecode", "msCheck", "m4a", "m4aBytes", "msEncode"}));
    EXPECT_GT(reply["secs"].get<double>(), 3.0);
    EXPECT_GE(reply["speech"].get<double>(), 1.0);
    EXPECT_GE(reply["runs"].get<int>(), 1);
    EXPECT_GT(reply["share"].get<double>(), 0.2);
    EXPECT_GT(reply["closeDb"].get<double>(), 3.0);

    const std::string m4a = reply["m4a"].get<std::string>();
    EXPECT_EQ(std::filesystem::path(m4a).parent_path(), m_folder);
    EXPECT_EQ(reply["m4aBytes"].get<uint64_t>(), std::filesystem::file_size(m4a));
    // The encoded file must really be AAC, 16 kHz and mono, and its length within 0.2 s of the
    // measured seconds.
    EXPECT_EQ(run_output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" + m4a +
                         "'"),
              "aac,16000,1\n");
    const double seconds = std::stod(
        run_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + m4a + "'"));
    EXPECT_NEAR(seconds, reply["secs"].get<double>(), 0.2);
    // The intermediate WAVE work file must be removed once encoding finishes.
    EXPECT_TRUE(left_over(".wav").empty());
}

TEST_F(SoundCommand, ToneOrNoSoundIsNoSpeech) {
    {
        SCOPED_TRACE("clip.mp4, a steady tone");
        auto text = engine::qf_sound(fixture("clip.mp4"), 1, std::nullopt);
        ASSERT_TRUE(text) << text.error();
        const auto reply = nlohmann::json::parse(*text);
        EXPECT_GT(reply["secs"].get<double>(), 1.0);
        EXPECT_EQ(reply["speech"], 0.0);
        // With no speech nothing is encoded: no path, zero bytes and zero encode time.
        EXPECT_TRUE(reply["m4a"].is_null());
        EXPECT_EQ(reply["m4aBytes"], 0);
        EXPECT_EQ(reply["msEncode"], 0);
    }
    {
        SCOPED_TRACE("twelve.wav, twelve channels without a declared layout, mixed down");
        auto text = engine::qf_sound(fixture("twelve.wav"), std::nullopt, false);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(nlohmann::json::parse(*text)["secs"], 1.0);
    }
    {
        SCOPED_TRACE("numbered.mp4, pictures only");
        auto text = engine::qf_sound(fixture("numbered.mp4"), std::nullopt, false);
        ASSERT_TRUE(text) << text.error();
        const auto reply = nlohmann::json::parse(*text);
        // A file with pictures only measures as zero seconds rather than failing.
        EXPECT_EQ(reply["secs"], 0.0);
        EXPECT_EQ(reply["share"], 0.0);
        EXPECT_TRUE(reply["m4a"].is_null());
    }
    EXPECT_TRUE(left_over(".wav").empty());
    EXPECT_TRUE(left_over(".m4a").empty());
}

TEST_F(SoundCommand, Failures) {
    {
        std::ofstream(out("notes.txt")) << "not a media file\n";
    }
    struct Case {
        std::string path;
        std::optional<uint32_t> channel;
        std::string error;  // its start
    };
    // A directory is reported the same way as a missing path. Only the start of each message is
    // fixed, since the read error text that follows depends on the decoder.
    const Case cases[] = {
        {out("missing.wav"), std::nullopt, "that clip isn't where it was"},
        {m_dir.string(), std::nullopt, "that clip isn't where it was"},
        {out("notes.txt"), std::nullopt, "couldn't read the sound: " + out("notes.txt") + ": "},
        {fixture("stereo_lr.wav"), 5, "couldn't read the sound: this sound has 2 channels, there is no channel 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto text = engine::qf_sound(c.path, c.channel, true);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().substr(0, c.error.size()), c.error);
    }
    // Failures must also leave no work or output files behind.
    EXPECT_TRUE(left_over(".wav").empty());
    EXPECT_TRUE(left_over(".m4a").empty());
}

}  // namespace
