// The transcription job with the generated model (random weights: it proves
// the pipeline, not what is recognised) on espeak-ng speech, and its long paths
// (chunks, the switch to the fallback, stops, the measured speed) with a
// scripted stand-in for the speech library.

#include "engine/transcription/transcribe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "engine/transcription/speech_library.h"
#include "platform/hardware.h"
#include "support/affinity.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

const fs::path test_model = QF_FIXTURE_DIR "/ggml-test.bin";
const std::string speech_path = QF_FIXTURE_DIR "/speech.wav";

// Writes the low bytes first. For example, 16000 (0x3E80) with 4 bytes gives 80 3E 00 00.
void put_le(std::ofstream& out, uint32_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out.put(static_cast<char>(value >> (8 * k)));
}

// A 16 kHz mono WAV head: format 1 (integer) or 3 (float), data bytes to follow.
std::ofstream wav_head(const fs::path& path, uint16_t format, uint16_t bytes_per_sample, uint32_t data) {
    // Returns the stream just past the header, so the caller appends exactly data bytes of
    // samples.
    std::ofstream out(path, std::ios::binary);
    out << "RIFF";
    // The RIFF size counts everything after this field: "WAVE", the 24-byte fmt chunk and the
    // 8-byte data head make 36, plus the data.
    put_le(out, 36 + data, 4);
    out << "WAVEfmt ";
    // fmt chunk of 16 bytes: the format, one channel and 16000 samples a second.
    put_le(out, 16, 4), put_le(out, format, 2), put_le(out, 1, 2), put_le(out, 16000, 4);
    // The byte rate, the block size and the bits per sample all follow from bytes_per_sample,
    // because there is one channel.
    put_le(out, 16000u * bytes_per_sample, 4), put_le(out, bytes_per_sample, 2), put_le(out, 8u * bytes_per_sample, 2);
    out << "data";
    put_le(out, data, 4);
    return out;
}

// 16 kHz mono 16-bit WAV of the given samples.
void write_wav(const fs::path& path, const std::vector<float>& samples) {
    std::ofstream out = wav_head(path, 1, 2, static_cast<uint32_t>(samples.size() * 2));
    // Scales [-1, 1] to ±32767 and writes the two's-complement bits through uint16_t.
    for (float x : samples) put_le(out, static_cast<uint16_t>(static_cast<int16_t>(x * 32767)), 2);
}

// 16 kHz mono 32-bit float WAV of the given samples, written as they are (a
// float file may hold any value, infinities and not-a-number included).
void write_float_wav(const fs::path& path, const std::vector<float>& samples) {
    const auto data = static_cast<uint32_t>(samples.size() * 4);
    std::ofstream out = wav_head(path, 3, 4, data);
    // Copies the floats' bytes as they are, so infinities and not-a-number reach the file
    // unchanged.
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
}

class Transcription : public ::testing::Test {
protected:
    // Two threads and a fresh folder per test. The folder serves as the job's models folder, where
    // measured.json may appear.
    void SetUp() override {
        set_speech_settings_for_tests(2, 5);
        std::string pattern = (fs::temp_directory_path() / "qf-transcribe-XXXXXX").string();
        m_folder = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        set_speech_settings_for_tests(0, 5);
        fs::remove_all(m_folder);
    }

