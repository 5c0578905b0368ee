#include "app/window.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each step: how long after the page was there again it died, and the wait before the next load.
TEST(RecoveryPace, APageThatDiesAtOnceIsLoadedEverLessOften) {
    struct Step {
        milliseconds after;
        milliseconds wait;
    };
    RecoveryPace pace;
    RecoveryPace::Clock::time_point now{};
    for (const Step& step : std::vector<Step>{
             {seconds(100), milliseconds(0)},   // the first end: at once
             {milliseconds(200), seconds(1)},   // then it dies at once, again and again
             {milliseconds(200), seconds(2)},
             {milliseconds(200), seconds(4)},
             {milliseconds(200), seconds(8)},
             {milliseconds(200), seconds(16)},
             {milliseconds(200), seconds(30)},
             {milliseconds(200), seconds(30)},  // never longer
             {seconds(11), milliseconds(0)},    // a page that lived a while starts afresh
             {seconds(9), seconds(1)},
         }) {
        now += step.after;
        milliseconds wait = pace.next(now);
        SCOPED_TRACE(step.after.count());
        EXPECT_EQ(wait, step.wait);
        now += wait;
    }
}

}  // namespace
}  // namespace app
