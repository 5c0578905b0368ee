// The speech library against the real whisper.cpp with a generated model
// (tests/tools/make_model.py) and espeak-ng speech. The model's weights are
// random, so nothing here judges what was recognised, only that loading,
// running, the callbacks, abort and the accessors behave.

#include "speechlib/qfwhisper.h"

#include <gtest/gtest.h>

#include "support/affinity.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char* const model_path = QF_FIXTURE_DIR "/ggml-test.bin";
const char* const speech_path = QF_FIXTURE_DIR "/speech.wav";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

template <class T>
T read_le(const std::string& bytes, size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// 16 kHz mono 16-bit WAV to floats in -1..1.
std::vector<float> read_speech() {
    std::string wav = read_file(speech_path);
    EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
    EXPECT_EQ(wav.compare(8, 4, "WAVE"), 0);
    std::vector<float> samples;
    for (size_t at = 12; at + 8 <= wav.size();) {
        std::string id = wav.substr(at, 4);
        auto size = read_le<uint32_t>(wav, at + 4);
        if (id == "fmt ") {
            EXPECT_EQ(read_le<uint16_t>(wav, at + 10), 1);  // channels
            EXPECT_EQ(read_le<uint32_t>(wav, at + 12), 16000u);
            EXPECT_EQ(read_le<uint16_t>(wav, at + 22), 16);  // bits
        } else if (id == "data") {
            for (size_t i = at + 8; i + 2 <= at + 8 + size && i + 2 <= wav.size(); i += 2) {
                samples.push_back(read_le<int16_t>(wav, i) / 32768.0f);
            }
        }
        at += 8 + size + (size & 1);
    }
    return samples;
}

struct Closer {
    void operator()(qf_whisper_context* ctx) const { qf_whisper_close(ctx); }
};
using Context = std::unique_ptr<qf_whisper_context, Closer>;

Context open_model(const char* path = model_path, int32_t use_gpu = 1, int32_t preset = -1) {
    qf_whisper_quiet(1);
    return Context(qf_whisper_open(path, use_gpu, preset));
}

// What the callbacks saw during one run.
struct Seen {
    qf_whisper_context* ctx = nullptr;
    std::vector<int32_t> progress;
    std::vector<std::pair<int32_t, int32_t>> batches;  // (first, count)
    std::vector<int32_t> segments_at_batch;              // qf_whisper_n_segments inside the callback
    std::vector<std::string> texts;                      // segment texts read inside the callback
    std::atomic<int> abort_asks = 0;  // asked from the recogniser's threads
    int abort_after = -1;  // answer "stop" from this ask on; -1 never
};

void on_progress(void* user, int32_t progress) { static_cast<Seen*>(user)->progress.push_back(progress); }

void on_segments(void* user, int32_t first, int32_t count) {
    auto* seen = static_cast<Seen*>(user);
    seen->batches.emplace_back(first, count);
    seen->segments_at_batch.push_back(qf_whisper_n_segments(seen->ctx));
    for (int32_t i = first; i < first + count; ++i) seen->texts.push_back(qf_whisper_seg_text(seen->ctx, i));
}

int32_t should_stop(void* user) {
    auto* seen = static_cast<Seen*>(user);
    ++seen->abort_asks;
    return seen->abort_after >= 0 && seen->abort_asks > seen->abort_after ? 1 : 0;
}

int32_t run(qf_whisper_context* ctx, const std::vector<float>& samples, Seen& seen,
            const char* language = "en", int32_t threads = 1, int32_t beam = 0) {
    seen.ctx = ctx;
    return qf_whisper_run(ctx, samples.data(), static_cast<int32_t>(samples.size()), language, threads,
                          beam, &seen, on_progress, on_segments, should_stop);
}

class SpeechLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() { speech = new std::vector<float>(read_speech()); }
    static void TearDownTestSuite() { delete speech; }
    static std::vector<float>* speech;
};
std::vector<float>* SpeechLibrary::speech = nullptr;

