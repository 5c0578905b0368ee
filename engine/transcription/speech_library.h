#pragma once
// The speech library as the transcription job reaches it: the functions of
// libqfwhisper it calls, and the clock its runs are timed by. The job uses the
// real library and the steady clock. Tests of the job's long paths (chunks,
// the switch to the fallback, stops between chunks) install a scripted
// stand-in, because a real model run long enough for them is far too slow for
// a test; the real library stays tested on its own and in the job's short runs.

#include <chrono>
#include <functional>

#include "speechlib/qfwhisper.h"

namespace engine {

struct SpeechLibrary {
    std::function<void(int32_t on)> quiet;
    std::function<qf_whisper_context*(const char* model_path, int32_t use_gpu, int32_t alignment)> open;
    std::function<void(qf_whisper_context*)> close;
    std::function<int32_t(qf_whisper_context*, const float* samples, int32_t count, const char* language,
                          int32_t threads, int32_t beam_size, void* user, SpeechProgressFn, SpeechSegmentFn,
                          SpeechAbortFn)>
        run;
    std::function<int64_t(qf_whisper_context*, int32_t segment)> seg_t0, seg_t1;
    std::function<const char*(qf_whisper_context*, int32_t segment)> seg_text;
    std::function<int32_t(qf_whisper_context*, int32_t segment)> n_tokens;
    std::function<const char*(qf_whisper_context*, int32_t segment, int32_t token)> tok_text;
    std::function<int32_t(qf_whisper_context*, int32_t segment, int32_t token)> tok_special;
    std::function<void(qf_whisper_context*, int32_t segment, int32_t token, int64_t* t0, int64_t* t1,
                       int64_t* t_align, float* probability)>
        tok_times;
    std::function<const char*(qf_whisper_context*)> lang;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The real library and the steady clock.
const SpeechLibrary& real_speech_library();

// The library the job uses now. Thread-safe.
const SpeechLibrary& speech_library();

// Installs a stand-in (it must outlive its use); nullptr puts back the real
// library. Tests only, while no job runs.
void set_speech_library_for_tests(const SpeechLibrary* library);

}  // namespace engine
