// The C interface over whisper.cpp. No C++ exception may cross it: whisper.cpp
// throws on some malformed models (std::out_of_range from its vocabulary), so
// every entry point catches and answers its failure value. Model files and
// presets that would make whisper.cpp crash outright, where no catch helps, are
// refused at open.

#include "speechlib/qfwhisper.h"

#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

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

struct ModelShape {
    int32_t audio_ctx = 0;
    int32_t text_heads = 0;
    int32_t text_layers = 0;
};

struct File {
    std::FILE* f;
    explicit File(const char* path) : f(std::fopen(path, "rb")) {}
    ~File() {
        if (f) std::fclose(f);
    }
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

// Walks the model file as whisper.cpp's loader will read it, without reading
// the weights. The loader trusts every count and never checks for the end of
// the file: a truncated or damaged file makes it abort the process or accept a
// model without weights. nullopt for any file that is not a whole model.
std::optional<ModelShape> read_model_shape(const char* path) {
    File file(path);
    if (!file.f) return std::nullopt;
    if (fseeko(file.f, 0, SEEK_END) != 0) return std::nullopt;
    const int64_t size = ftello(file.f);
    if (size < 0 || fseeko(file.f, 0, SEEK_SET) != 0) return std::nullopt;

    uint32_t magic = 0;
    int32_t h[11];  // n_vocab, audio ctx, state, head, layer, text ctx, state, head, layer, n_mels, ftype
    if (!file.read(magic) || magic != GGML_FILE_MAGIC || !file.read(h)) return std::nullopt;
    constexpr int32_t limit = 1 << 20;
    for (int i = 0; i < 10; ++i) {
        if (h[i] <= 0 || h[i] > limit) return std::nullopt;
    }
    if (h[10] < 0 || h[2] != h[6] || h[2] % h[3] != 0 || h[6] % h[7] != 0) return std::nullopt;

    // The mel filters: the spectrogram code takes their size as given.
    int32_t n_mel = 0, n_fft = 0, n_vocab = 0;
    if (!file.read(n_mel) || !file.read(n_fft) || n_mel != h[9] || n_fft != 1 + WHISPER_N_FFT / 2 ||
        !file.skip(int64_t{n_mel} * n_fft * 4) || !file.read(n_vocab) || n_vocab < 0 ||
        n_vocab > limit) {
        return std::nullopt;
    }
    for (int32_t i = 0; i < n_vocab; ++i) {
        uint32_t length = 0;
        if (!file.read(length) || !file.skip(length)) return std::nullopt;
    }

    int tensors = 0;
    while (ftello(file.f) < size) {
        int32_t dims[3];  // n_dims, name length, type
        if (!file.read(dims) || dims[0] < 1 || dims[0] > 4 || dims[1] < 1 || dims[1] > 4096 ||
            dims[2] < 0 || dims[2] >= GGML_TYPE_COUNT) {
            return std::nullopt;
        }
        const auto type = static_cast<ggml_type>(dims[2]);
        const int64_t block = ggml_blck_size(type);
        if (block <= 0) return std::nullopt;
        int64_t elements = 1;
        for (int32_t d = 0; d < dims[0]; ++d) {
            int32_t n = 0;
            if (!file.read(n) || n <= 0 || n > (1 << 30)) return std::nullopt;
            elements *= n;
            if (elements > (int64_t{1} << 40)) return std::nullopt;
        }
        if (elements % block != 0) return std::nullopt;
        const int64_t bytes = elements / block * static_cast<int64_t>(ggml_type_size(type));
        if (!file.skip(dims[1] + bytes)) return std::nullopt;
        ++tensors;
    }
    // Seeking past the end succeeds; only a file ending exactly after a tensor is whole.
    if (tensors == 0 || ftello(file.f) != size) return std::nullopt;
    return ModelShape{h[1], h[7], h[8]};
}

// Whether the preset's alignment heads exist in the model.
bool preset_fits(const ModelShape& shape, int32_t preset) {
    // NONE is refused by whisper.cpp; N_TOP_MOST and CUSTOM need settings this
    // interface cannot pass.
    if (preset < first_named_preset || preset > WHISPER_AHEADS_LARGE_V3_TURBO) return false;
    // The alignment asserts that a 30 s window fits the encoder, as in every
    // released model.
    constexpr int32_t window_positions = 1500;
    if (shape.audio_ctx < window_positions) return false;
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
            std::optional<ModelShape> shape = read_model_shape(model_path);
            if (!shape) return nullptr;
            if (alignment_preset >= 0) {
                if (!preset_fits(*shape, alignment_preset)) return nullptr;
                params.dtw_token_timestamps = true;
                params.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(alignment_preset);
                params.flash_attn = false;
            }
            whisper_context* ctx = whisper_init_from_file_with_params(model_path, params);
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
    SpeechCallbacks record{user, progress, segment, abort_check, 0};
    return guarded(
        [&] {
            whisper_full_params params = whisper_full_default_params(
                beam_size >= 2 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
            params.n_threads = threads > 0 ? threads : 4;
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