// Checks the segments and tokens of the last run and the batches announced
// during it; returns the number of segments.
int32_t check_results(qf_whisper_context* ctx, const Seen& seen) {
    const int32_t n = qf_whisper_n_segments(ctx);

    // Batches follow one another without gap or overlap and cover every segment;
    // inside the callback the context already holds exactly the announced ones.
    int32_t next = 0;
    for (size_t b = 0; b < seen.batches.size(); ++b) {
        auto [first, count] = seen.batches[b];
        EXPECT_EQ(first, next);
        EXPECT_GT(count, 0);
        EXPECT_EQ(seen.segments_at_batch[b], first + count);
        next = first + count;
    }
    EXPECT_EQ(next, n);

    int64_t previous_start = 0;
    for (int32_t s = 0; s < n; ++s) {
        SCOPED_TRACE("segment " + std::to_string(s));
        int64_t t0 = qf_whisper_seg_t0(ctx, s), t1 = qf_whisper_seg_t1(ctx, s);
        EXPECT_LE(t0, t1);
        EXPECT_GE(t0, previous_start);
        previous_start = t0;
        if (static_cast<size_t>(s) < seen.texts.size()) {
            EXPECT_EQ(seen.texts[s], qf_whisper_seg_text(ctx, s));
        }

        // The segment's text is its ordinary tokens' texts; the special ones
        // (timestamps and the like) are left out of it.
        std::string joined;
        int32_t tokens = qf_whisper_n_tokens(ctx, s);
        EXPECT_GT(tokens, 0);
        for (int32_t t = 0; t < tokens; ++t) {
            int64_t start = -2, end = -2, align = -2;
            float p = -1;
            qf_whisper_tok_times(ctx, s, t, &start, &end, &align, &p);
            EXPECT_LE(start, end);
            EXPECT_GE(p, 0.0f);
            EXPECT_LE(p, 1.0f);
            std::string text = qf_whisper_tok_text(ctx, s, t);
            if (qf_whisper_tok_special(ctx, s, t)) {
                EXPECT_EQ(text.substr(0, 2), "<|") << text;
            } else {
                joined += text;
            }
        }
        EXPECT_EQ(joined, qf_whisper_seg_text(ctx, s));
    }
    return n;
}

TEST_F(SpeechLibrary, RunsOverSpeechWithSegmentsTokensAndCallbacks) {
    ASSERT_GT(speech->size(), 16000u);
    Context ctx = open_model();
    ASSERT_NE(ctx, nullptr);
    Seen seen;
    ASSERT_EQ(run(ctx.get(), *speech, seen), 0);

    EXPECT_GT(check_results(ctx.get(), seen), 1);  // the model's decoder says three
    EXPECT_STREQ(qf_whisper_lang(ctx.get()), "en");

    bool special = false, ordinary = false;
    for (int32_t s = 0; s < qf_whisper_n_segments(ctx.get()); ++s) {
        for (int32_t t = 0; t < qf_whisper_n_tokens(ctx.get(), s); ++t) {
            (qf_whisper_tok_special(ctx.get(), s, t) ? special : ordinary) = true;
            int64_t start, end, align;
            float p;
            qf_whisper_tok_times(ctx.get(), s, t, &start, &end, &align, &p);
            EXPECT_EQ(align, -1);  // no token alignment without a preset
        }
    }
    EXPECT_TRUE(special);
    EXPECT_TRUE(ordinary);

    ASSERT_FALSE(seen.progress.empty());
    for (size_t i = 0; i < seen.progress.size(); ++i) {
        EXPECT_GE(seen.progress[i], 0);
        EXPECT_LE(seen.progress[i], 100);
        if (i > 0) {
            EXPECT_GE(seen.progress[i], seen.progress[i - 1]);
        }
    }
    EXPECT_EQ(seen.progress.back(), 100);
    EXPECT_GT(seen.abort_asks, 0);  // asked, answered "go on"
}

