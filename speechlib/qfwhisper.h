/* libqfwhisper: a small C interface over the whisper.cpp speech recogniser.
 *
 * Samples are mono 32-bit floats at 16 kHz. Times are in 10 ms units from the
 * first sample of the last run. Every returned text is owned by the library:
 * segment and token texts live until the next run or close of their context,
 * language codes and the version text are static. Copy them at once.
 * A context is used by one thread at a time. */
#ifndef QFWHISPER_H
#define QFWHISPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QF_WHISPER_API __attribute__((visibility("default")))

typedef struct qf_whisper_context qf_whisper_context;

typedef void (*SpeechProgressFn)(void* user, int32_t progress);
typedef void (*SpeechSegmentFn)(void* user, int32_t first, int32_t count);
typedef int32_t (*SpeechAbortFn)(void* user);

/* Nonzero: silence whisper.cpp's and ggml's log. Zero: restore the default. */
QF_WHISPER_API void qf_whisper_quiet(int32_t on);

/* Loads a model file; null when it is missing, not a regular file, unreadable,
 * not a whole model, larger in any size than the published models or with
 * other contexts than theirs (1,500 audio and 448 text positions), or one
 * whose special tokens lie outside its vocabulary. An alignment preset
 * of 0 or more turns token alignment on; null when the preset does not fit the
 * model (only the named presets from WHISPER_AHEADS_TINY_EN on can, on a model
 * with the preset's heads and 30 s windows). -1 leaves alignment off. */
QF_WHISPER_API qf_whisper_context* qf_whisper_open(const char* model_path, int32_t use_gpu,
                                                   int32_t alignment_preset);
QF_WHISPER_API void qf_whisper_close(qf_whisper_context* ctx);

/* The most samples one run takes: 30 s, the recogniser's window. */
#define QF_WHISPER_MAX_SAMPLES 480000
/* qf_whisper_run's answer for more samples than that. */
#define QF_WHISPER_TOO_LONG (-1000)

/* Recognises the samples: 0 when the run finished, nonzero when it failed
 * (also for no samples, and QF_WHISPER_TOO_LONG for too many). A null or empty
 * language means "auto"; threads of 0 or less mean 4, and never more than the
 * processors the caller may use; a beam size of 2 or more means beam search. Any callback may be
 * null; they are called only while the run goes on. Progress is 0 to 100; the
 * segment callback gets the index of the first new segment and their number. */
QF_WHISPER_API int32_t qf_whisper_run(qf_whisper_context* ctx, const float* samples, int32_t count,
                                      const char* language, int32_t threads, int32_t beam_size,
                                      void* user, SpeechProgressFn progress,
                                      SpeechSegmentFn segment, SpeechAbortFn abort_check);

/* Segments and tokens of the last run. An index outside it answers 0 or "". */
QF_WHISPER_API int32_t qf_whisper_n_segments(qf_whisper_context* ctx);
QF_WHISPER_API int64_t qf_whisper_seg_t0(qf_whisper_context* ctx, int32_t segment);
QF_WHISPER_API int64_t qf_whisper_seg_t1(qf_whisper_context* ctx, int32_t segment);
QF_WHISPER_API const char* qf_whisper_seg_text(qf_whisper_context* ctx, int32_t segment);
QF_WHISPER_API int32_t qf_whisper_n_tokens(qf_whisper_context* ctx, int32_t segment);
QF_WHISPER_API const char* qf_whisper_tok_text(qf_whisper_context* ctx, int32_t segment,
                                               int32_t token);
QF_WHISPER_API int32_t qf_whisper_tok_special(qf_whisper_context* ctx, int32_t segment,
                                              int32_t token);
QF_WHISPER_API void qf_whisper_tok_times(qf_whisper_context* ctx, int32_t segment, int32_t token,
                                         int64_t* t0, int64_t* t1, int64_t* t_align,
                                         float* probability);
/* The language code of the last run, "" when none. */
QF_WHISPER_API const char* qf_whisper_lang(qf_whisper_context* ctx);
QF_WHISPER_API const char* qf_whisper_version(void);
QF_WHISPER_API const char* qf_whisper_system(void);

#ifdef __cplusplus
}
#endif

#endif
