/*
 * Tests ArgReader, which reads one key of a command's argument payload in a chosen form. Each
 * reader in the table reads key "k" of command "qf_x", and shown turns its result into one
 * comparable text, so one table of cases covers every reader's answers to good values, missing
 * keys, nulls and wrong types. The second test shows that a payload that is not a readable JSON
 * object makes every reader fail with the same message, optional readers included.
 */
#include "app/command_args.h"

#include <gtest/gtest.h>

#include <functional>

namespace app {
namespace {

using nlohmann::json;

// Reads key "k" of command "qf_x" with one reader and writes the value as JSON
// (none as the text "none") or the error text.
using Read = std::function<std::string(const ArgReader&)>;

// Flattens a Result into one text: its error after "error: ", or its value dumped as JSON. The
// requires branch is taken for optional values, which show "none" when empty; for example opt_text
// on {} gives "none", while text on {"k":"aé"} gives the JSON string "aé".
template <class R>
std::string shown(const common::Result<R>& r) {
    if (!r) return "error: " + r.error();
    if constexpr (requires { r->has_value(); }) {
        if (!r->has_value()) return "none";
        // The double from opt_number dumps with a fraction, so an input of 7 shows as "7.0".
        return json(**r).dump();
    } else {
        return json(*r).dump();
    }
}

// Keyed by name so the case table can pick a reader and the second test can loop over all of them;
// every reader asks for the same key "k".
const std::map<std::string, Read> readers = {
    {"text", [](const ArgReader& a) { return shown(a.text("k")); }},
    {"opt_text", [](const ArgReader& a) { return shown(a.opt_text("k")); }},
    {"boolean", [](const ArgReader& a) { return shown(a.boolean("k")); }},
    {"opt_boolean", [](const ArgReader& a) { return shown(a.opt_boolean("k")); }},
    {"unsigned", [](const ArgReader& a) { return shown(a.unsigned64("k")); }},
    {"opt_u32", [](const ArgReader& a) { return shown(a.opt_u32("k")); }},
    {"opt_unsigned", [](const ArgReader& a) { return shown(a.opt_unsigned("k")); }},
    {"opt_number", [](const ArgReader& a) { return shown(a.opt_number("k")); }},
    {"text_list", [](const ArgReader& a) { return shown(a.text_list("k")); }},
    {"text_map", [](const ArgReader& a) { return shown(a.text_map("k")); }},
    {"json", [](const ArgReader& a) { return shown(a.json_value("k")); }},
    {"opt_json", [](const ArgReader& a) { return shown(a.opt_json_value("k")); }},
};

// The whole error text a reader gives, command and key included, so each case need state only the
// cause.
std::string bad(const std::string& cause) { return "error: invalid args `k` for command `qf_x`: " + cause; }

// The answer of every required reader when key "k" is absent, including when only a key differing
// in case is present.
const std::string missing = bad("command qf_x missing required key k");

// Expected answers are compared as exact text, so the wording of each error message is part of
// what is checked.
TEST(ArgReaders, EveryKindOverTheEdgeCases) {
    struct Case {
        const char* reader;
        const char* args;  // JSON text of the arguments object
        std::string expected;
    } cases[] = {
        // text
        {"text", R"({"k":"a\u00e9"})", R"("aé")"},
        {"text", R"({})", missing},
        {"text", R"({"K":"x"})", missing},  // keys are exact
        {"text", R"({"k":null})", bad("invalid type: null, expected a string")},
        {"text", R"({"k":5})", bad("invalid type: integer `5`, expected a string")},
        {"text", R"({"k":true})", bad("invalid type: boolean `true`, expected a string")},
        {"text", R"({"k":[]})", bad("invalid type: sequence, expected a string")},
        {"opt_text", R"({})", "none"},
        {"opt_text", R"({"k":null})", "none"},
        {"opt_text", R"({"k":""})", R"("")"},
        {"opt_text", R"({"k":{}})", bad("invalid type: map, expected a string")},
        // booleans
        {"boolean", R"({"k":false})", "false"},
        {"boolean", R"({})", missing},
        {"boolean", R"({"k":null})", bad("invalid type: null, expected a boolean")},
        {"boolean", R"({"k":1})", bad("invalid type: integer `1`, expected a boolean")},
        {"opt_boolean", R"({"k":null})", "none"},
        {"opt_boolean", R"({"k":"true"})", bad(R"(invalid type: string "true", expected a boolean)")},
        // unsigned 64
        {"unsigned", R"({"k":0})", "0"},
        {"unsigned", R"({"k":18446744073709551615})", "18446744073709551615"},
        {"unsigned", R"({"k":18446744073709551616})",
         bad("invalid type: floating point `1.8446744073709552e+19`, expected u64")},
        {"unsigned", R"({"k":-1})", bad("invalid value: integer `-1`, expected u64")},
        {"unsigned", R"({"k":1.0})", bad("invalid type: floating point `1.0`, expected u64")},
        {"unsigned", R"({"k":"5"})", bad(R"(invalid type: string "5", expected u64)")},
        {"unsigned", R"({})", missing},
        {"unsigned", R"({"k":null})", bad("invalid type: null, expected u64")},
        {"opt_unsigned", R"({"k":null})", "none"},
        {"opt_unsigned", R"({"k":4294967296})", "4294967296"},
        {"opt_unsigned", R"({"k":-3})", bad("invalid value: integer `-3`, expected u64")},
        // unsigned 32
        {"opt_u32", R"({"k":4294967295})", "4294967295"},
        {"opt_u32", R"({"k":4294967296})", bad("invalid value: integer `4294967296`, expected u32")},
        {"opt_u32", R"({"k":-1})", bad("invalid value: integer `-1`, expected u32")},
        {"opt_u32", R"({"k":1.0})", bad("invalid type: floating point `1.0`, expected u32")},
        {"opt_u32", R"({"k":2.5})", bad("invalid type: floating point `2.5`, expected u32")},
        {"opt_u32", R"({})", "none"},
        {"opt_u32", R"({"k":null})", "none"},
        // numbers
        {"opt_number", R"({"k":-2.5})", "-2.5"},
        {"opt_number", R"({"k":7})", "7.0"},
        {"opt_number", R"({"k":null})", "none"},
        {"opt_number", R"({"k":"7"})", bad(R"(invalid type: string "7", expected f64)")},
        // lists and maps
        {"text_list", R"({"k":["a","b"]})", R"(["a","b"])"},
        {"text_list", R"({"k":[]})", "[]"},
        {"text_list", R"({"k":["a",1]})", bad("item 1: invalid type: integer `1`, expected a string")},
        {"text_list", R"({"k":"a"})", bad(R"(invalid type: string "a", expected a sequence of strings)")},
        {"text_list", R"({"k":null})", bad("invalid type: null, expected a sequence of strings")},
        {"text_map", R"({"k":{"b":"2","a":"1"}})", R"({"a":"1","b":"2"})"},
        {"text_map", R"({"k":{"a":null}})", bad(R"(key "a": invalid type: null, expected a string)")},
        {"text_map", R"({"k":[]})", bad("invalid type: sequence, expected a map of strings")},
        {"text_map", R"({})", missing},
        // JSON
        {"json", R"({"k":null})", "null"},
        {"json", R"({"k":{"z":[1,{"a":true}]}})", R"({"z":[1,{"a":true}]})"},
        {"json", R"({})", missing},
        {"opt_json", R"({"k":null})", "none"},
        {"opt_json", R"({"k":0})", "0"},
        {"opt_json", R"({})", "none"},
    };
    for (const Case& c : cases) {
        // Names the reader and the argument text, so a failure shows which case broke.
        SCOPED_TRACE(std::string(c.reader) + " " + c.args);
        // A fresh payload for each case, read from the case's JSON text.
        CallPayload payload = CallPayload::from_text(c.args);
        EXPECT_EQ(readers.at(c.reader)(ArgReader("qf_x", payload)), c.expected);
    }
}

// None of these payloads can be read as an arguments object, so every reader must return the same
// error, and optional readers must not answer "none" instead.
TEST(ArgReaders, UnreadablePayloadsFailEveryRead) {
    // Two hundred nested arrays, past the 128 levels the expected message names.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        CallPayload payload;
        std::string cause;
    } cases[] = {
        {CallPayload::bytes(), "command qf_x expected a value for key k but the IPC call used a bytes payload"},
        {CallPayload::from_text("[1,2]"), "the arguments are not a JSON object"},
        {CallPayload::from_text("\"k\""), "the arguments are not a JSON object"},
        {CallPayload::from_text("{\"k\":\"\xff\"}"), "the arguments are not readable: the text is not valid UTF-8"},
        {CallPayload::from_text("{\"k\":" + deep + "}"),
         "the arguments are not readable: nesting deeper than 128 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        // Runs every reader in the table, so a reader added later is covered without a new case.
        for (const auto& [name, read] : readers) {
            SCOPED_TRACE(name);
            EXPECT_EQ(read(ArgReader("qf_x", c.payload)), bad(c.cause));
        }
    }
    // A lone surrogate and a number past the double range are refused, not crashed on.
    for (const char* text : {R"({"k":"\ud800"})", R"({"k":1e400})", R"({"k":)"}) {
        SCOPED_TRACE(text);
        std::string got = readers.at("text")(ArgReader("qf_x", CallPayload::from_text(text)));
        // Only the prefix is checked, leaving the exact cause for these texts open.
        EXPECT_TRUE(got.starts_with(bad("the arguments are not readable: "))) << got;
    }
}

}  // namespace
}  // namespace app
