#pragma once
// Environment variables of a test's own, set for the object's life and put
// back as they were (set or unset) when it ends.

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace qf_test {

class ScopedEnv {
public:
    // Each name to its value; none unsets it.
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* was = std::getenv(name.c_str());
            m_saved[name] = was ? std::optional<std::string>(was) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : m_saved) set(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace qf_test
