#pragma once
// The speech models and the speech engine's identity.

#include <string>

namespace engine {

// "whisper.cpp " and the speech library's version text (lossy UTF-8).
std::string whisper_version_text();

}  // namespace engine
