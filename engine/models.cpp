/*
 * Gives the speech library's version text behind a fixed "whisper.cpp " prefix.
 */
#include "engine/models.h"

#include "common/text.h"
#include "speechlib/qfwhisper.h"

namespace engine {

std::string whisper_version_text() {
    return "whisper.cpp " + common::lossy_utf8(qf_whisper_version());
}

}  // namespace engine
