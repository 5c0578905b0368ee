/*
 * Turns the bridge's argument text into a CallPayload and reads typed values from it for one
 * command. from_text parses the JSON and from_json accepts only an object; anything else is marked
 * broken, with its cause kept rather than raised, and bytes() marks a payload with no named
 * values. Every ArgReader reader goes through find, so an unreadable or bytes payload is reported
 * by the first argument a command asks for. Type and range causes follow the "invalid type: …,
 * expected …" wording of describe and wrong_type, and arg_error wraps them with the key and
 * command names.
 */
#include "app/command_args.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/json_text.h"
#include "common/text.h"

namespace app {
namespace {

using nlohmann::json;

// How a value is named in an error: its kind and, for scalars, the value.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        // Integers print through dump, so signed and unsigned values read the same way with no
        // conversion.
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string: {
            std::string s = v.get<std::string>();
            // A 50-byte string keeps its first 40 bytes; lossy_utf8 repairs a cut that falls
            // inside a character, then "…" is added and the result is quoted as JSON.
            if (s.size() > 40) s = common::lossy_utf8(std::string_view(s).substr(0, 40)) + "…";
            return fmt::format("string {}", common::dump_json(s));
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string wrong_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// A non-negative integer within max, else the cause.
common::Result<uint64_t> read_unsigned(const json& v, uint64_t max, std::string_view expected) {
    // Floats fail here as the wrong type, even 3.0.
    if (!v.is_number_integer()) return common::fail(wrong_type(v, expected));  // unsigned ones included
    // is_number_unsigned is checked first so a large unsigned value is never read through int64_t;
    // -5 read as u32 gives "invalid value: integer `-5`, expected u32".
    if (!v.is_number_unsigned() && v.get<int64_t>() < 0)
        return common::fail(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), expected));
    uint64_t n = v.get<uint64_t>();
    // For u32 the cap is 4294967295, so 4294967296 fails here with its value in the text; at the
    // u64 cap this test cannot fire.
    if (n > max) return common::fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return n;
}

}  // namespace

std::string wrong_type_text(const json& value, std::string_view expected) { return wrong_type(value, expected); }

CallPayload CallPayload::from_text(std::string_view text) {
    auto value = common::parse_json(text);
    // A parse failure keeps an empty object and the parser's cause, and the call fails only when
    // an argument is read.
    if (!value) return CallPayload{Form::broken, json::object(), "the arguments are not readable: " + value.error()};
    return from_json(*std::move(value));
}

CallPayload CallPayload::from_json(json value) {
    // An array, string or null sent as the whole argument set is broken as well.
    if (!value.is_object()) return CallPayload{Form::broken, json::object(), "the arguments are not a JSON object"};
    return CallPayload{Form::object, std::move(value), {}};
}

CallPayload CallPayload::bytes() { return CallPayload{Form::bytes, json::object(), {}}; }

std::string arg_error(std::string_view command, std::string_view key, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

common::Error ArgReader::error(std::string_view key, std::string_view cause) const {
    return common::fail(arg_error(m_command, key, cause));
}

// Bytes and broken payloads fail for every key, optional ones included, so an optional reader
// never answers none for an unreadable payload.
common::Result<const json*> ArgReader::find(std::string_view key) const {
    switch (m_payload.form) {
        case CallPayload::Form::bytes:
            return error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                          m_command, key));
        case CallPayload::Form::broken: return error(key, m_payload.broken_cause);
        case CallPayload::Form::object: break;
    }
    auto it = m_payload.object.find(key);
    // A null result means absent; whether that is an error is left to the macros below.
    return it == m_payload.object.end() ? nullptr : &*it;
}

// TRY returns find's error from the enclosing reader. A key present with null is not absent, so a
// required text reader then fails on null as the wrong type.
#define QF_REQUIRED(v, key)                                                                      \
    const json* v = TRY(find(key));                                                              \
    if (!v) return error(key, fmt::format("command {} missing required key {}", m_command, key))

// Absent and null both make the enclosing reader return std::nullopt before any type check.
#define QF_OPTIONAL(v, key)       \
    const json* v = TRY(find(key)); \
    if (!v || v->is_null()) return std::nullopt