    // A job over path with the test model as its only choice and no fallback. Its events go to
    // m_events under the mutex, and its stop flag starts unset.
    TranscriptionJob job(const std::string& path) {
        ModelSpec spec{"small", "ggml-small.bin", "", "", "test", fs::file_size(test_model)};
        TranscriptionJob job;
        job.emit = [this](const nlohmann::json& payload) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(payload);
        };
        job.path = path;
        job.models_folder = m_folder;
        job.choice = ModelChoice{spec, test_model, std::nullopt};
        job.stop = std::make_shared<std::atomic<bool>>(false);
        return job;
    }
    // The phases of the events in order, with runs of one phase folded into one entry.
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
    // The heard time can only be part of the track, with 1 ms of slack for rounding.
    EXPECT_LE(heard, secs + 0.001);
    // secs is kept to whole milliseconds.
    EXPECT_EQ(std::round(secs * 1000) / 1000, secs);
    EXPECT_GE((*transcript)["took_secs"].get<double>(), 0.0);
    EXPECT_FALSE(fs::exists(m_folder / "measured.json"));  // a track of a minute or less

    EXPECT_EQ(phases(), (std::vector<std::string>{"reading", "speech", "transcribing"}));
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_events) {
        EXPECT_EQ(e["path"], speech_path);
        EXPECT_EQ(e["model"], "small");
        // The test expects no time estimate (left_s null) in the events before transcribing, and
        // in transcribing events up to 2% progress.
        bool early = e["phase"] != "transcribing" || e["progress"].get<double>() <= 0.02;
        EXPECT_EQ(e["left_s"].is_null(), early);
    }
    EXPECT_EQ(m_events[0]["phase"], "reading");
}

TEST_F(Transcription, AutomaticLanguageReportsTheDetectedCode) {
    // Both an absent language and "auto" ask for detection, and both must report a code of two or
    // three letters.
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
    std::vector<float> quiet(16000 * 5);
    // A faint sine at 0.001 of full scale: too little for any speech to be found, so transcription
    // never starts.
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
    // A stop flag that is set before the job starts ends it with "stopped".
    stopped.stop->store(true);
    EXPECT_EQ(run_transcription(stopped).error(), "stopped");

    TranscriptionJob second_track = job(speech_path);
    // Track 1 is the second track, and the fixture file has only one track.
    second_track.track = 1;
    EXPECT_EQ(run_transcription(second_track).error(), "this file has 1 sound tracks; there is no track 2");

    TranscriptionJob broken = job(speech_path);
    fs::path junk = m_folder / "junk.bin";
    // A file that exists but is no model fails when the model is loaded, and the error names the
    // path.
    std::ofstream(junk) << "not a model";
    broken.choice.path = junk;
    EXPECT_EQ(run_transcription(broken).error(), "the speech model could not be loaded (" + junk.string() + ")");
}

TEST_F(Transcription, AModelPathThatIsNotUtf8StillLoads) {
    // The bytes 0xff 0xfe are not valid UTF-8, so the model path cannot be handled as UTF-8 text.
    fs::path folder = m_folder / "mod\xff\xfe";
    fs::create_directories(folder);
    fs::copy_file(test_model, folder / "ggml-small.bin");
    TranscriptionJob speech = job(speech_path);
    speech.choice.path = folder / "ggml-small.bin";
    auto transcript = run_transcription(speech);
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ((*transcript)["state"], "ok");
}

TEST(Chunks, CutAtTheQuietestPointBetween20And28Seconds) {
    // 448000 samples are 28 s at 16 kHz, so the whole track fits in one chunk.
    std::vector<float> exact(448000, 0.5f);
    auto one = plan_chunks(exact);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].count, 448000u);

    std::vector<float> longer(448001, 0.5f);
    // One sample more forces a cut. The quiet window is samples 400000 to 403200, and the cut
    // lands at 401600 (25.1 s), 1600 samples into it.
    for (size_t i = 400000; i < 403200; ++i) longer[i] = 0.0f;  // quiet 0.2 s at 25 s
    auto two = plan_chunks(longer);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].start, 0u);
    EXPECT_EQ(two[0].count, 401600u);
    EXPECT_EQ(two[1].start, 401600u);
    EXPECT_EQ(two[1].count, 448001u - 401600u);

    // Even sound: the first window wins, 20.1 s.
    auto even = plan_chunks(std::vector<float>(448001, 0.5f));
    // 321600 samples are 20.1 s: without a quieter point, the earliest candidate is taken.
    EXPECT_EQ(even[0].count, 321600u);
    EXPECT_TRUE(plan_chunks({}).empty());
}

