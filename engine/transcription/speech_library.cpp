#include "engine/transcription/speech_library.h"

#include <atomic>

namespace engine {
namespace {

// Atomic, so speech_library may read it from any thread.
std::atomic<const SpeechLibrary*> installed{nullptr};  // nullptr: the real library

}  // namespace

const SpeechLibrary& real_speech_library() {
    // A function-local static is built once on first use, so the reference handed out stays valid
    // for the program's life.
    static const SpeechLibrary library{
        .quiet = qf_whisper_quiet,
        .open = qf_whisper_open,
        .close = qf_whisper_close,
        .run = qf_whisper_run,
        .seg_t0 = qf_whisper_seg_t0,
        .seg_t1 = qf_whisper_seg_t1,
        .seg_text = qf_whisper_seg_text,
        .n_tokens = qf_whisper_n_tokens,
        .tok_text = qf_whisper_tok_text,
        .tok_special = qf_whisper_tok_special,
        .tok_times = qf_whisper_tok_times,
        .lang = qf_whisper_lang,
        .now = [] { return std::chrono::steady_clock::now(); },
    };
    return library;
}

const SpeechLibrary& speech_library() {
    const SpeechLibrary* library = installed.load();
    return library ? *library : real_speech_library();
}

void set_speech_library_for_tests(const SpeechLibrary* library) { installed = library; }

}  // namespace engine
