#pragma once

namespace app {

// The program's entry after main: the engine check when asked, else the shell.
// Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace app
