#pragma once
// The page bridge on WebKit: a message handler with reply in an isolated
// script world, reached only by the relay script of the top frame. Every call
// is checked against the access list by the top frame's URL and the window
// label before any handler sees it, then goes to the shell's own commands or
// to the page command dispatcher. Main thread only.

#include "app/commands.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace app {

// Registers the handler and the relay and API scripts on a content manager.
void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, const CommandTable& commands);

// Hands every event to the page, through the main thread, in the order emitted.
void install_page_event_sink();

// The shell's own commands that the page may call (events, open dialog, exit, restart).
const CommandTable& shell_command_table();

}  // namespace app