TEST(Chunks, SwitchWhenProjectedSlowerThanTheSpeech) {
    struct Case {
        int32_t percent;
        double elapsed, heard;
        bool slow;
    };
    // Each case gives a percent done, the seconds elapsed and the seconds heard. At 10% after 30 s
    // the projection is 300 s, so it is too slow for 60 s of speech but not for 400 s. At 5% after
    // 21 s it is 420 s, which is slower than 400 s. The cases at 4%, and after 19 s, expect no
    // switch whatever the projection.
    for (Case c : std::vector<Case>{{10, 30, 60, true}, {10, 30, 400, false}, {4, 30, 1, false},
                                    {50, 19, 1, false}, {5, 21, 400, true}}) {
        SCOPED_TRACE(testing::Message() << c.percent << "% after " << c.elapsed << " s of " << c.heard);
        EXPECT_EQ(projected_too_slow(c.percent, c.elapsed, c.heard), c.slow);
    }
}

// The job's long paths with a scripted stand-in for the speech library and its
// clock: each run records its call and plays the test's script.
class ScriptedSpeech {
public:
    // What the job handed to one run, kept in runs so that tests can compare runs.
    struct Run {
        std::string model;  // the file its context was opened with
        int32_t samples = 0;
        std::string language;
        int32_t threads = 0;
    };
    // One run as its script sees it.
    struct Play {
        ScriptedSpeech& speech;
        size_t index;  // of the run within the job
        // The job's own pointer and callbacks for this run, passed back unchanged through report,
        // announce and asked_to_stop.
        void* user;
        SpeechProgressFn progress;
        SpeechSegmentFn segment;
        SpeechAbortFn abort;

        // Moves the only clock that the job sees, so the durations in the tests are exact.
        void advance(double secs) { speech.m_clock += secs; }
        void report(int32_t percent) { progress(user, percent); }
        // One new segment of the run, times in 10 ms units of the chunk.
        void announce(const std::string& text, int64_t t0, int64_t t1) {
            speech.m_segments.push_back({text, t0, t1});
            segment(user, static_cast<int32_t>(speech.m_segments.size() - 1), 1);
        }
        // Asks the job through its abort callback whether it wants the run to end.
        bool asked_to_stop() { return abort(user) != 0; }
        void detect(const std::string& language) { speech.m_detected = language; }
        const std::string& model() const { return speech.m_open; }
    };

    // The default run takes 1 s, yields one segment from 0 to 1 s of the chunk, and reports
    // completion.
    std::function<int32_t(Play&)> script = [](Play& play) {
        play.advance(1);
        play.announce("chunk " + std::to_string(play.index), 0, 100);
        play.report(100);
        return 0;
    };
    std::vector<Run> runs;
    std::vector<std::string> opened;
    size_t closed = 0;

    SpeechLibrary library() {
        SpeechLibrary l;
        l.quiet = [](int32_t) {};
        l.open = [this](const char* path, int32_t, int32_t) {
            opened.push_back(path);
            // Runs record the model last opened, which lets the fallback test see which model each
            // run used.
            m_open = path;
            return context();
        };
        l.close = [this](qf_whisper_context*) { ++closed; };
        l.run = [this](qf_whisper_context*, const float*, int32_t count, const char* language, int32_t threads,
                       int32_t, void* user, SpeechProgressFn progress, SpeechSegmentFn segment,
                       SpeechAbortFn abort) {
            // A null language is recorded as "", so runs given no language compare equal to "".
            runs.push_back({m_open, count, language ? language : "", threads});
            // Segments belong to one run, so announce counts its indexes from 0 in each chunk, as
            // the job reads them after the run.
            m_segments.clear();
            Play play{*this, runs.size() - 1, user, progress, segment, abort};
            return script(play);
        };
        l.seg_t0 = [this](qf_whisper_context*, int32_t k) { return m_segments.at(k).t0; };
        l.seg_t1 = [this](qf_whisper_context*, int32_t k) { return m_segments.at(k).t1; };
        l.seg_text = [this](qf_whisper_context*, int32_t k) { return m_segments.at(k).text.c_str(); };
        l.n_tokens = [](qf_whisper_context*, int32_t) { return 0; };
        l.tok_text = [](qf_whisper_context*, int32_t, int32_t) { return ""; };
        l.tok_special = [](qf_whisper_context*, int32_t, int32_t) { return 0; };
        l.tok_times = [](qf_whisper_context*, int32_t, int32_t, int64_t*, int64_t*, int64_t*, float*) {};
        l.lang = [this](qf_whisper_context*) { return m_detected.c_str(); };
        l.now = [this] {
            return m_epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(m_clock));
        };
        return l;
    }

