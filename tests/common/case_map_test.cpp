#include "common/case_map.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// Cards fold one character to one, so names that only full folding joins
// ("ß" and "ss") stay two names there.
TEST(CaseMap, FoldsOneCharacterToOneAsCardsDo) {
    struct Case { std::string a, b; bool same; };
    const Case cases[] = {
        {"DCIM/C0001.MP4", "dcim/c0001.mp4", true},
        {"ÄRGER.MOV", "ärger.mov", true},
        {"ΣΟΦΊΑ", "σοφία", true},
        {"straße.mp4", "STRASSE.mp4", false},
        {"straße.mp4", "strasse.mp4", false},
        {"ﬁle", "FILE", false},  // a ligature is one character, not two
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(case_mapped(c.a, CaseMapping::fold) == case_mapped(c.b, CaseMapping::fold), c.same);
    }
}

}  // namespace
}  // namespace common
