#pragma once
// The desktop session of these tests: an X display (Xvfb) and a private
// session bus, both given by the command that runs the program. The status-bar
// tests start the program again as a child that shows the item.

#include <string>

namespace session {

// The test program's own path, for starting children.
const std::string& self_path();

// The child's side: builds the status-bar item and follows commands on its
// standard input ("busy TITLE", "idle", "native",
// "report", "update VERSION"); reports
// "bus NAME", "ready", "event NAME PAYLOAD", "restart" and, when it ends, the
// state of its native transfer on its standard output.
int run_tray_child();

}  // namespace session
