#pragma once
// The process-wide stop flags of the long jobs, made empty on first use and
// never dropped. Thread-safe.
//   proxy_jobs:       "{project}:{n}" of each running proxy job
//   preview_jobs:     the page's preview key
//   transcribe_stops: the media path of a transcription; "" for a model download

#include <cstdint>
#include <string>

#include "common/stop_flags.h"

namespace engine {

common::StopFlags& proxy_jobs();
common::StopFlags& preview_jobs();
common::StopFlags& transcribe_stops();

// "{project}:{n}", for example abc:3.
std::string proxy_job_key(const std::string& project, uint64_t n);

}  // namespace engine
