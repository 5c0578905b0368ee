// The C interface over whisper.cpp. No C++ exception may cross it: whisper.cpp
// throws on some malformed models (std::out_of_range from its vocabulary), so
// every entry point catches and answers its failure value. Model files and
// presets that would make whisper.cpp crash outright, where no catch helps, or
// allocate far more than the file holds, are refused at open.

#include "speechlib/qfwhisper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/hardware.h"

namespace {

struct SpeechCallbacks {
    void* user;
    SpeechProgressFn progress;
    SpeechSegmentFn segment;
    SpeechAbortFn abort_check;
    int32_t announced;  // segments already handed to the segment callback in this run
};

whisper_context* ctx_of(qf_whisper_context* ctx) { return reinterpret_cast<whisper_context*>(ctx); }

void quiet(ggml_log_level, const char*, void*) {}

void on_progress(whisper_context*, whisper_state*, int progress, void* data) {
    auto* record = static_cast<SpeechCallbacks*>(data);
    // whisper.cpp counts past the end when the last window reaches beyond the sound.
    if (record->progress) record->progress(record->user, std::clamp(progress, 0, 100));
}

void on_segment(whisper_context* ctx, whisper_state*, int, void* data) {
    auto* record = static_cast<SpeechCallbacks*>(data);
    if (!record->segment) return;
    // The new segments are the ones past those already announced. whisper.cpp's
    // own count is right except with token alignment, where it hands over a
    // segment index instead; counting here serves both.
    int32_t total = whisper_full_n_segments(ctx);
    if (total <= record->announced) return;
    int32_t first = record->announced;
    record->announced = total;
    record->segment(record->user, first, total - first);
}

bool on_abort(void* data) {
    auto* record = static_cast<SpeechCallbacks*>(data);
    return record->abort_check && record->abort_check(record->user) != 0;
}

template <class F, class R>
R guarded(F&& f, R failure) {
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

// Text layers and heads a model needs for each alignment-head preset from
// WHISPER_AHEADS_TINY_EN on (one more than the highest layer and head the
// preset names). whisper.cpp crashes while refusing a preset that does not
// fit the model, so the fit is checked before loading.
struct PresetNeeds {
    int32_t text_layers;
    int32_t text_heads;
};
constexpr PresetNeeds preset_needs[] = {
    {4, 6},   {4, 6},   {6, 8},   {6, 8},   {12, 12}, {11, 10},
    {22, 16}, {24, 16}, {24, 20}, {28, 20}, {26, 19}, {4, 15},
};
constexpr int32_t first_named_preset = WHISPER_AHEADS_TINY_EN;
static_assert(first_named_preset + int32_t(std::size(preset_needs)) - 1 ==
              WHISPER_AHEADS_LARGE_V3_TURBO);

// The hyper-parameters at the head of a model file, in the file's order.
struct ModelHeader {
    int32_t n_vocab, audio_ctx, audio_state, audio_head, audio_layer;
    int32_t text_ctx, text_state, text_head, text_layer, n_mels, ftype;
};
static_assert(sizeof(ModelHeader) == 11 * sizeof(int32_t));

// The largest of each size among the published models (large-v3 and its
// turbo); a header beyond them would only make whisper.cpp allocate for
// layers and tokens the file does not hold.
constexpr ModelHeader largest = {51866, 1500, 1280, 20, 32, 448, 1280, 20, 32, 128, 0};

// The least of each size. Every published model has the contexts of one 30 s
// window: 1,500 encoder positions and 448 text positions. whisper.cpp writes
// a run's prompt (three tokens and more) into the text context unchecked, so
// a smaller one crashes the process on the first run.
constexpr ModelHeader least = {1, 1500, 1, 1, 1, 448, 1, 1, 1, 1, 0};

// The weight types of the file types whisper.cpp's own tools write; ggml
// aborts the process on an unknown one.
std::optional<ggml_type> weight_type(int32_t ftype) {
    if (ftype < 0 || ftype / GGML_QNT_VERSION_FACTOR > GGML_QNT_VERSION) return std::nullopt;
    switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case 0: return GGML_TYPE_F32;
    case 1: return GGML_TYPE_F16;
    case 2: return GGML_TYPE_Q4_0;
    case 3: return GGML_TYPE_Q4_1;
    case 7: return GGML_TYPE_Q8_0;
    case 8: return GGML_TYPE_Q5_0;
    case 9: return GGML_TYPE_Q5_1;
    case 10: return GGML_TYPE_Q2_K;
    case 11: return GGML_TYPE_Q3_K;
    case 12: return GGML_TYPE_Q4_K;
    case 13: return GGML_TYPE_Q5_K;
    case 14: return GGML_TYPE_Q6_K;
    default: return std::nullopt;
    }
}

bool header_fits(const ModelHeader& h) {
    constexpr int32_t ModelHeader::*sizes[] = {
        &ModelHeader::n_vocab,  &ModelHeader::audio_ctx,  &ModelHeader::audio_state, &ModelHeader::audio_head,
        &ModelHeader::audio_layer, &ModelHeader::text_ctx, &ModelHeader::text_state, &ModelHeader::text_head,
        &ModelHeader::text_layer, &ModelHeader::n_mels,
    };
    for (auto size : sizes) {
        if (h.*size < least.*size || h.*size > largest.*size) return false;
    }
    return h.audio_state == h.text_state && h.audio_state % h.audio_head == 0 &&
           h.text_state % h.text_head == 0 && weight_type(h.ftype);
}

struct Tensor {
    int64_t ne[4];
    ggml_type type;
    bool seen = false;
};

// Every tensor whisper.cpp makes for the header, by name, with the shape and
// type it gives it. The file must hold each exactly once.
std::map<std::string, Tensor> tensors_for(const ModelHeader& h) {
    const ggml_type w = *weight_type(h.ftype);
    const ggml_type conv = w == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const ggml_type f32 = GGML_TYPE_F32;
    std::map<std::string, Tensor> out;
    auto add = [&](std::string name, ggml_type type, int64_t a, int64_t b = 1, int64_t c = 1) {
        out.emplace(std::move(name), Tensor{{a, b, c, 1}, type});
    };
    auto block = [&](const std::string& prefix, int64_t n, bool cross) {
        add(prefix + "mlp_ln.weight", f32, n);
        add(prefix + "mlp_ln.bias", f32, n);
        add(prefix + "mlp.0.weight", w, n, 4 * n);
        add(prefix + "mlp.0.bias", f32, 4 * n);
        add(prefix + "mlp.2.weight", w, 4 * n, n);
        add(prefix + "mlp.2.bias", f32, n);
        for (std::string attn : {"attn", "cross_attn"}) {
            if (attn == "cross_attn" && !cross) break;
            add(prefix + attn + "_ln.weight", f32, n);
            add(prefix + attn + "_ln.bias", f32, n);
            add(prefix + attn + ".query.weight", w, n, n);
            add(prefix + attn + ".query.bias", f32, n);
            add(prefix + attn + ".key.weight", w, n, n);
            add(prefix + attn + ".value.weight", w, n, n);
            add(prefix + attn + ".value.bias", f32, n);
            add(prefix + attn + ".out.weight", w, n, n);
            add(prefix + attn + ".out.bias", f32, n);
        }
    };
    const int64_t a = h.audio_state, t = h.text_state;
    add("encoder.positional_embedding", f32, a, h.audio_ctx);
    add("encoder.conv1.weight", conv, 3, h.n_mels, a);
    add("encoder.conv1.bias", f32, 1, a);
    add("encoder.conv2.weight", conv, 3, a, a);
    add("encoder.conv2.bias", f32, 1, a);
    add("encoder.ln_post.weight", f32, a);
    add("encoder.ln_post.bias", f32, a);
    for (int32_t i = 0; i < h.audio_layer; ++i) block("encoder.blocks." + std::to_string(i) + ".", a, false);
    add("decoder.positional_embedding", f32, t, h.text_ctx);
    add("decoder.token_embedding.weight", w, t, h.n_vocab);
    add("decoder.ln.weight", f32, t);
    add("decoder.ln.bias", f32, t);
    for (int32_t i = 0; i < h.text_layer; ++i) block("decoder.blocks." + std::to_string(i) + ".", t, true);
    return out;
}

// The bytes whisper.cpp reads for a tensor stored as type `stored`, when it
// accepts it: its shape as made, and the size its own check demands.
std::optional<int64_t> tensor_bytes(const Tensor& made, const int64_t (&ne)[4], int32_t stored) {
    for (int d = 0; d < 4; ++d) {
        if (ne[d] != made.ne[d]) return std::nullopt;
    }
    if (stored < 0 || stored >= GGML_TYPE_COUNT) return std::nullopt;
    const int64_t block = ggml_blck_size(made.type);
    if (block <= 0 || made.ne[0] % block != 0) return std::nullopt;
    const int64_t elements = made.ne[0] * made.ne[1] * made.ne[2] * made.ne[3];
    const int64_t bytes = elements / block * static_cast<int64_t>(ggml_type_size(made.type));
    if (elements * static_cast<int64_t>(ggml_type_size(static_cast<ggml_type>(stored))) / block != bytes)
        return std::nullopt;
    return bytes;
}

struct ModelShape {
    int32_t text_heads = 0;
    int32_t text_layers = 0;
};

// Reads a model file through stdio, never past what the caller asks.
struct File {
    std::FILE* f;
    template <class T>
    bool read(T& value) { return std::fread(&value, sizeof value, 1, f) == 1; }
    bool skip(int64_t bytes) {
        // Short skips (vocabulary entries) read through the buffer; a seek each
        // would cost a system call for every one of some 50,000 tokens.
        char scratch[256];
        if (bytes >= 0 && bytes <= int64_t{sizeof scratch}) {
            return std::fread(scratch, 1, bytes, f) == static_cast<size_t>(bytes);
        }
        return bytes >= 0 && fseeko(f, bytes, SEEK_CUR) == 0;
    }
};

// The model file, opened once for the check and the load: without waiting
// (a named pipe would hold the call for ever) and only when it is a regular file.
std::FILE* open_model_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    std::FILE* f = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? ::fdopen(fd, "rb") : nullptr;
    if (!f) ::close(fd);
    return f;
}

