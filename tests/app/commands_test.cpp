/*
 * Tests the command dispatcher twice: first against small hand-built tables, then against the
 * program's own table. Answer keeps the first reply a Responder delivers in a promise. call()
 * wraps dispatch_command and turns a name the table does not know into "not handled". The
 * hand-built tables cover name matching, argument reading order and error text, and when at-once,
 * task and async handlers answer. They also cover thrown exceptions and many tasks in flight at
 * once. The ProgramTable tests check the table against its permissions, the store commands, and
 * how writes wait on a settings lock held by HeldSettingsLock.
 */
#include "app/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <filesystem>
#include <future>
#include <thread>

#include "app/desktop/app_menu.h"
#include "app/server/media_base.h"
#include "app/settings.h"
#include "app/setup.h"
#include "config/permissions.h"
#include "held_settings_lock.h"
#include "temp_data_home.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace app {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// What a call was answered with: "ok <body>", "bytes <body>" or "error <text>".
struct Answer {
    // The responder fills this promise, and the test reads it through the future.
    std::promise<std::string> promise;
    std::future<std::string> future = promise.get_future();
    // Counts every reply, including ones after the first, so tests can assert a handler answered
    // exactly once.
    std::atomic<int> answers{0};

    Responder responder() {
        return [this](CommandResult r) {
            // Only the first reply reaches the promise, because a second set_value would throw
            // std::future_error. Later replies are still counted above.
            if (++answers > 1) return;
            // A failed result becomes "error <text>". A success becomes "ok <body>", or "bytes
            // <body>" when the reply is marked as raw bytes.
            promise.set_value(!r ? "error " + r.error() : (r->bytes ? "bytes " : "ok ") + r->body);
        };
    }
    std::string get() {
        // The wait is bounded, so a handler that never answers fails its test with "no answer"
        // instead of hanging the run.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
        return future.get();
    }
};

// A table with every kind, counting the handler's runs.
struct TestTable {
    std::atomic<int> runs{0};
    CommandTable table;

    TestTable() {
        using K = ArgKind;
        // Echoes the two arguments back as JSON. It only runs once argument reading has succeeded,
        // so runs counts the calls that got that far.
        auto count = [this](const CommandArgs& a) -> CommandResult {
            ++runs;
            return Reply::json({{"k", a.text("k")}, {"n", a.unsigned64("n")}});
        };
        // The first two rows differ only in how they run. The third replies with two raw bytes,
        // the second of them zero. The fourth is at-once but answers later from its own thread.
        table = {
            {"qf_now", {{"k", K::text}, {"n", K::unsigned64}}, Runs::at_once, count},
            {"qf_later", {{"k", K::text}, {"n", K::unsigned64}}, Runs::task, count},
            {"qf_bytes", {}, Runs::task, [](const CommandArgs&) -> CommandResult { return Reply::raw("\x01\x00"s); }},
            {"qf_async", {{"live", K::live}}, Runs::at_once,
             AsyncHandler([](const CommandArgs&, Responder r) {
                 // The thread holds a copy of the responder. call() keeps its Answer alive by
                 // waiting in get() until that reply arrives.
                 std::thread([r] { r(common::fail("later: no")); }).detach();
             })},
        };
    }
};

// Sends one call and returns its formatted answer. If handled is given, it also reports whether
// the name was found.
std::string call(const CommandTable& table, const std::string& name, const std::string& args, bool* handled = nullptr) {
    Answer answer;
    // dispatch_command returns false when no row has this name.
    bool known = dispatch_command(table, Call{name, CallPayload::from_text(args), answer.responder()});
    if (handled) *handled = known;
    // An unknown name gets no reply to wait for, so this returns at once instead of running into
    // the ten second timeout.
    if (!known) return "not handled";
    return answer.get();
}

TEST(Dispatch, FindsOnlyWholeExactNames) {
    TestTable t;
    // Rejected names include case changes, spaces at either end, a prefix, a longer name, the
    // empty string and a 28-character name. The last is a real program command that this table
    // lacks.
    for (std::string name : std::vector<std::string>{"qf_NOW", "QF_now", "qf_now ", " qf_now", "qf_no", "qf_nowx", "", "qf_",
                             std::string(28, 'q'), "qf_store_get"}) {
        SCOPED_TRACE(name);
        bool handled = true;
        EXPECT_EQ(call(t.table, name, "{}", &handled), "not handled");
        EXPECT_FALSE(handled);
    }
    // No rejected name reached the handler.
    EXPECT_EQ(t.runs, 0);
}

