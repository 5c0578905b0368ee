#pragma once
// Reading a page command's named arguments: each reader looks one key up
// exactly as spelled and answers its value or the invalid-arguments text
// "invalid args `{key}` for command `{command}`: {cause}". Thread-safe.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace app {

// A call's arguments as they came over the bridge.
struct CallPayload {
    enum class Form { object, bytes, broken };
    Form form = Form::object;
    nlohmann::json object = nlohmann::json::object();
    std::string broken_cause;  // why the arguments could not be read at all

    // JSON text from the page: one object, valid UTF-8, bounded nesting.
    static CallPayload from_text(std::string_view text);
    static CallPayload from_json(nlohmann::json value);
    static CallPayload bytes();
};

// "invalid args `{key}` for command `{command}`: {cause}"
std::string arg_error(std::string_view command, std::string_view key, std::string_view cause);

// The JSON reader's cause for a value of the wrong kind: "invalid type: {value}, expected {expected}".
std::string wrong_type_text(const nlohmann::json& value, std::string_view expected);

// The readers of one call. Absent and null mean none for the optional kinds.
class ArgReader {
public:
    ArgReader(std::string_view command, const CallPayload& payload)
        : m_command(command), m_payload(payload) {}

    [[nodiscard]] common::Result<std::string> text(std::string_view key) const;
    [[nodiscard]] common::Result<std::optional<std::string>> opt_text(std::string_view key) const;
    [[nodiscard]] common::Result<bool> boolean(std::string_view key) const;
    [[nodiscard]] common::Result<std::optional<bool>> opt_boolean(std::string_view key) const;
    [[nodiscard]] common::Result<uint64_t> unsigned64(std::string_view key) const;
    [[nodiscard]] common::Result<std::optional<uint32_t>> opt_u32(std::string_view key) const;
    [[nodiscard]] common::Result<std::optional<uint64_t>> opt_unsigned(std::string_view key) const;
    [[nodiscard]] common::Result<std::optional<double>> opt_number(std::string_view key) const;
    [[nodiscard]] common::Result<std::vector<std::string>> text_list(std::string_view key) const;
    [[nodiscard]] common::Result<std::map<std::string, std::string>> text_map(std::string_view key) const;
    // Any value, null included; an error only when absent.
    [[nodiscard]] common::Result<nlohmann::json> json_value(std::string_view key) const;
    // Any value but null.
    [[nodiscard]] common::Result<std::optional<nlohmann::json>> opt_json_value(std::string_view key) const;

    std::string_view command() const { return m_command; }

private:
    // The value under key; nullptr when absent; an error when the payload is unreadable.
    common::Result<const nlohmann::json*> find(std::string_view key) const;
    common::Error error(std::string_view key, std::string_view cause) const;

    std::string_view m_command;
    const CallPayload& m_payload;
};

}  // namespace app