TEST_F(SpeechLibrary, ThreadsBeamsAndMissingCallbacks) {
    Context ctx = open_model();
    ASSERT_NE(ctx, nullptr);
    struct Case {
        const char* name;
        int32_t threads, beam;
    };
    const Case cases[] = {
        {"threads 0 greedy", 0, 0}, {"threads -1 beam 1", -1, 1}, {"one thread beam 2", 1, 2},
        {"two threads beam 5", 2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        ASSERT_EQ(run(ctx.get(), *speech, seen, "en", c.threads, c.beam), 0);
        EXPECT_GT(check_results(ctx.get(), seen), 0);
    }

    // A count past the threads the system can start runs on the processors
    // this thread may use.
    qf_test::on_processors(1, [&] {
        Seen seen;
        ASSERT_EQ(run(ctx.get(), *speech, seen, "en", 100000, 0), 0);
        EXPECT_GT(check_results(ctx.get(), seen), 0);
    });

    // Without callbacks the run goes on without reporting.
    ASSERT_EQ(qf_whisper_run(ctx.get(), speech->data(), static_cast<int32_t>(speech->size()), "en", 1, 2,
                             nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_GT(qf_whisper_n_segments(ctx.get()), 0);
}

TEST_F(SpeechLibrary, DetectsTheLanguageWhenNoneIsGiven) {
    Context ctx = open_model();
    ASSERT_NE(ctx, nullptr);
    std::set<std::string> detected;
    for (const char* language : {static_cast<const char*>(nullptr), "", "auto"}) {
        SCOPED_TRACE(language ? language : "null");
        Seen seen;
        ASSERT_EQ(run(ctx.get(), *speech, seen, language), 0);
        std::string code = qf_whisper_lang(ctx.get());
        EXPECT_GE(code.size(), 2u);
        EXPECT_LE(code.size(), 3u);
        detected.insert(code);
    }
    EXPECT_EQ(detected.size(), 1u);  // all three are the same automatic detection

    Seen seen;
    ASSERT_EQ(run(ctx.get(), *speech, seen, "de"), 0);
    EXPECT_STREQ(qf_whisper_lang(ctx.get()), "de");
}

TEST_F(SpeechLibrary, AbortStopsTheRun) {
    Context ctx = open_model();
    ASSERT_NE(ctx, nullptr);
    Seen full;
    ASSERT_EQ(run(ctx.get(), *speech, full), 0);
    ASSERT_GT(qf_whisper_n_segments(ctx.get()), 0);

    // Stopping at the first ask ends the run before any segment; the result
    // may be 0 or a failure, so only what came out is checked.
    Seen stopped;
    stopped.abort_after = 0;
    run(ctx.get(), *speech, stopped);
    EXPECT_EQ(qf_whisper_n_segments(ctx.get()), 0);
    EXPECT_TRUE(stopped.batches.empty());
    EXPECT_GE(stopped.abort_asks, 1);
    EXPECT_LT(stopped.abort_asks.load(), full.abort_asks.load());
}

// whisper.cpp makes the whole spectrogram before it first asks whether to
// stop: a sound longer than one window is refused before any work.
TEST_F(SpeechLibrary, RefusesMoreThanOneWindowOfSound) {
    Context ctx = open_model();
    ASSERT_NE(ctx, nullptr);
    std::vector<float> long_sound(QF_WHISPER_MAX_SAMPLES + 1, 0.0f);
    std::copy(speech->begin(), speech->end(), long_sound.begin());
    Seen seen;
    seen.abort_after = 0;
    EXPECT_EQ(run(ctx.get(), long_sound, seen), QF_WHISPER_TOO_LONG);
    EXPECT_EQ(seen.abort_asks, 0);
    EXPECT_TRUE(seen.progress.empty());
    EXPECT_EQ(qf_whisper_n_segments(ctx.get()), 0);

    // One window is taken (and stopped at once).
    Seen window;
    window.abort_after = 0;
    long_sound.pop_back();
    EXPECT_NE(run(ctx.get(), long_sound, window), QF_WHISPER_TOO_LONG);
    EXPECT_GE(window.abort_asks, 1);
}

TEST_F(SpeechLibrary, TokenAlignmentWithAFittingPreset) {
    // The generated model has the tiny model's 4 text layers and 6 heads.
    constexpr int32_t tiny = 4;
    Context ctx = open_model(model_path, 1, tiny);
    ASSERT_NE(ctx, nullptr);
    Seen seen;
    ASSERT_EQ(run(ctx.get(), *speech, seen), 0);
    ASSERT_GT(check_results(ctx.get(), seen), 0);

    bool aligned = false;
    for (int32_t s = 0; s < qf_whisper_n_segments(ctx.get()); ++s) {
        for (int32_t t = 0; t < qf_whisper_n_tokens(ctx.get(), s); ++t) {
            int64_t start, end, align;
            float p;
            qf_whisper_tok_times(ctx.get(), s, t, &start, &end, &align, &p);
            aligned = aligned || align >= 0;
        }
    }
    EXPECT_TRUE(aligned);
}

TEST_F(SpeechLibrary, OpenRefusesPresetsThatDoNotFit) {
    struct Case {
        const char* name;
        int32_t preset;
    };
    // whisper.cpp crashes while refusing most of these itself.
    const Case cases[] = {
        {"none", 0},   {"top-most layers", 1}, {"custom heads", 2}, {"base.en", 5},
        {"large v3", 13}, {"large v3 turbo", 14}, {"unknown", 15},  {"far off", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_model(model_path, 1, c.preset), nullptr);
        EXPECT_EQ(open_model(model_path, 0, c.preset), nullptr);
    }
}

// Variants of the generated model, written to a folder of their own.
class BadModelFiles : public SpeechLibrary {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("qfwhisper-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        model = read_file(model_path);
        ASSERT_GT(model.size(), 100000u);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& bytes) const {
        fs::path path = dir / "model.bin";
        write_file(path, bytes);
        return path;
    }

    // Offsets of the vocabulary's count and of the first byte after it.
    std::pair<size_t, size_t> vocabulary() const {
        size_t at = 4 + 11 * 4;  // magic, hyper-parameters
        at += 8 + size_t(read_le<int32_t>(model, at)) * read_le<int32_t>(model, at + 4) * 4;  // mel filters
        size_t end = at + 4;
        for (int32_t i = 0, n = read_le<int32_t>(model, at); i < n; ++i) end += 4 + read_le<uint32_t>(model, end);
        return {at, end};
    }

    // The model with its vocabulary cut to its first `keep` tokens.
    std::string with_short_vocabulary(int32_t keep) const {
        auto [at, end] = vocabulary();
        size_t cut = at + 4;
        for (int32_t i = 0; i < keep; ++i) cut += 4 + read_le<uint32_t>(model, cut);
        std::string out = model.substr(0, at);
        out.append(reinterpret_cast<const char*>(&keep), 4);
        return out + model.substr(at + 4, cut - at - 4) + model.substr(end);
    }

    // The bytes with a two-dimensional tensor cut to its first `rows` rows.
    static std::string with_rows(std::string bytes, const std::string& name, int32_t rows) {
        size_t at = bytes.find(name);
        EXPECT_NE(at, std::string::npos);
        // Before the name: n_dims, name length, type, width, rows.
        const int32_t type = read_le<int32_t>(bytes, at - 12), width = read_le<int32_t>(bytes, at - 8);
        const size_t row_bytes = size_t(width) * (type == 1 ? 2 : 4);  // 16- or 32-bit floats
        const size_t old_rows = read_le<int32_t>(bytes, at - 4);
        std::memcpy(bytes.data() + at - 4, &rows, 4);
        return bytes.erase(at + name.size() + rows * row_bytes, (old_rows - rows) * row_bytes);
    }

    // A whole model of `n_vocab` tokens, too few to hold the special ones.
    std::string with_vocabulary_size(int32_t n_vocab) const {
        std::string out = with_short_vocabulary(n_vocab);
        std::memcpy(out.data() + 4, &n_vocab, 4);
        return with_rows(out, "decoder.token_embedding.weight", n_vocab);
    }

    // A whole model whose encoder sees `positions` 20 ms steps instead of 1500.
    std::string with_audio_context(int32_t positions) const {
        std::string out = model;
        std::memcpy(out.data() + 8, &positions, 4);
        return with_rows(out, "encoder.positional_embedding", positions);
    }

    // A whole model whose decoder holds `positions` tokens instead of 448.
    std::string with_text_context(int32_t positions) const {
        std::string out = model;
        std::memcpy(out.data() + 24, &positions, 4);
        return with_rows(out, "decoder.positional_embedding", positions);
    }

    fs::path dir;
    std::string model;
};

TEST_F(BadModelFiles, OpenAnswersNull) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string wrong_magic = model.substr(0, 4096);
    wrong_magic[0] ^= 0x20;
    const Case cases[] = {
        {"empty", ""},
        {"wrong magic", wrong_magic},
        {"text", "this is not a speech model\n"},
        {"cut inside the header", model.substr(0, 20)},
        {"cut inside the vocabulary", model.substr(0, vocabulary().first + 1000)},
        {"no weights", model.substr(0, vocabulary().second)},  // whisper.cpp takes it for a test model
        {"cut inside the weights", model.substr(0, vocabulary().second + 100000)},
        {"one byte short", model.substr(0, model.size() - 1)},
        {"trailing bytes", model + "xyz"},
        {"special tokens outside the vocabulary", with_vocabulary_size(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = write(c.bytes);
        EXPECT_EQ(open_model(path.c_str(), 1, -1), nullptr);
        EXPECT_EQ(open_model(path.c_str(), 0, -1), nullptr);
    }
    EXPECT_EQ(open_model((dir / "missing.bin").c_str()), nullptr);
    EXPECT_EQ(open_model(dir.c_str()), nullptr);  // a folder
    EXPECT_EQ(qf_whisper_open(nullptr, 0, -1), nullptr);

    // The edits above are what the model is refused for: the same bytes
    // rewritten whole still load.
    EXPECT_NE(open_model(write(model).c_str()), nullptr);
}

// Model files whose header promises what the file does not hold. whisper.cpp
// allocates for the header before it reads a weight (2^20 encoder layers in
// a 3 MB file took 13 GB) or aborts the process on an unknown file type, so
// each is opened in a child process: it must answer null, without dying and
// with little memory.
TEST_F(BadModelFiles, HeadersAreCheckedAgainstTheFile) {
    auto with_int = [this](size_t at, int32_t value) {
        std::string out = model;
        std::memcpy(out.data() + at, &value, 4);
        return out;
    };
    // Header fields: magic, then n_vocab, audio ctx, state, head, layer, text
    // ctx, state, head, layer, n_mels, ftype.
    auto field = [](int index) { return size_t(4 + 4 * index); };
    std::string twice = model;  // one text layer's tensor twice, the next layer's missing
    size_t second = twice.find("decoder.blocks.1.attn.value.bias");
    ASSERT_NE(second, std::string::npos);
    twice[second + 15] = '0';
    std::string wider = with_int(field(6), 2048);  // as wide as no published model, in both halves
    std::memcpy(wider.data() + field(2), wider.data() + field(6), 4);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"2^20 encoder layers", with_int(field(4), 1 << 20)},
        {"2^20 text layers", with_int(field(8), 1 << 20)},
        {"one encoder layer more than the file holds", with_int(field(4), 2)},
        {"a vocabulary larger than the published models'", with_int(field(0), 1 << 20)},
        {"wider than the published models", wider},
        {"unknown file type 99", with_int(field(10), 99)},
        {"a known file type that is not the weights'", with_int(field(10), 7)},  // q8_0 over 16-bit weights
        {"a later quantisation version", with_int(field(10), 9001)},
        {"a tensor twice and another missing", twice},
    };
    long page_kib = ::sysconf(_SC_PAGESIZE) / 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = write(c.bytes);
        long resident_kib = 0;
        std::ifstream("/proc/self/statm") >> resident_kib >> resident_kib;
        resident_kib *= page_kib;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A run-away allocation fails here instead of taking the machine.
            long size_pages = 0;
            std::ifstream("/proc/self/statm") >> size_pages;
            const rlim_t cap = rlim_t(size_pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
            const rlimit limit{cap, cap};
            ::setrlimit(RLIMIT_AS, &limit);
            qf_whisper_quiet(1);
            qf_whisper_context* ctx = qf_whisper_open(path.c_str(), 0, -1);
            ::_exit(ctx ? 3 : 0);
        }
        int status = 0;
        rusage usage{};
        ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 0, 0) << "the model was loaded";
        EXPECT_LT(usage.ru_maxrss - resident_kib, 64 * 1024) << "KiB more than the test had";
    }
    // Every case above is the whole model with one change: unchanged, it loads.
    EXPECT_NE(open_model(write(model).c_str()), nullptr);
}

