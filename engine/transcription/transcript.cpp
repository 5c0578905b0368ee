/*
 * Turns recogniser output into the transcript the page sees. make_segment collapses a segment's
 * text to single spaces, builds words from its tokens and clamps them into the segment's times.
 * assemble_transcript then orders all gathered segments, merges repeats, trims overlaps, numbers
 * them and clamps words again. write_segments_json and transcribe_progress_payload render the
 * result, with non-finite times as null.
 */
#include "engine/transcription/transcript.h"

#include <algorithm>
#include <cmath>

namespace engine {
namespace {

// Decodes one code point of well-formed UTF-8 (the texts here went through lossy_utf8).
char32_t next_code_point(std::string_view text, size_t& at) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char first = byte(at);
    // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four.
    size_t length = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    // A sequence cut short by the end of the text is read as one byte, so reads never pass the
    // end.
    if (at + length > text.size()) length = 1;
    // The mask keeps the lead byte's payload bits. For "é" (C3 A9): 0xC3 & 0x1F = 0x03, then (0x03
    // << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? first : first & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (byte(at + k) & 0x3F);
    at += length;
    return c;
}

std::string_view trim_spaces(std::string_view text) {
    // Find the first and last code points that are not white space.
    size_t begin = text.size(), end = 0;
    // begin ends at the first non-space byte and end just past the last one; all-space text leaves
    // begin = size and end = 0, giving an empty view.
    for (size_t at = 0; at < text.size();) {
        size_t here = at;
        if (!is_unicode_space(next_code_point(text, at))) {
            begin = std::min(begin, here);
            end = at;
        }
    }
    return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

bool punctuation_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        // The ASCII punctuation ranges: ! to /, : to @, [ to `, and { to ~.
        return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    });
}

}  // namespace

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string collapse_spaces(std::string_view text) {
    std::string out;
    bool in_word = false;
    for (size_t at = 0; at < text.size();) {
        size_t here = at;
        // Each run of white space becomes at most one space, and only between words. "  a \t b "
        // becomes "a b".
        if (is_unicode_space(next_code_point(text, at))) {
            in_word = false;
            continue;
        }
        if (!in_word && !out.empty()) out += ' ';
        in_word = true;
        out.append(text.substr(here, at - here));
    }
    return out;
}

std::vector<TranscriptWord> build_words(const std::vector<TokenPiece>& tokens) {
    std::vector<TranscriptWord> words;
    for (const TokenPiece& token : tokens) {
        // Special tokens never reach the words.
        if (token.special || token.text.empty()) continue;
        bool leading_space = token.text.front() == ' ';
        std::string_view trimmed = trim_spaces(token.text);
        if (trimmed.empty()) continue;
        // The first token always opens a word. For " don", "'t" and " ." the result is one word,
        // "don't.".
        if (words.empty() || (leading_space && !punctuation_only(trimmed))) {
            words.push_back({std::string(trimmed), token.start, std::max(token.end, token.start)});
        } else {
            words.back().text += trimmed;
            words.back().end = std::max(words.back().end, token.end);
        }
    }
    return words;
}

std::optional<TranscriptSegment> make_segment(std::string_view text, double start, double end,
                                              const std::vector<TokenPiece>& tokens) {
    std::string joined = collapse_spaces(text);
    if (joined.empty()) return std::nullopt;
    // end is raised to at least start, so later clamps have a valid range; i is set by
    // assemble_transcript.
    TranscriptSegment segment{std::move(joined), std::nullopt, 0, start, std::max(end, start)};
    std::vector<TranscriptWord> words = build_words(tokens);
    for (TranscriptWord& word : words) {
        double old_start = word.start;
        // The word's start is pulled into [segment.start, segment.end], and its end is kept
        // between the new start and segment.end. For segment 2–5 and word 1.5–1.8, the word
        // becomes 2–2.
        word.start = std::min(std::max(word.start, segment.start), segment.end);
        word.end = std::max(std::min(std::max(word.end, old_start), segment.end), word.start);
    }
    // With no words, the optional stays empty rather than holding an empty list, so the JSON
    // leaves out "words".
    if (!words.empty()) segment.words = std::move(words);
    return segment;
}

std::vector<TranscriptSegment> assemble_transcript(std::vector<TranscriptSegment> segments) {
    // A stable sort keeps the gathered order of segments with equal start and end.
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::vector<TranscriptSegment> out;
    for (TranscriptSegment& s : segments) {
        if (!out.empty()) {
            TranscriptSegment& p = out.back();
            // The recogniser repeats itself across chunk cuts: one segment, not two.
            if (p.text == s.text && s.start - p.end < 1.0) {
                // The later copy's words are dropped; only the end grows.
                p.end = std::max(p.end, s.end);
                continue;
            }
            // For an overlap, the previous segment ends where the next starts, but never before
            // its own start. For p 1–4 and s 3–6, p becomes 1–3.
            if (p.end > s.start) p.end = std::max(p.start, s.start);
        }
        s.end = std::max(s.end, s.start);
        out.push_back(std::move(s));
    }
    // Numbering after merging makes i run 0..n-1 with no gaps. Words are clamped again because a
    // cut-back end can leave words past it.
    for (size_t k = 0; k < out.size(); ++k) {
        TranscriptSegment& segment = out[k];
        segment.i = k;
        if (!segment.words) continue;
        for (TranscriptWord& word : *segment.words) {
            word.start = std::min(std::max(word.start, segment.start), segment.end);
            word.end = std::min(std::max(word.end, word.start), segment.end);
        }
    }
    return out;
}

// NaN or infinity would not be a valid JSON number.
nlohmann::json finite_or_null(double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(); }

nlohmann::json write_segments_json(const std::vector<TranscriptSegment>& segments) {
    nlohmann::json list = nlohmann::json::array();
    for (const TranscriptSegment& segment : segments) {
        nlohmann::json object = {{"end", finite_or_null(segment.end)},
                                 {"i", segment.i},
                                 {"start", finite_or_null(segment.start)},
                                 {"text", segment.text}};
        if (segment.words) {
            nlohmann::json words = nlohmann::json::array();
            for (const TranscriptWord& word : *segment.words)
                words.push_back({word.text, finite_or_null(word.start), finite_or_null(word.end)});
            object["words"] = std::move(words);
        }
        list.push_back(std::move(object));
    }
    return list;
}

nlohmann::json transcribe_progress_payload(const std::string& path, const TranscribeProgress& progress) {
    // An absent estimate is null, the same as a non-finite one.
    return {{"left_s", progress.left_s ? finite_or_null(*progress.left_s) : nlohmann::json()},
            {"model", progress.model},
            {"path", path},
            {"phase", progress.phase},
            {"progress", finite_or_null(progress.progress)},
            {"segments", write_segments_json(progress.segments)}};
}

}  // namespace engine
