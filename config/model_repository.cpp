#include "config/model_repository.h"

#include <mutex>

#ifndef QF_MODEL_REPOSITORY
#define QF_MODEL_REPOSITORY "https://huggingface.co/ggerganov"
#endif

namespace config {
namespace {

std::mutex base_mutex;
std::string base_override;  // guarded by base_mutex; empty: the built-in base

}  // namespace

std::string model_repository_base() {
    std::lock_guard lock(base_mutex);
    return base_override.empty() ? std::string(QF_MODEL_REPOSITORY) : base_override;
}

void set_model_repository_base_for_tests(std::string base) {
    std::lock_guard lock(base_mutex);
    base_override = std::move(base);
}

}  // namespace config
