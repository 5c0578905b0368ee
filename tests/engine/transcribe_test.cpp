// The transcription job with the generated model (random weights: it proves
// the pipeline, not what is recognised) on espeak-ng speech.

#include "engine/transcribe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

namespace engine {
namespace {

namespace fs = std::filesystem;

// Both fixture paths are joined at compile time from the build-supplied QF_FIXTURE_DIR; the model
// is used from that path as it stands, and the speech file's path is also what every emitted event
// must report.
const fs::path test_model = QF_FIXTURE_DIR "/ggml-test.bin";
const std::string speech_path = QF_FIXTURE_DIR "/speech.wav";

// 16 kHz mono 16-bit WAV of the given samples.
void write_wav(const fs::path& path, const std::vector<float>& samples) {
    // Writes the low `bytes` bytes of value, least significant first, as WAV requires; for example
    // 16000 (0x3E80) in four bytes goes out as 0x80, 0x3E, 0, 0.
    auto le = [](std::ofstream& out, uint32_t value, int bytes) {
        for (int k = 0; k < bytes; ++k) out.put(static_cast<char>(value >> (8 * k)));
    };
    std::ofstream out(path, std::ios::binary);
    // Byte count of the sample data at two bytes per 16-bit sample: five seconds at 16 kHz is
    // 80000 samples, so 160000 bytes.
    uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    out << "RIFF";
    // The RIFF size counts everything after this field: 4 bytes of "WAVE", 24 for the fmt chunk (8
    // header plus 16 body), 8 for the data header, then the data.
    le(out, 36 + data, 4);
    out << "WAVEfmt ";
    // The comma operator keeps these writes in left-to-right order: fmt body size 16, format 1
    // (PCM), one channel, 16000 Hz, 32000 bytes per second (16000 × 2), block align 2 and 16 bits
    // per sample.
    le(out, 16, 4), le(out, 1, 2), le(out, 1, 2), le(out, 16000, 4), le(out, 32000, 4), le(out, 2, 2), le(out, 16, 2);
    out << "data";
    le(out, data, 4);
    // Each sample is scaled to the int16 range and its two's-complement bits are written through
    // uint16; for example -0.5 becomes -16383, written as 0x01, 0xC0.
    for (float x : samples) le(out, static_cast<uint16_t>(static_cast<int16_t>(x * 32767)), 2);
}

class Transcription : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown puts the first setting back to 0, so the 2 given here lasts only for this
        // fixture's tests.
        set_speech_settings_for_tests(2, 5);
        std::string pattern = (fs::temp_directory_path() / "qf-transcribe-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in the buffer itself, hence the writable pattern.data();
        // each test gets its own empty models folder.
        m_folder = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        set_speech_settings_for_tests(0, 5);
        fs::remove_all(m_folder);
    }

    TranscriptionJob job(const std::string& path) {
        // The spec carries the small model's catalogue name and file name but the test model's
        // real size, and the choice points straight at the test model with no fallback.
        ModelSpec spec{"small", "ggml-small.bin", "", "", "test", fs::file_size(test_model)};
        TranscriptionJob job;
        // Events are appended under m_mutex because phases() and the tests read m_events under the
        // same lock; the lambda captures this, so the fixture must outlive the run.
        job.emit = [this](const nlohmann::json& payload) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(payload);
        };
        job.path = path;
        job.models_folder = m_folder;
        job.choice = ModelChoice{spec, test_model, std::nullopt};
        // A fresh flag per job, shared so that a test can raise it before the run starts, as
        // FailuresEndTheJob does.
        job.stop = std::make_shared<std::atomic<bool>>(false);
        return job;
    }
    // Collapses runs of the same phase: events reading, reading, speech, transcribing,
    // transcribing give {reading, speech, transcribing}; a phase that returns after another would
    // be listed again.
    std::vector<std::string> phases() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& e : m_events)
            if (out.empty() || out.back() != e["phase"]) out.push_back(e["phase"]);
        return out;
    }

    fs::path m_folder;
    std::mutex m_mutex;
    std::vector<nlohmann::json> m_events;  // guarded by m_mutex
};

TEST_F(Transcription, SpeechGivesATranscriptWithOrderedEvents) {
    TranscriptionJob speech = job(speech_path);
    speech.language = "de";  // reported as given, whatever is heard
    auto transcript = run_transcription(speech);
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ((*transcript)["state"], "ok");
    EXPECT_EQ((*transcript)["model"], "whisper.cpp small");
    EXPECT_EQ((*transcript)["language"], "de");  // the page's language, whatever was heard
    EXPECT_EQ((*transcript)["version"], whisper_version_text());
    EXPECT_TRUE((*transcript)["segments"].is_array());
    EXPECT_FALSE(transcript->contains("switched_from"));
    double secs = (*transcript)["secs"];
    double heard = (*transcript)["heard_secs"];
    EXPECT_GT(secs, 3.0);
    EXPECT_GT(heard, 3.0);
    EXPECT_LE(heard, secs + 0.001);
    // Holds only if secs has at most three decimals: 4.123 passes, 4.1234 would not.
    EXPECT_EQ(std::round(secs * 1000) / 1000, secs);
    EXPECT_GE((*transcript)["took_secs"].get<double>(), 0.0);
    EXPECT_FALSE(fs::exists(m_folder / "measured.json"));  // a track of a minute or less

    EXPECT_EQ(phases(), (std::vector<std::string>{"reading", "speech", "transcribing"}));
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_events) {
        EXPECT_EQ(e["path"], speech_path);
        EXPECT_EQ(e["model"], "small");
        // left_s must be null exactly on events before transcribing passes 2% progress, that is
        // every reading or speech event and transcribing events at progress ≤ 0.02, and present on
        // all the others.
        bool early = e["phase"] != "transcribing" || e["progress"].get<double>() <= 0.02;
        EXPECT_EQ(e["left_s"].is_null(), early);
    }
    EXPECT_EQ(m_events[0]["phase"], "reading");
}

