#pragma once
// The stop flags of running quick previews, by the page's preview key.
// Thread-safe.

#include "common/stop_flags.h"

namespace engine {

// Made on first use; lives for the process.
common::StopFlags& preview_jobs();

}  // namespace engine