// A named pipe at the model's path would hold the open until a writer came.
TEST_F(BadModelFiles, ANamedPipeFailsAtOnce) {
    const fs::path pipe = dir / "pipe.bin";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [&pipe] { return open_model(pipe.c_str()) == nullptr; });
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ::close(::open(pipe.c_str(), O_WRONLY));  // lets the waiting open go on
        ADD_FAILURE() << "the open waited for a writer";
    }
    EXPECT_TRUE(opened.get());
}

// Every published model has the contexts of one 30 s window: 1500 encoder
// and 448 text positions. Other contexts are refused at open, with token
// alignment or without: a text context too small for a run's prompt used to
// load and then crash the process in its first run. Each model is opened, and
// run when it loads, in a child process that must end normally.
TEST_F(BadModelFiles, ContextsOtherThanThePublishedModelsAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"text context 1", with_text_context(1)},       {"text context 2", with_text_context(2)},
        {"text context 447", with_text_context(447)},   {"audio context 250", with_audio_context(250)},
        {"audio context 1499", with_audio_context(1499)},
    };
    constexpr int32_t tiny = 4;  // a preset the generated model fits
    for (const Case& c : cases) {
        fs::path path = write(c.bytes);
        for (int32_t preset : {-1, tiny}) {
            SCOPED_TRACE(std::string(c.name) + ", preset " + std::to_string(preset));
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                qf_whisper_quiet(1);
                qf_whisper_context* ctx = qf_whisper_open(path.c_str(), 0, preset);
                if (!ctx) ::_exit(0);
                qf_whisper_run(ctx, speech->data(), static_cast<int32_t>(speech->size()), "en", 1, 0, nullptr,
                               nullptr, nullptr, nullptr);
                ::_exit(3);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 0, 0) << "the model was loaded";
        }
    }
    // Every case above is the whole model with its context changed: unchanged, it loads.
    EXPECT_NE(open_model(write(model).c_str()), nullptr);
}