// Walks the model file as whisper.cpp's loader will read it, without reading
// the weights. The loader trusts every count and never checks for the end of
// the file: a truncated or damaged file makes it abort the process or accept a
// model without weights, and a header that promises more than the file holds
// makes it allocate for all of it before reading a weight. nullopt for any
// file that is not a whole model within the published models' sizes. Leaves the
// file at its start.
std::optional<ModelShape> read_model_shape(std::FILE* f) {
    File file{f};
    if (fseeko(f, 0, SEEK_END) != 0) return std::nullopt;
    const int64_t size = ftello(f);
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0) return std::nullopt;
    auto left = [&] { return size - ftello(f); };

    uint32_t magic = 0;
    ModelHeader h{};
    if (!file.read(magic) || magic != GGML_FILE_MAGIC || !file.read(h) || !header_fits(h)) return std::nullopt;

    // The mel filters: the spectrogram code takes their size as given.
    int32_t n_mel = 0, n_fft = 0, n_vocab = 0;
    if (!file.read(n_mel) || !file.read(n_fft) || n_mel != h.n_mels || n_fft != 1 + WHISPER_N_FFT / 2 ||
        !file.skip(int64_t{n_mel} * n_fft * 4) || !file.read(n_vocab) || n_vocab < 0 || n_vocab > h.n_vocab) {
        return std::nullopt;
    }
    for (int32_t i = 0; i < n_vocab; ++i) {
        uint32_t length = 0;
        if (!file.read(length) || length > left() || !file.skip(length)) return std::nullopt;
    }

    std::map<std::string, Tensor> tensors = tensors_for(h);
    size_t seen = 0;
    while (left() > 0) {
        int32_t dims[3];  // n_dims, name length, type
        if (!file.read(dims) || dims[0] < 1 || dims[0] > 4 || dims[1] < 1 || dims[1] > 64) return std::nullopt;
        int64_t ne[4] = {1, 1, 1, 1};
        for (int32_t d = 0; d < dims[0]; ++d) {
            int32_t n = 0;
            if (!file.read(n)) return std::nullopt;
            ne[d] = n;
        }
        std::string name(static_cast<size_t>(dims[1]), '\0');
        if (std::fread(name.data(), 1, name.size(), f) != name.size()) return std::nullopt;
        auto made = tensors.find(name);
        if (made == tensors.end() || made->second.seen) return std::nullopt;
        std::optional<int64_t> bytes = tensor_bytes(made->second, ne, dims[2]);
        if (!bytes || *bytes > left() || !file.skip(*bytes)) return std::nullopt;
        made->second.seen = true;
        ++seen;
    }
    // Seeking past the end succeeds; only a file ending exactly after its last tensor is whole.
    if (seen != tensors.size() || left() != 0 || fseeko(f, 0, SEEK_SET) != 0) return std::nullopt;
    return ModelShape{h.text_head, h.text_layer};
}

