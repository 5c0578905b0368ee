#pragma once

namespace app {

// The program's entry after main: the engine check when asked, else the shell.
// Never returns.
[[noreturn]] void run(int argc, char** argv);

// A logout or kill (SIGTERM, SIGHUP) then takes the way out of quit
// (app_exit), so the running jobs' files go: handled on the main context.
void take_exit_signals();

}  // namespace app
