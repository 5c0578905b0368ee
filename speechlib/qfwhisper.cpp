// The C interface over whisper.cpp. No C++ exception may cross it: whisper.cpp
// throws on some malformed models (std::out_of_range from its vocabulary), so
// every entry point catches and answers its failure value.

#include "speechlib/qfwhisper.h"

#include <whisper.h>

namespace {

struct SpeechCallbacks {
    void* user;
    SpeechProgressFn progress;
    SpeechSegmentFn segment;
    SpeechAbortFn abort_check;
};

whisper_context* ctx_of(qf_whisper_context* ctx) { return reinterpret_cast<whisper_context*>(ctx); }

void quiet(ggml_log_level, const char*, void*) {}

void on_progress(whisper_context*, whisper_state*, int progress, void* data) {
    auto* record = static_cast<SpeechCallbacks*>(data);
    if (record->progress) record->progress(record->user, progress);
}

void on_segment(whisper_context* ctx, whisper_state*, int n_new, void* data) {
    auto* record = static_cast<SpeechCallbacks*>(data);
    if (!record->segment) return;
    // The new segments are always the last n_new.
    int total = whisper_full_n_segments(ctx);
    record->segment(record->user, total - n_new, n_new);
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

}  // namespace

extern "C" {

void qf_whisper_quiet(int32_t on) {
    whisper_log_set(on ? quiet : nullptr, nullptr);
}

qf_whisper_context* qf_whisper_open(const char* model_path, int32_t use_gpu,
                                    int32_t alignment_preset) {
    return guarded(
        [&] {
            whisper_context_params params = whisper_context_default_params();
            params.use_gpu = use_gpu != 0;
            params.flash_attn = use_gpu != 0;
            if (alignment_preset >= 0) {
                params.dtw_token_timestamps = true;
                params.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(alignment_preset);
                params.flash_attn = false;
            }
            return reinterpret_cast<qf_whisper_context*>(
                whisper_init_from_file_with_params(model_path, params));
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
    SpeechCallbacks record{user, progress, segment, abort_check};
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
            return static_cast<int32_t>(whisper_full(ctx_of(ctx), params, samples, count));
        },
        int32_t{-1});
}

int32_t qf_whisper_n_segments(qf_whisper_context* ctx) {
    return guarded([&] { return static_cast<int32_t>(whisper_full_n_segments(ctx_of(ctx))); }, 0);
}

int64_t qf_whisper_seg_t0(qf_whisper_context* ctx, int32_t segment) {
    return guarded([&] { return static_cast<int64_t>(whisper_full_get_segment_t0(ctx_of(ctx), segment)); },
                   int64_t{0});
}

int64_t qf_whisper_seg_t1(qf_whisper_context* ctx, int32_t segment) {
    return guarded([&] { return static_cast<int64_t>(whisper_full_get_segment_t1(ctx_of(ctx), segment)); },
                   int64_t{0});
}

const char* qf_whisper_seg_text(qf_whisper_context* ctx, int32_t segment) {
    return guarded([&] { return whisper_full_get_segment_text(ctx_of(ctx), segment); },
                   static_cast<const char*>(nullptr));
}

int32_t qf_whisper_n_tokens(qf_whisper_context* ctx, int32_t segment) {
    return guarded([&] { return static_cast<int32_t>(whisper_full_n_tokens(ctx_of(ctx), segment)); }, 0);
}

const char* qf_whisper_tok_text(qf_whisper_context* ctx, int32_t segment, int32_t token) {
    return guarded([&] { return whisper_full_get_token_text(ctx_of(ctx), segment, token); },
                   static_cast<const char*>(nullptr));
}

int32_t qf_whisper_tok_special(qf_whisper_context* ctx, int32_t segment, int32_t token) {
    return guarded(
        [&] {
            whisper_token id = whisper_full_get_token_id(ctx_of(ctx), segment, token);
            return static_cast<int32_t>(id >= whisper_token_eot(ctx_of(ctx)) ? 1 : 0);
        },
        0);
}

void qf_whisper_tok_times(qf_whisper_context* ctx, int32_t segment, int32_t token, int64_t* t0,
                          int64_t* t1, int64_t* t_align, float* probability) {
    whisper_token_data data{};
    bool ok = guarded(
        [&] {
            data = whisper_full_get_token_data(ctx_of(ctx), segment, token);
            return true;
        },
        false);
    *t0 = ok ? data.t0 : 0;
    *t1 = ok ? data.t1 : 0;
    *t_align = ok ? data.t_dtw : 0;
    *probability = ok ? data.p : 0.0f;
}

const char* qf_whisper_lang(qf_whisper_context* ctx) {
    return guarded(
        [&] {
            int id = whisper_full_lang_id(ctx_of(ctx));
            return id >= 0 ? whisper_lang_str(id) : "";
        },
        static_cast<const char*>(""));
}

const char* qf_whisper_version(void) { return whisper_version(); }

const char* qf_whisper_system(void) {
    return guarded([] { return whisper_print_system_info(); }, static_cast<const char*>(nullptr));
}

}  // extern "C"