// Without " " in the vocabulary whisper.cpp throws std::out_of_range from the
// decoder; the run fails instead of taking the process down.
TEST_F(BadModelFiles, RunFailsOnAVocabularyWithoutTheBlank) {
    Context ctx = open_model(write(with_short_vocabulary(16)).c_str());
    ASSERT_NE(ctx, nullptr);  // whisper.cpp names the missing ids itself
    for (int32_t beam : {0, 5}) {
        SCOPED_TRACE(beam);
        Seen seen;
        EXPECT_NE(run(ctx.get(), *speech, seen, "en", 1, beam), 0);
        EXPECT_EQ(qf_whisper_n_segments(ctx.get()), 0);
        EXPECT_TRUE(seen.batches.empty());
    }
}

TEST_F(SpeechLibrary, AccessorsAnswerEmptyValuesOutsideTheLastRun) {
    qf_whisper_close(nullptr);  // does nothing

    Context ctx = open_model();
    ASSERT_NE(ctx, nullptr);
    Seen seen;
    ASSERT_EQ(run(ctx.get(), *speech, seen), 0);
    const int32_t n = qf_whisper_n_segments(ctx.get());
    ASSERT_GT(n, 0);
    const int32_t tokens = qf_whisper_n_tokens(ctx.get(), 0);

    const std::pair<int32_t, int32_t> outside[] = {{-1, 0}, {n, 0}, {0, -1}, {0, tokens}, {1 << 30, 1 << 30}};
    for (auto [segment, token] : outside) {
        SCOPED_TRACE(std::to_string(segment) + "/" + std::to_string(token));
        if (segment != 0) {
            EXPECT_EQ(qf_whisper_seg_t0(ctx.get(), segment), 0);
            EXPECT_EQ(qf_whisper_seg_t1(ctx.get(), segment), 0);
            EXPECT_STREQ(qf_whisper_seg_text(ctx.get(), segment), "");
            EXPECT_EQ(qf_whisper_n_tokens(ctx.get(), segment), 0);
        }
        EXPECT_STREQ(qf_whisper_tok_text(ctx.get(), segment, token), "");
        EXPECT_EQ(qf_whisper_tok_special(ctx.get(), segment, token), 0);
        int64_t start = 7, end = 7, align = 7;
        float p = 7;
        qf_whisper_tok_times(ctx.get(), segment, token, &start, &end, &align, &p);
        EXPECT_EQ(start, 0);
        EXPECT_EQ(end, 0);
        EXPECT_EQ(align, 0);
        EXPECT_EQ(p, 0.0f);
    }

    // No samples: a failure, never a second run over the sound of the last one.
    Seen empty;
    EXPECT_NE(run(ctx.get(), {}, empty), 0);
    EXPECT_NE(qf_whisper_run(ctx.get(), speech->data(), -5, "en", 1, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_NE(qf_whisper_run(nullptr, speech->data(), 16000, "en", 1, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(empty.batches.empty());
    EXPECT_EQ(qf_whisper_n_segments(nullptr), 0);
    EXPECT_STREQ(qf_whisper_lang(nullptr), "");
}

TEST(SpeechLibraryInfo, VersionAndSystem) {
    EXPECT_STREQ(qf_whisper_version(), "1.9.1");  // the linked whisper.cpp
    EXPECT_NE(std::string(qf_whisper_system()), "");
    qf_whisper_quiet(0);  // back to whisper.cpp's own logger
    qf_whisper_quiet(1);
}

// The library's dynamic symbol table holds the 15 functions of its interface
// and nothing of whisper.cpp, ggml or the C++ runtime.
TEST(SpeechLibraryInfo, ExportsOnlyItsInterface) {
    const std::string library = QF_BINARY_DIR "/speechlib/libqfwhisper.so";
    ASSERT_TRUE(fs::exists(library));
    std::unique_ptr<FILE, int (*)(FILE*)> nm(
        ::popen(("nm -D --defined-only '" + library + "'").c_str(), "r"), ::pclose);
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, nm.get())) {
        std::string entry(line);
        entry.erase(entry.find_last_not_of("\r\n") + 1);
        exported.insert(entry.substr(entry.rfind(' ') + 1));
    }
    const std::set<std::string> expected = {
        "qf_whisper_quiet",     "qf_whisper_open",       "qf_whisper_close",   "qf_whisper_run",
        "qf_whisper_n_segments", "qf_whisper_seg_t0",    "qf_whisper_seg_t1",  "qf_whisper_seg_text",
        "qf_whisper_n_tokens",  "qf_whisper_tok_text",   "qf_whisper_tok_special",
        "qf_whisper_tok_times", "qf_whisper_lang",       "qf_whisper_version", "qf_whisper_system",
    };
    EXPECT_EQ(exported, expected);
}

}  // namespace
