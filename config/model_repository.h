#pragma once
// Where the speech models are published: the model repository's https address
// and the account that publishes the whisper.cpp models, without a trailing
// slash. A build-time setting. Thread-safe.

#include <string>

namespace config {

std::string model_repository_base();

// Tests serve their own model from 127.0.0.1 and point the base there.
void set_model_repository_base_for_tests(std::string base);

}  // namespace config