TEST_F(Transcription, AutomaticLanguageReportsTheDetectedCode) {
    // Both an absent language and "auto" must come back as a detected two- or three-letter code
    // rather than as given.
    for (std::optional<std::string> language : {std::optional<std::string>(), std::optional<std::string>("auto")}) {
        SCOPED_TRACE(language.value_or("absent"));
        TranscriptionJob speech = job(speech_path);
        speech.language = language;
        auto transcript = run_transcription(speech);
        ASSERT_TRUE(transcript) << transcript.error();
        std::string code = (*transcript)["language"];
        EXPECT_GE(code.size(), 2u);
        EXPECT_LE(code.size(), 3u);
    }
}

TEST_F(Transcription, TooLittleSpeechIsSilent) {
    // Five seconds of a sine at amplitude 0.001: the whole track is read but no speech is found,
    // so the job reports secs 5.0 yet stops before the transcribing phase.
    std::vector<float> quiet(16000 * 5);
    for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = 0.001f * std::sin(i * 0.37);
    write_wav(m_folder / "quiet.wav", quiet);
    auto transcript = run_transcription(job((m_folder / "quiet.wav").string()));
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ((*transcript)["state"], "silent");
    EXPECT_EQ((*transcript)["segments"], nlohmann::json::array());
    EXPECT_EQ((*transcript)["heard_secs"], 0);
    EXPECT_EQ((*transcript)["rtf"], 0);
    EXPECT_EQ((*transcript)["language"], "");
    EXPECT_EQ((*transcript)["secs"], 5.0);
    EXPECT_EQ(phases(), (std::vector<std::string>{"reading", "speech"}));
}

TEST_F(Transcription, FailuresEndTheJob) {
    TranscriptionJob stopped = job(speech_path);
    stopped.stop->store(true);
    EXPECT_EQ(run_transcription(stopped).error(), "stopped");

    TranscriptionJob second_track = job(speech_path);
    // The track number is zero-based here (1 asks for a second track) while the message counts
    // from one.
    second_track.track = 1;
    EXPECT_EQ(run_transcription(second_track).error(), "this file has 1 sound tracks; there is no track 2");

    TranscriptionJob broken = job(speech_path);
    fs::path junk = m_folder / "junk.bin";
    // A file that is not a model makes loading fail; the error names the path that was tried.
    std::ofstream(junk) << "not a model";
    broken.choice.path = junk;
    EXPECT_EQ(run_transcription(broken).error(), "the speech model could not be loaded (" + junk.string() + ")");
}

TEST(Chunks, CutAtTheQuietestPointBetween20And28Seconds) {
    std::vector<float> exact(448000, 0.5f);
    // 448000 samples is exactly 28 s at 16 kHz and stays one chunk; one sample more forces a cut.
    auto one = plan_chunks(exact);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].count, 448000u);

    std::vector<float> longer(448001, 0.5f);
    // Samples 400000 to 403200 are 25.0 s to 25.2 s; the cut falls at 401600, 25.1 s, inside that
    // quiet stretch.
    for (size_t i = 400000; i < 403200; ++i) longer[i] = 0.0f;  // quiet 0.2 s at 25 s
    auto two = plan_chunks(longer);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].start, 0u);
    EXPECT_EQ(two[0].count, 401600u);
    EXPECT_EQ(two[1].start, 401600u);
    EXPECT_EQ(two[1].count, 448001u - 401600u);

    // Even sound: the first window wins, 20.1 s.
    auto even = plan_chunks(std::vector<float>(448001, 0.5f));
    // 321600 samples is 20.1 s.
    EXPECT_EQ(even[0].count, 321600u);
    EXPECT_TRUE(plan_chunks({}).empty());
}

TEST(Chunks, SwitchWhenProjectedSlowerThanTheSpeech) {
    struct Case {
        int32_t percent;
        double elapsed, heard;
        bool slow;
    };
    // Projecting 10% done in 30 s gives 300 s: slower than 60 s of speech, faster than 400. The 4%
    // and 50%-after-19-s cases stay false although their projections exceed the speech; 5% after
    // 21 s projects 420 s over 400 and counts as slow.
    for (Case c : std::vector<Case>{{10, 30, 60, true}, {10, 30, 400, false}, {4, 30, 1, false},
                                    {50, 19, 1, false}, {5, 21, 400, true}}) {
        SCOPED_TRACE(testing::Message() << c.percent << "% after " << c.elapsed << " s of " << c.heard);
        EXPECT_EQ(projected_too_slow(c.percent, c.elapsed, c.heard), c.slow);
    }
}

}  // namespace
}  // namespace engine