// Whether the preset's alignment heads exist in the model.
bool preset_fits(const ModelShape& shape, int32_t preset) {
    // NONE is refused by whisper.cpp; N_TOP_MOST and CUSTOM need settings this
    // interface cannot pass.
    // The alignment also asserts that a 30 s window fits the encoder; the header check made sure of it.
    if (preset < first_named_preset || preset > WHISPER_AHEADS_LARGE_V3_TURBO) return false;
    const PresetNeeds& needs = preset_needs[preset - first_named_preset];
    return shape.text_layers >= needs.text_layers && shape.text_heads >= needs.text_heads;
}

// Whether every special token lies inside the model's logits: the decoder
// writes to their places unchecked.
bool vocabulary_usable(whisper_context* ctx) {
    return whisper_n_vocab(ctx) > whisper_token_beg(ctx);
}

bool valid_segment(whisper_context* ctx, int32_t segment) {
    return ctx && segment >= 0 && segment < whisper_full_n_segments(ctx);
}

bool valid_token(whisper_context* ctx, int32_t segment, int32_t token) {
    return valid_segment(ctx, segment) && token >= 0 && token < whisper_full_n_tokens(ctx, segment);
}

}  // namespace

extern "C" {

void qf_whisper_quiet(int32_t on) {
    whisper_log_set(on ? quiet : nullptr, nullptr);
}

qf_whisper_context* qf_whisper_open(const char* model_path, int32_t use_gpu,
                                    int32_t alignment_preset) {
    if (!model_path) return nullptr;
    return guarded(
        [&]() -> qf_whisper_context* {
            whisper_context_params params = whisper_context_default_params();
            params.use_gpu = use_gpu != 0;
            params.flash_attn = use_gpu != 0;
            std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_model_file(model_path), std::fclose);
            if (!file) return nullptr;
            std::optional<ModelShape> shape = read_model_shape(file.get());
            if (!shape) return nullptr;
            if (alignment_preset >= 0) {
                if (!preset_fits(*shape, alignment_preset)) return nullptr;
                params.dtw_token_timestamps = true;
                params.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(alignment_preset);
                params.flash_attn = false;
            }
            // The file that was checked is the one loaded, whatever the path names by now.
            whisper_model_loader loader{};
            loader.context = file.get();
            loader.read = [](void* f, void* out, size_t bytes) {
                return std::fread(out, 1, bytes, static_cast<std::FILE*>(f));
            };
            loader.eof = [](void* f) { return std::feof(static_cast<std::FILE*>(f)) != 0; };
            loader.close = [](void*) {};
            whisper_context* ctx = whisper_init_with_params(&loader, params);
            if (ctx && !vocabulary_usable(ctx)) {
                whisper_free(ctx);
                return nullptr;
            }
            return reinterpret_cast<qf_whisper_context*>(ctx);
        },
        static_cast<qf_whisper_context*>(nullptr));
}

