#pragma once
// The transcript's segments and words: words built from the recogniser's
// tokens, the assembly of gathered segments into the ordered, merged and
// numbered list the page receives, and the JSON of the progress event
// "qf-transcribe-progress". Pure; any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct TranscriptWord {
    std::string text;
    double start = 0, end = 0;  // seconds of the track
};

struct TranscriptSegment {
    std::string text;
    std::optional<std::vector<TranscriptWord>> words;  // absent when the segment has none
    uint64_t i = 0;                                    // position after assembly
    double start = 0, end = 0;                         // seconds of the track
};

struct TranscribeProgress {
    std::optional<double> left_s;  // estimated seconds left
    std::string phase;             // "reading", "speech" or "transcribing"
    std::vector<TranscriptSegment> segments;
    std::string model;  // a model id
    double progress = 0;
};

// One token of a segment, its times already mapped to the track.
struct TokenPiece {
    std::string text;  // converted to UTF-8
    bool special = false;
    double start = 0, end = 0;
};

// x to 3 decimals, halves away from zero.
double round3(double x);

// True for the Unicode white space the transcript splits at.
bool is_unicode_space(char32_t c);
// Split at Unicode white space and joined with single spaces.
std::string collapse_spaces(std::string_view text);

// Words from tokens: a token with a leading space that is not only ASCII
// punctuation starts a word; others join the last word.
std::vector<TranscriptWord> build_words(const std::vector<TokenPiece>& tokens);

// A segment from its text, times and tokens (all mapped to the track); none
// when its text is only white space.
std::optional<TranscriptSegment> make_segment(std::string_view text, double start, double end,
                                              const std::vector<TokenPiece>& tokens);

// Sorted by start then end, equal texts under 1 s apart merged, overlaps cut
// back, numbered, words clamped into their segments.
std::vector<TranscriptSegment> assemble_transcript(std::vector<TranscriptSegment> segments);

// [{"end","i","start","text"[,"words":[[text,start,end],...]]}, ...]
nlohmann::json write_segments_json(const std::vector<TranscriptSegment>& segments);

// The transcription shape of "qf-transcribe-progress".
nlohmann::json transcribe_progress_payload(const std::string& path, const TranscribeProgress& progress);

// A number that is not finite becomes null.
nlohmann::json finite_or_null(double x);

}  // namespace engine
