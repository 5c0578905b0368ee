/*
 * Checks how transcription output becomes transcript data. Token pieces are joined into timed
 * words, and text with its pieces becomes a segment whose word times are clamped to the segment's
 * span. Segments are sorted, repeats merged, overlaps cut back and indices renumbered. Segments
 * and progress are written as JSON, and times are rounded to three decimals.
 */
#include "engine/transcription/transcript.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

// Keeps only each word's text, so a case's result compares directly against a plain list of
// strings.
std::vector<std::string> texts(const std::vector<TranscriptWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

TEST(TranscriptWords, TokensJoinIntoWords) {
    struct Case {
        const char* name;
        std::vector<TokenPiece> tokens;
        std::vector<std::string> words;
    };
    // A piece that opens with a space starts a new word, and any other piece is appended to the
    // word before it. Pieces flagged true, empty pieces and blank pieces are dropped. A leading
    // "-" with no space still forms a word of its own, and " ..." joins the word before it despite
    // its space.
    std::vector<Case> cases = {
        {"punctuation joins", {{" Hello", false, 0, 1}, {",", false, 1, 1.1}, {" world", false, 1.2, 2}, {"!", false, 2, 2.1}},
         {"Hello,", "world!"}},
        {"no space continues", {{" don", false, 0, 1}, {"'t", false, 1, 1.2}}, {"don't"}},
        {"first token without space", {{"-", false, 0, 0.1}, {" so", false, 0.1, 0.5}}, {"-", "so"}},
        {"special and empty tokens", {{"[_BEG_]", true, 0, 0}, {" yes", false, 0, 1}, {"", false, 1, 1},
                                      {"   ", false, 1, 1}, {"<|endoftext|>", true, 1, 1}},
         {"yes"}},
        {"spaced punctuation joins", {{" wait", false, 0, 1}, {" ...", false, 1, 2}}, {"wait..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(build_words(c.tokens)), c.words);
    }
    // The joined word runs from its first piece's start (0.5) to its last piece's end (1.4).
    auto joined = build_words({{" Hello", false, 0.5, 1.0}, {",", false, 1.0, 1.4}});
    EXPECT_DOUBLE_EQ(joined[0].start, 0.5);
    EXPECT_DOUBLE_EQ(joined[0].end, 1.4);
}

TEST(TranscriptWords, SegmentsKeepTheirWordsInside) {
    // Text that is only whitespace, including U+3000, yields no segment even when it has pieces.
    EXPECT_FALSE(make_segment(" \t\u3000 ", 0, 1, {{" hi", false, 0, 1}}).has_value());
    // The text is trimmed and the no-break space becomes a plain space. Word times are clamped
    // into 1.0–2.0, so the first start 0.5 becomes 1.0 and the last end 2.5 becomes 2.0.
    auto segment = make_segment("  two\u00a0 words\n", 1.0, 2.0, {{" two", false, 0.5, 1.5}, {" words", false, 1.5, 2.5}});
    ASSERT_TRUE(segment.has_value());
    EXPECT_EQ(segment->text, "two words");
    ASSERT_TRUE(segment->words.has_value());
    EXPECT_DOUBLE_EQ((*segment->words)[0].start, 1.0);
    EXPECT_DOUBLE_EQ((*segment->words)[1].end, 2.0);
    // With no pieces, words stays empty as nullopt rather than holding an empty vector.
    EXPECT_FALSE(make_segment("text", 0, 1, {}).value().words.has_value());
}

TEST(TranscriptAssembly, MergesRepeatsCutsOverlapsAndNumbers) {
    auto seg = [](std::string text, double start, double end) {
        return TranscriptSegment{std::move(text), std::nullopt, 0, start, end};
    };
    // Same text under 1 s apart merges; 1 s or more stays apart.
    auto merged = assemble_transcript({seg("a", 0, 1), seg("a", 1.9, 3)});
    // The gap is 1.9 - 1 = 0.9 s, so the two merge and the merged segment takes the later end, 3.
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_DOUBLE_EQ(merged[0].end, 3);
    EXPECT_EQ(assemble_transcript({seg("a", 0, 1), seg("a", 2, 3)}).size(), 2u);

    // Unsorted input; an overlap cuts the earlier one back (never before its start).
    TranscriptSegment first = seg("first", 1, 4);
    first.words = std::vector<TranscriptWord>{{"first", 1, 3.5}};
    // Sorted by start this is third (0.5), first (1), second (2). The end of first, 4, is cut to
    // second's start, 2, and its word ending at 3.5 is cut to 2 as well.
    auto cut = assemble_transcript({seg("second", 2, 5), first, seg("third", 0.5, 0.8)});
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[0].text, "third");
    EXPECT_EQ(cut[1].text, "first");
    EXPECT_DOUBLE_EQ(cut[1].end, 2);
    EXPECT_DOUBLE_EQ((*cut[1].words)[0].end, 2);
    // Indices are renumbered 0, 1, 2 in the sorted order.
    for (uint64_t k = 0; k < cut.size(); ++k) EXPECT_EQ(cut[k].i, k);
}

TEST(TranscriptJson, SegmentsAndProgressPayload) {
    TranscriptSegment with_words{"Hi there", std::vector<TranscriptWord>{{"Hi", 0, 0.5}, {"there", 0.5, 1}}, 0, 0, 1};
    // A NaN end is written as null.
    TranscriptSegment plain{"x", std::nullopt, 1, 2, std::nan("")};
    // Keys come out in alphabetical order and words as [text, start, end] arrays. A segment
    // without words has no "words" key at all.
    EXPECT_EQ(write_segments_json({with_words, plain}).dump(),
              R"([{"end":1.0,"i":0,"start":0.0,"text":"Hi there","words":[["Hi",0.0,0.5],["there",0.5,1.0]]},)"
              R"({"end":null,"i":1,"start":2.0,"text":"x"}])");
    // An empty optional for the time left is written as null.
    TranscribeProgress progress{std::nullopt, "reading", {}, "small", 0.25};
    EXPECT_EQ(transcribe_progress_payload("/m.mov", progress).dump(),
              R"({"left_s":null,"model":"small","path":"/m.mov","phase":"reading","progress":0.25,"segments":[]})");
}

TEST(TranscriptJson, RoundsHalvesAwayFromZero) {
    // 0.0625 × 1000 = 62.5 rounds up to 63, giving 0.063, and the negative value mirrors it.
    // 2000.4 rounds down to 2000.
    EXPECT_DOUBLE_EQ(round3(0.0625), 0.063);
    EXPECT_DOUBLE_EQ(round3(-0.0625), -0.063);
    EXPECT_DOUBLE_EQ(round3(2.0004), 2.0);
}

}  // namespace
}  // namespace engine
