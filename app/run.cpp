#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "app/engine_check.h"

namespace app {

void run(int argc, char** argv) {
    std::span<const char* const> args(argv, static_cast<size_t>(argc));
    if (has_engine_check_switch(args)) engine_check();
    std::fputs("quillfen-desktop: the window is not part of this build yet; try --engine-check\n", stderr);
    std::exit(2);
}

}  // namespace app