void qf_whisper_close(qf_whisper_context* ctx) {
    if (ctx) whisper_free(ctx_of(ctx));
}

int32_t qf_whisper_run(qf_whisper_context* ctx, const float* samples, int32_t count,
                       const char* language, int32_t threads, int32_t beam_size, void* user,
                       SpeechProgressFn progress, SpeechSegmentFn segment,
                       SpeechAbortFn abort_check) {
    // whisper.cpp keeps the previous sound when given none and would run on it again.
    if (!ctx || !samples || count <= 0) return -1;
    // whisper.cpp makes the whole spectrogram before it first asks the abort
    // callback: a long sound could not be stopped for minutes.
    if (count > QF_WHISPER_MAX_SAMPLES) return QF_WHISPER_TOO_LONG;
    SpeechCallbacks record{user, progress, segment, abort_check, 0};
    return guarded(
        [&] {
            whisper_full_params params = whisper_full_default_params(
                beam_size >= 2 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
            // More threads than processors only wait for each other, and a count
            // past what the system can start ends the process.
            const uint32_t wanted = threads > 0 ? static_cast<uint32_t>(threads) : 4;
            params.n_threads = static_cast<int>(std::min(wanted, platform::usable_processors()));
            params.translate = false;
            params.no_context = true;
            params.print_special = false;
            params.print_progress = false;
            params.print_realtime = false;
            params.print_timestamps = false;
            params.token_timestamps = true;
            params.language = language && *language ? language : "auto";
            params.detect_language = false;
            params.suppress_blank = true;
            params.suppress_nst = true;
            if (beam_size >= 2) params.beam_search.beam_size = beam_size;
            params.new_segment_callback = on_segment;
            params.new_segment_callback_user_data = &record;
            params.progress_callback = on_progress;
            params.progress_callback_user_data = &record;
            params.abort_callback = on_abort;
            params.abort_callback_user_data = &record;
            int32_t result = whisper_full(ctx_of(ctx), params, samples, count);
            // With token alignment whisper.cpp skips the callback for later
            // windows; whatever it left out is announced before the run returns.
            on_segment(ctx_of(ctx), nullptr, 0, &record);
            return result;
        },
        int32_t{-1});
}

// The accessors answer the empty value (0, "", false) for a missing context or
// an index outside the last run instead of reading past whisper.cpp's arrays.

int32_t qf_whisper_n_segments(qf_whisper_context* ctx) {
    if (!ctx) return 0;
    return guarded([&] { return static_cast<int32_t>(whisper_full_n_segments(ctx_of(ctx))); }, 0);
}

int64_t qf_whisper_seg_t0(qf_whisper_context* ctx, int32_t segment) {
    return guarded(
        [&] {
            if (!valid_segment(ctx_of(ctx), segment)) return int64_t{0};
            return static_cast<int64_t>(whisper_full_get_segment_t0(ctx_of(ctx), segment));
        },
        int64_t{0});
}

int64_t qf_whisper_seg_t1(qf_whisper_context* ctx, int32_t segment) {
    return guarded(
        [&] {
            if (!valid_segment(ctx_of(ctx), segment)) return int64_t{0};
            return static_cast<int64_t>(whisper_full_get_segment_t1(ctx_of(ctx), segment));
        },
        int64_t{0});
}

const char* qf_whisper_seg_text(qf_whisper_context* ctx, int32_t segment) {
    return guarded(
        [&] {
            if (!valid_segment(ctx_of(ctx), segment)) return "";
            const char* text = whisper_full_get_segment_text(ctx_of(ctx), segment);
            return text ? text : "";
        },
        "");
}

int32_t qf_whisper_n_tokens(qf_whisper_context* ctx, int32_t segment) {
    return guarded(
        [&] {
            if (!valid_segment(ctx_of(ctx), segment)) return int32_t{0};
            return static_cast<int32_t>(whisper_full_n_tokens(ctx_of(ctx), segment));
        },
        int32_t{0});
}

const char* qf_whisper_tok_text(qf_whisper_context* ctx, int32_t segment, int32_t token) {
    return guarded(
        [&] {
            if (!valid_token(ctx_of(ctx), segment, token)) return "";
            const char* text = whisper_full_get_token_text(ctx_of(ctx), segment, token);
            return text ? text : "";
        },
        "");
}

int32_t qf_whisper_tok_special(qf_whisper_context* ctx, int32_t segment, int32_t token) {
    return guarded(
        [&] {
            if (!valid_token(ctx_of(ctx), segment, token)) return int32_t{0};
            whisper_token id = whisper_full_get_token_id(ctx_of(ctx), segment, token);
            return static_cast<int32_t>(id >= whisper_token_eot(ctx_of(ctx)) ? 1 : 0);
        },
        int32_t{0});
}

void qf_whisper_tok_times(qf_whisper_context* ctx, int32_t segment, int32_t token, int64_t* t0,
                          int64_t* t1, int64_t* t_align, float* probability) {
    whisper_token_data data{};
    bool ok = guarded(
        [&] {
            if (!valid_token(ctx_of(ctx), segment, token)) return false;
            data = whisper_full_get_token_data(ctx_of(ctx), segment, token);
            return true;
        },
        false);
    if (t0) *t0 = ok ? data.t0 : 0;
    if (t1) *t1 = ok ? data.t1 : 0;
    if (t_align) *t_align = ok ? data.t_dtw : 0;
    if (probability) *probability = ok ? data.p : 0.0f;
}

const char* qf_whisper_lang(qf_whisper_context* ctx) {
    if (!ctx) return "";
    return guarded(
        [&] {
            int id = whisper_full_lang_id(ctx_of(ctx));
            const char* code = id >= 0 ? whisper_lang_str(id) : nullptr;
            return code ? code : "";
        },
        "");
}

const char* qf_whisper_version(void) { return whisper_version(); }

const char* qf_whisper_system(void) {
    return guarded([] { return whisper_print_system_info(); }, "");
}

}  // extern "C"