common::Result<std::string> ArgReader::text(std::string_view key) const {
    QF_REQUIRED(v, key);
    if (!v->is_string()) return error(key, wrong_type(*v, "a string"));
    return v->get<std::string>();
}

common::Result<std::optional<std::string>> ArgReader::opt_text(std::string_view key) const {
    QF_OPTIONAL(v, key);
    if (!v->is_string()) return error(key, wrong_type(*v, "a string"));
    return v->get<std::string>();
}

common::Result<bool> ArgReader::boolean(std::string_view key) const {
    QF_REQUIRED(v, key);
    if (!v->is_boolean()) return error(key, wrong_type(*v, "a boolean"));
    return v->get<bool>();
}

common::Result<std::optional<bool>> ArgReader::opt_boolean(std::string_view key) const {
    QF_OPTIONAL(v, key);
    if (!v->is_boolean()) return error(key, wrong_type(*v, "a boolean"));
    return v->get<bool>();
}

common::Result<uint64_t> ArgReader::unsigned64(std::string_view key) const {
    QF_REQUIRED(v, key);
    auto n = read_unsigned(*v, std::numeric_limits<uint64_t>::max(), "u64");
    if (!n) return error(key, n.error());
    return *n;
}

common::Result<std::optional<uint32_t>> ArgReader::opt_u32(std::string_view key) const {
    QF_OPTIONAL(v, key);
    auto n = read_unsigned(*v, std::numeric_limits<uint32_t>::max(), "u32");
    if (!n) return error(key, n.error());
    // read_unsigned already capped the value at the uint32_t maximum, so the cast keeps it
    // unchanged.
    return static_cast<uint32_t>(*n);
}

common::Result<std::optional<uint64_t>> ArgReader::opt_unsigned(std::string_view key) const {
    QF_OPTIONAL(v, key);
    auto n = read_unsigned(*v, std::numeric_limits<uint64_t>::max(), "u64");
    if (!n) return error(key, n.error());
    return *n;
}

common::Result<std::optional<double>> ArgReader::opt_number(std::string_view key) const {
    QF_OPTIONAL(v, key);
    // Any JSON number, integers included, is accepted and converted to double.
    if (!v->is_number()) return error(key, wrong_type(*v, "f64"));
    return v->get<double>();
}

common::Result<std::vector<std::string>> ArgReader::text_list(std::string_view key) const {
    QF_REQUIRED(v, key);
    if (!v->is_array()) return error(key, wrong_type(*v, "a sequence of strings"));
    std::vector<std::string> out;
    out.reserve(v->size());
    // The index names the bad item: ["a", 3] fails with "item 1: invalid type: integer `3`,
    // expected a string".
    for (size_t i = 0; i < v->size(); ++i) {
        const json& item = (*v)[i];
        if (!item.is_string()) return error(key, fmt::format("item {}: {}", i, wrong_type(item, "a string")));
        out.push_back(item.get<std::string>());
    }
    return out;
}

common::Result<std::map<std::string, std::string>> ArgReader::text_map(std::string_view key) const {
    QF_REQUIRED(v, key);
    if (!v->is_object()) return error(key, wrong_type(*v, "a map of strings"));
    std::map<std::string, std::string> out;
    // The first non-string value ends the read, and its key is quoted as JSON in the cause.
    for (const auto& [name, item] : v->items()) {
        if (!item.is_string())
            return error(key, fmt::format("key {}: {}", common::dump_json(name), wrong_type(item, "a string")));
        out.emplace(name, item.get<std::string>());
    }
    return out;
}

common::Result<json> ArgReader::json_value(std::string_view key) const {
    QF_REQUIRED(v, key);
    // Null is returned as a value here; only an absent key is an error.
    return *v;
}

common::Result<std::optional<json>> ArgReader::opt_json_value(std::string_view key) const {
    QF_OPTIONAL(v, key);
    return *v;
}

#undef QF_REQUIRED
#undef QF_OPTIONAL

}  // namespace app