private:
    struct Segment {
        std::string text;
        int64_t t0, t1;
    };
    qf_whisper_context* context() { return reinterpret_cast<qf_whisper_context*>(&m_clock); }

    std::string m_open;
    std::vector<Segment> m_segments;  // of the last run
    std::string m_detected;
    double m_clock = 0;  // seconds since the epoch below
    std::chrono::steady_clock::time_point m_epoch = std::chrono::steady_clock::now();
};

// "Talk": loud noise switched on and off every few frames over a faint floor,
// so that its level varies as speech does and all of it counts as speech.
std::vector<float> talk(double seconds) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    // Frames of 320 samples (20 ms): in each group of five frames, three are loud noise at 0.3 and
    // two are a floor at 0.002. The fixed seed makes the same samples on every call.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = noise(random) * ((i / 320) % 5 < 3 ? 0.3f : 0.002f);
    return samples;
}

class ScriptedTranscription : public Transcription {
protected:
    void SetUp() override {
        Transcription::SetUp();
        set_speech_settings_for_tests(0, 5);  // threads by the hardware
        m_library = m_speech.library();
        set_speech_library_for_tests(&m_library);
    }
    void TearDown() override {
        set_speech_library_for_tests(nullptr);
        Transcription::TearDown();
    }

    // A job over seconds of talk, with the large model first.
    TranscriptionJob talk_job(double seconds, bool fallback = false) {
        // Named by length, so a later call with the same length reuses the file.
        fs::path wav = m_folder / ("talk-" + std::to_string(seconds) + ".wav");
        if (!fs::exists(wav)) write_wav(wav, talk(seconds));
        TranscriptionJob talking = job(wav.string());
        ModelSpec large{large_model_id, "ggml-large.bin", "", "", "test", 1};
        ModelSpec small{small_model_id, "ggml-small.bin", "", "", "test", 1};
        talking.choice = ModelChoice{large, m_folder / "ggml-large.bin", std::nullopt};
        if (fallback) talking.choice.fallback = InstalledModel{small, m_folder / "ggml-small.bin"};
        return talking;
    }
    std::vector<nlohmann::json> transcribing() {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::json> out;
        for (const auto& e : m_events)
            if (e["phase"] == "transcribing") out.push_back(e);
        return out;
    }
    // The contents of measured.json, or an empty string when the file is absent.
    std::string measured() {
        std::ifstream in(m_folder / "measured.json");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    ScriptedSpeech m_speech;
    SpeechLibrary m_library;
};

TEST_F(ScriptedTranscription, ALongTrackRunsInChunksInOrder) {
    // Each run takes 2 s and yields one segment from 0.1 s to 1.5 s of its chunk.
    m_speech.script = [](ScriptedSpeech::Play& play) {
        play.advance(2);
        play.report(50);
        play.announce("chunk " + std::to_string(play.index), 10, 150);
        play.report(100);
        play.detect("fr");
        return 0;
    };
    auto transcript = run_transcription(talk_job(61));
    ASSERT_TRUE(transcript) << transcript.error();
    const auto& runs = m_speech.runs;
    ASSERT_GE(runs.size(), 3u);
    double heard = (*transcript)["heard_secs"];
    // Nearly all of the talk counts as speech, so 61 s gives about 61 s heard, over at least three
    // chunks.
    EXPECT_NEAR(heard, 61.0, 1.0);

    // Chunks of 20.1 to 28 s cover the speech once, in order; each segment lands at its chunk's place.
    int64_t covered = 0;
    const auto& segments = (*transcript)["segments"];
    ASSERT_EQ(segments.size(), runs.size());
    for (size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_LE(runs[k].samples, 448000);
        if (k + 1 < runs.size()) { EXPECT_GE(runs[k].samples, 321600); }
        EXPECT_EQ(segments[k]["text"], "chunk " + std::to_string(k));
        EXPECT_EQ(segments[k]["i"], k);
        // A segment's times are offset by the samples of all the chunks before it. For example, a
        // second chunk after 401600 samples puts 0.1 s at 25.2 s.
        EXPECT_NEAR(segments[k]["start"].get<double>(), covered / 16000.0 + 0.1, 0.0011);
        EXPECT_NEAR(segments[k]["end"].get<double>(), covered / 16000.0 + 1.5, 0.0011);
        EXPECT_EQ(runs[k].model, (m_folder / "ggml-large.bin").string());
        covered += runs[k].samples;
    }
    EXPECT_NEAR(covered / 16000.0, heard, 0.0005);
    // One context serves every chunk: the model is opened once and closed once.
    EXPECT_EQ(m_speech.opened.size(), 1u);
    EXPECT_EQ(m_speech.closed, 1u);
    EXPECT_EQ((*transcript)["took_secs"], 2.0 * runs.size());  // by the stand-in's clock

    // Progress is overall, not per chunk: it climbs to 1 and each event carries everything so far.
    double last = 0;
    for (const auto& e : transcribing()) {
        EXPECT_GE(e["progress"].get<double>(), last);
        last = e["progress"];
    }
    EXPECT_EQ(last, 1.0);
    EXPECT_EQ(transcribing().back()["segments"], segments);
}

TEST_F(ScriptedTranscription, TheDetectedLanguageCarriesToLaterChunks) {
    struct Case {
        std::optional<std::string> given;
        std::string first, later;  // what the first run and the runs after it are given
    };
    for (const Case& c : {Case{std::nullopt, "", "fr"}, Case{"", "", "fr"}, Case{"auto", "", "fr"},
                          Case{"de", "de", "de"}}) {
        SCOPED_TRACE(c.given.value_or("absent"));
        m_speech.runs.clear();
        m_speech.script = [](ScriptedSpeech::Play& play) {
            // The first run detects "fr" and later runs "nl". Later chunks must be given "fr",
            // which shows that the first detection is kept.
            play.detect(play.index == 0 ? "fr" : "nl");  // only the first detection counts
            return 0;
        };
        TranscriptionJob talking = talk_job(40);
        talking.language = c.given;
        auto transcript = run_transcription(talking);
        ASSERT_TRUE(transcript) << transcript.error();
        ASSERT_GE(m_speech.runs.size(), 2u);
        // Automatic, empty or absent languages give the first run no language; a given language
        // such as "de" goes to every run unchanged.
        EXPECT_EQ(m_speech.runs[0].language, c.first);
        for (size_t k = 1; k < m_speech.runs.size(); ++k) EXPECT_EQ(m_speech.runs[k].language, c.later);
        EXPECT_EQ((*transcript)["language"], c.later);
    }
}

TEST_F(ScriptedTranscription, ASlowFirstModelSwitchesOnceToTheFallback) {
    // Half of the first chunk after 30 s of work: projected far slower than the speech.
    m_speech.script = [](ScriptedSpeech::Play& play) {
        play.advance(30);
        play.report(50);
        // The job answers its own switch through the abort callback; returning 1 here ends the
        // large model's run.
        if (play.asked_to_stop()) return 1;
        // Each segment is named after the model that produced it, so the transcript shows which
        // model's segments survived.
        play.announce(fs::path(play.model()).stem().string(), 0, 100);
        return 0;
    };
    for (bool fallback : {true, false}) {
        SCOPED_TRACE(fallback ? "with a fallback" : "without one");
        m_speech.runs.clear();
        m_speech.opened.clear();
        m_speech.closed = 0;
        {
            std::lock_guard lock(m_mutex);
            m_events.clear();
        }
        auto transcript = run_transcription(talk_job(61, fallback));
        ASSERT_TRUE(transcript) << transcript.error();
        std::vector<std::string> opened = {(m_folder / "ggml-large.bin").string()};
        if (fallback) opened.push_back((m_folder / "ggml-small.bin").string());
        EXPECT_EQ(m_speech.opened, opened);
        EXPECT_EQ(m_speech.closed, opened.size());
        std::string ended_on = fallback ? small_model_id : large_model_id;
        EXPECT_EQ((*transcript)["model"], "whisper.cpp " + ended_on);
        // Without a fallback the job keeps the slow large model to the end, and reports no switch.
        if (fallback) EXPECT_EQ((*transcript)["switched_from"], large_model_id);
        else EXPECT_FALSE(transcript->contains("switched_from"));
        // The abandoned attempt's segments are dropped; the events follow the model now running.
        for (const auto& segment : (*transcript)["segments"])
            EXPECT_EQ(segment["text"], fallback ? "ggml-small" : "ggml-large");
        EXPECT_EQ(transcribing().front()["model"], large_model_id);
        EXPECT_EQ(transcribing().back()["model"], ended_on);
        // took_secs keeps counting over both attempts.
        EXPECT_EQ((*transcript)["took_secs"], 30.0 * m_speech.runs.size());
    }
}

TEST_F(ScriptedTranscription, StopsAndFailedRunsEndTheJob) {
    struct Case {
        const char* name;
        int32_t code;      // the first run's answer
        bool stop;         // the stop flag is set during the first run
        std::string want;
    };
    const Case cases[] = {
        {"a stop during a run", 1, true, "stopped"},
        {"a stop between chunks", 0, true, "stopped"},
        {"a failed run", 7, false, "the speech model stopped with code 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_speech.runs.clear();
        m_speech.closed = 0;
        TranscriptionJob talking = talk_job(61);
        std::shared_ptr<std::atomic<bool>> stop = talking.stop;
        // The stop is set from inside the first run, so the job's abort callback already sees it
        // during that run.
        m_speech.script = [&](ScriptedSpeech::Play& play) {
            if (c.stop) stop->store(true);
            EXPECT_EQ(play.asked_to_stop(), c.stop);
            return c.code;
        };
        auto transcript = run_transcription(talking);
        ASSERT_FALSE(transcript);
        EXPECT_EQ(transcript.error(), c.want);
        // Stops and failures end the job after the first run, still close the context, and save no
        // speed.
        EXPECT_EQ(m_speech.runs.size(), 1u);  // no later chunk runs
        EXPECT_EQ(m_speech.closed, 1u);
        EXPECT_FALSE(fs::exists(m_folder / "measured.json"));
    }
}

TEST_F(ScriptedTranscription, MeasuredSpeedIsKeptForTracksOverAMinute) {
    const std::string before = R"({"other":0.5})";
    std::ofstream(m_folder / "measured.json") << before;
    // A 59 s track is no longer than a minute, so the saved speeds stay exactly as written.
    auto short_track = run_transcription(talk_job(59));
    ASSERT_TRUE(short_track) << short_track.error();
    EXPECT_EQ(measured(), before);

    auto long_track = run_transcription(talk_job(61));
    ASSERT_TRUE(long_track) << long_track.error();
    auto speeds = nlohmann::json::parse(measured());
    EXPECT_EQ(speeds.size(), 2u);
    EXPECT_EQ(speeds["other"], 0.5);
    double took = (*long_track)["took_secs"], heard = (*long_track)["heard_secs"];
    // The saved speed is the seconds of work for each second heard, kept under the model id next
    // to the entries already in the file.
    EXPECT_NEAR(speeds[large_model_id].get<double>(), took / heard, 1e-4);
    // Replaced whole: no temporary stays beside it.
    for (const auto& entry : fs::directory_iterator(m_folder))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(ScriptedTranscription, ThreadsFollowTheProcessorsThisProcessMayUse) {
    // The thread count may not exceed what the platform reports as usable.
    uint32_t usable = platform::usable_processors();  // a cgroup quota may grant fewer
    for (size_t count : {size_t(2), size_t(1)}) {
        if (qf_test::allowed_processors().size() < count) continue;
        SCOPED_TRACE(count);
        m_speech.runs.clear();
        TranscriptionJob talking = talk_job(10);
        // Runs the job with its threads limited to count processors, so the job sees that many
        // processors as allowed.
        qf_test::on_processors(count, [&] {
            auto transcript = run_transcription(talking);
            ASSERT_TRUE(transcript) << transcript.error();
        });
        ASSERT_EQ(m_speech.runs.size(), 1u);
        // Threads follow the smaller of the processors allowed and the processors usable.
        EXPECT_EQ(m_speech.runs[0].threads, static_cast<int32_t>(std::min<uint32_t>(count, usable)));
    }
}

// A float file may hold what no microphone makes: not-a-number, infinities and
// values far past full scale. The model gets silence for the first two and
// full scale for the rest, so such a file transcribes as the clean one does.
TEST_F(Transcription, SamplesThatAreNotFiniteOrHugeReachTheModelAsSilenceOrFullScale) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> clean = talk(6), dirty;
    // The clean track has exact zeros every 97 samples and exact ±1 every 997 samples from sample
    // 50 on.
    for (size_t i = 0; i < clean.size(); i += 97) clean[i] = 0.0f;
    for (size_t i = 50; i < clean.size(); i += 997) clean[i] = i % 2 ? 1.0f : -1.0f;
    dirty = clean;
    const float not_finite[] = {inf, -inf, nan};
    // Those zeros become +inf, -inf and not-a-number in turn, which the model must receive as 0.
    for (size_t i = 0; i < clean.size(); i += 97) dirty[i] = not_finite[(i / 97) % 3];
    // 997 is odd, so the ±1 samples alternate. An odd index turns clean 1.0 into 3e38, and an even
    // index turns clean -1.0 into -1.5; both must reach the model at full scale.
    for (size_t i = 50; i < clean.size(); i += 997) dirty[i] = i % 2 ? 3e38f : -1.5f;
    write_float_wav(m_folder / "clean.wav", clean);
    write_float_wav(m_folder / "dirty.wav", dirty);

    // The real library, keeping what each run is given.
    std::vector<float> given;
    SpeechLibrary recording = real_speech_library();
    // Wraps the real run, keeping every sample that it is handed across all chunks.
    recording.run = [&given](qf_whisper_context* ctx, const float* samples, int32_t count, const char* language,
                             int32_t threads, int32_t beams, void* user, SpeechProgressFn progress,
                             SpeechSegmentFn segment, SpeechAbortFn abort) {
        given.insert(given.end(), samples, samples + count);
        return qf_whisper_run(ctx, samples, count, language, threads, beams, user, progress, segment, abort);
    };
    set_speech_library_for_tests(&recording);
    auto transcribe = [&](const char* name) {
        given.clear();
        auto transcript = run_transcription(job((m_folder / name).string()));
        EXPECT_TRUE(transcript) << transcript.error();
        return std::pair(transcript.value_or(nlohmann::json()), given);
    };
    auto [clean_transcript, clean_given] = transcribe("clean.wav");
    auto [dirty_transcript, dirty_given] = transcribe("dirty.wav");
    set_speech_library_for_tests(nullptr);

    ASSERT_FALSE(clean_given.empty());
    // The comparison is bitwise, so a not-a-number or a -0 that slipped through would differ from
    // the clean samples.
    EXPECT_TRUE(std::equal(dirty_given.begin(), dirty_given.end(), clean_given.begin(), clean_given.end(),
                           [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }))
        << "the model was given other samples";
    EXPECT_TRUE(std::all_of(dirty_given.begin(), dirty_given.end(), [](float x) { return std::abs(x) <= 1.0f; }));
    EXPECT_EQ(dirty_transcript["state"], "ok");
    EXPECT_EQ(dirty_transcript["heard_secs"], clean_transcript["heard_secs"]);
    EXPECT_EQ(dirty_transcript["segments"], clean_transcript["segments"]);
}

}  // namespace
}  // namespace engine