TEST(Dispatch, LengthBoundsOfNames) {
    // 6 and 27 characters are the bounds; a row outside them can never be called.
    CommandTable table = {
        {"qf_abc", {}, Runs::at_once, [](const CommandArgs&) -> CommandResult { return Reply::null(); }},
        {"qf_ab", {}, Runs::at_once, [](const CommandArgs&) -> CommandResult { return Reply::null(); }},
        {"qf_" + std::string(24, 'x'), {}, Runs::at_once, [](const CommandArgs&) -> CommandResult { return Reply::null(); }},
        {"qf_" + std::string(25, 'x'), {}, Runs::at_once, [](const CommandArgs&) -> CommandResult { return Reply::null(); }},
    };
    // "qf_abc" is exactly 6 characters long, so it is found.
    EXPECT_EQ(call(table, "qf_abc", "{}"), "ok null");
    // "qf_ab" has 5 characters, so it is not found even though it has a row in the table.
    EXPECT_EQ(call(table, "qf_ab", "{}"), "not handled");
    // 3 + 24 = 27 characters: the longest name that can still be found.
    EXPECT_EQ(call(table, "qf_" + std::string(24, 'x'), "{}"), "ok null");
    // 28 characters is one past the bound, so this row is never found.
    EXPECT_EQ(call(table, "qf_" + std::string(25, 'x'), "{}"), "not handled");
}

// Arguments are read in the order the row lists them, and the reply names the first key that
// fails.
TEST(Dispatch, ArgumentsReadInTableOrderFirstErrorWins) {
    TestTable t;
    for (const char* name : {"qf_now", "qf_later"}) {
        SCOPED_TRACE(name);
        std::string cmd = name;
        // Good arguments come back unchanged, and the handler runs.
        EXPECT_EQ(call(t.table, cmd, R"({"k":"a","n":3})"), R"(ok {"k":"a","n":3})");
        // Both keys are wrong here (k is absent, n is negative), but k is read first, so its error
        // is the one reported.
        EXPECT_EQ(call(t.table, cmd, R"({"n":-1})"),
                  "error invalid args `k` for command `" + cmd + "`: command " + cmd + " missing required key k");
        // A floating point 1.0 is refused for an unsigned 64-bit key even though its value is
        // whole.
        EXPECT_EQ(call(t.table, cmd, R"({"k":"a","n":1.0})"),
                  "error invalid args `n` for command `" + cmd + "`: invalid type: floating point `1.0`, expected u64");
        // Both keys have the wrong type, and the error again names k because it comes first.
        EXPECT_EQ(call(t.table, cmd, R"({"k":1,"n":"x"})"),
                  "error invalid args `k` for command `" + cmd + "`: invalid type: integer `1`, expected a string");
        Answer answer;
        // A bytes payload carries no keys, so the first key listed fails with a message naming the
        // payload kind.
        ASSERT_TRUE(dispatch_command(t.table, Call{cmd, CallPayload::bytes(), answer.responder()}));
        EXPECT_EQ(answer.get(), "error invalid args `k` for command `" + cmd + "`: command " + cmd +
                                    " expected a value for key k but the IPC call used a bytes payload");
    }
    EXPECT_EQ(t.runs, 2);  // only the two good calls ran
}

TEST(Dispatch, AtOnceAnswersBeforeReturningTasksAndAsyncLater) {
    TestTable t;
    Answer now;
    // The reply must already be there when dispatch_command returns.
    ASSERT_TRUE(dispatch_command(t.table, Call{"qf_now", CallPayload::from_text(R"({"k":"","n":0})"), now.responder()}));
    // A zero-length wait proves the at-once handler answered on this thread, before the dispatcher
    // returned.
    EXPECT_EQ(now.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The length is passed explicitly because the body contains a zero byte, which would otherwise
    // end the string.
    EXPECT_EQ(call(t.table, "qf_bytes", "{}"), "bytes "s + std::string("\x01\x00", 2));
    // The async row answers from its detached thread, and call() waits for that answer.
    EXPECT_EQ(call(t.table, "qf_async", "{}"), "error later: no");
}

TEST(Dispatch, AThrowingHandlerAnswersItsTextAndTheProcessGoesOn) {
    // Throws a std::exception subclass from a sync handler, so its message text should become the
    // error reply.
    auto throws = [](const CommandArgs&) -> CommandResult {
        throw std::filesystem::filesystem_error("too long", std::filesystem::path("/x"),
                                                std::make_error_code(std::errc::filename_too_long));
    };
    CommandTable table = {
        {"qf_now", {}, Runs::at_once, throws},
        {"qf_later", {}, Runs::task, throws},
        {"qf_odd", {}, Runs::task, [](const CommandArgs&) -> CommandResult { throw 7; }},
        {"qf_twice", {}, Runs::at_once, AsyncHandler([](const CommandArgs&, Responder r) {
             r(Reply::null());
             throw std::runtime_error("after the answer");
         })},
    };
    // The expected error is the message text of the filesystem_error thrown above.
    std::string text = "error filesystem error: too long: File name too long [/x]";
    // The same text comes back whether the handler ran at once or as a task.
    EXPECT_EQ(call(table, "qf_now", "{}"), text);
    EXPECT_EQ(call(table, "qf_later", "{}"), text);
    // A thrown value that is not a std::exception gets this fixed text instead.
    EXPECT_EQ(call(table, "qf_odd", "{}"), "error the command failed with an unknown error");
    Answer twice;
    // This handler answers first and then throws.
    ASSERT_TRUE(dispatch_command(table, Call{"qf_twice", CallPayload::from_text("{}"), twice.responder()}));
    EXPECT_EQ(twice.get(), "ok null");
    // The throw after the answer must not produce a second reply. Because the row is at-once, the
    // count is final once the dispatcher returns.
    EXPECT_EQ(twice.answers, 1);
}

TEST(Dispatch, ManyTasksSideBySideEachAnsweredOnce) {
    TestTable t;
    // Answer can be neither copied nor moved (it holds an atomic, and its responder captures
    // this), so each one lives on the heap.
    std::vector<std::unique_ptr<Answer>> answers;
    for (int i = 0; i < 64; ++i) {
        answers.push_back(std::make_unique<Answer>());
        // All 64 calls are dispatched before any answer is read, so the tasks can run side by
        // side.
        ASSERT_TRUE(dispatch_command(
            t.table, Call{"qf_later", CallPayload::from_json({{"k", std::to_string(i)}, {"n", i}}), answers.back()->responder()}));
    }
    for (int i = 0; i < 64; ++i) {
        json expected = {{"k", std::to_string(i)}, {"n", i}};
        // Each answer must carry the arguments of its own call, and each call must be answered
        // exactly once.
        EXPECT_EQ(answers[i]->get(), "ok " + expected.dump());
        EXPECT_EQ(answers[i]->answers, 1);
    }
}

using ProgramTable = TempDataHome;

// Checks that the program's table and the page's permission list match in both directions.
TEST_F(ProgramTable, RowsAreUniqueAndEachHasItsPermission) {
    std::set<std::string> names;
    const auto& permitted = config::page_commands();
    for (const CommandRow& row : command_table()) {
        SCOPED_TRACE(row.name);
        // set::insert reports false on a repeated name.
        EXPECT_TRUE(names.insert(row.name).second) << "twice in the table";
        EXPECT_NE(std::find(permitted.begin(), permitted.end(), row.name), permitted.end());
        // find_command must return the address of this very row, which also shows that a name is
        // never found at an earlier row.
        EXPECT_EQ(find_command(command_table(), row.name), &row);
    }
    // And the other way: every command the permissions name has its row.
    for (const std::string& name : permitted) {
        SCOPED_TRACE(name);
        EXPECT_NE(find_command(command_table(), name), nullptr);
    }
    // This pins the number of commands, so adding or removing one means updating both this count
    // and the permissions.
    EXPECT_EQ(names.size(), 45u);
}

TEST_F(ProgramTable, StoreCommandsMediaBaseAndVersion) {
    const CommandTable& t = command_table();
    // The missing-key error from the program's table has the same shape as the one from the test
    // table.
    EXPECT_EQ(call(t, "qf_store_get", "{}"),
              "error invalid args `key` for command `qf_store_get`: command qf_store_get missing required key key");
    // A key that was never set reads as null.
    EXPECT_EQ(call(t, "qf_store_get", R"({"key":"a"})"), "ok null");
    EXPECT_EQ(call(t, "qf_store_set", R"({"key":"a","value":{"z":1,"b":[true,null]}})"), "ok null");
    // The stored object comes back with its keys sorted ("z" and "b" become "b", "z"), and the
    // array keeps its order.
    EXPECT_EQ(call(t, "qf_store_get", R"({"key":"a"})"), R"(ok {"b":[true,null],"z":1})");
    EXPECT_EQ(call(t, "qf_store_set", R"({"key":"n","value":null})"), "ok null");
    // A stored null reads back the same as an absent key.
    EXPECT_EQ(call(t, "qf_store_get", R"({"key":"n"})"), "ok null");
    EXPECT_EQ(call(t, "qf_store_set", R"({"key":"a"})"), "ok null");  // absent value removes
    EXPECT_EQ(call(t, "qf_store_get", R"({"key":"a"})"), "ok null");
    // A missing "value" is allowed, but a missing "key" is an error.
    EXPECT_EQ(call(t, "qf_store_set", R"({"value":1})"),
              "error invalid args `key` for command `qf_store_set`: command qf_store_set missing required key key");

    // The media base is empty until it is set.
    EXPECT_EQ(call(t, "qf_media_base", "{}"), R"(ok "")");
    set_media_base("http://127.0.0.1:1/0123456789abcdef0123456789abcdef/");
    EXPECT_EQ(call(t, "qf_media_base", "{}"), R"(ok "http://127.0.0.1:1/0123456789abcdef0123456789abcdef/")");
    // Reset here so later tests see the empty base again.
    set_media_base("");

    // The version is pinned, so a version change has to update this test.
    EXPECT_EQ(call(t, "qf_version", "{}"), R"(ok "0.3.5")");
}

// Another process of the program holds the settings' lock (stopped, or stuck).
// The page's quick calls and the zoom entries answer at once; the write waits
// for the lock, gets it when the child lets go, and fails naming the lock
// when the child holds it past the bound.
TEST_F(ProgramTable, QuickCallsAnswerWhileAWriteWaitsForAnotherProcess) {
    const CommandTable& t = command_table();
    // The lock file sits next to the settings file.
    std::filesystem::path lock = m_file.parent_path() / "state.json.lock";
    std::filesystem::create_directories(lock.parent_path());
    {
        // The write below must still be waiting on the lock while the quick calls run.
        set_settings_lock_wait_for_tests(std::chrono::minutes(10));  // far past this test
        HeldSettingsLock held(lock);
        Answer write;
        // qf_store_set returns here while its write is still blocked on the lock held above.
        ASSERT_TRUE(dispatch_command(t, Call{"qf_store_set", CallPayload::from_text(R"({"key":"k","value":1})"),
                                             write.responder()}));
        // At-once calls answer before the dispatcher returns, on this thread.
        struct Quick {
            const char* name;
            const char* args;
        };
        for (Quick q : {Quick{"qf_version", "{}"}, Quick{"qf_download_root", "{}"},
                        Quick{"qf_abort", R"({"key":"none"})"}}) {
            SCOPED_TRACE(q.name);
            Answer quick;
            ASSERT_TRUE(dispatch_command(t, Call{q.name, CallPayload::from_text(q.args), quick.responder()}));
            // Each quick call has already answered by the time the dispatcher returns, even with
            // the write still blocked.
            EXPECT_EQ(quick.answers, 1);
            std::string answer = quick.get();
            // rfind with position 0 checks that the answer starts with "ok ".
            EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
        }
        set_zoom(1.3);  // a menu entry, on the main thread: queued behind the write
        // The zoom the window shows changes at once, even though its save waits.
        EXPECT_EQ(zoom_level(), 1.3);
        EXPECT_EQ(write.answers, 0);
        // Neither the write nor its reply has happened yet.
        EXPECT_FALSE(store_read().contains("k"));

        held.let_go();
        // Once the lock is released, the blocked write completes.
        EXPECT_EQ(write.get(), "ok null");
        // Waits for the queued zoom save, so the store holds both keys.
        wait_for_queued_settings();
        EXPECT_EQ(store_read(), json({{"k", 1}, {"zoom", 1.3}}));
    }
    {
        constexpr auto bound = std::chrono::milliseconds(300);
        set_settings_lock_wait_for_tests(bound);
        // The lock is taken again, and this time the bound is short.
        HeldSettingsLock held(lock);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(call(t, "qf_store_set", R"({"key":"k","value":2})"),
                  "error the settings could not be saved: another process of the program holds " + lock.string());
        // The failed write gave up only after waiting the whole bound.
        EXPECT_GE(std::chrono::steady_clock::now() - started, bound);
        // The failed write left the earlier value in place.
        EXPECT_EQ(store_read()["k"], 1);
    }
    // Puts back the normal wait, so other tests are not limited to 300 ms.
    set_settings_lock_wait_for_tests(settings_lock_wait);
}

}  // namespace
}  // namespace app
