#include "platform/inhibit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"

extern char** environ;

namespace {

// A private bus standing in for the system bus, with logind mocked on it.
class MockLogind : public ::testing::Test {
protected:
    void SetUp() override {
        std::string started = platform::command_output("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        size_t line = started.find('\n');
        ASSERT_NE(line, std::string::npos) << started;
        std::string address = started.substr(0, line);
        m_bus_pid = std::stoi(started.substr(line + 1));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock"};
        for (auto& arg : mock_args()) args.push_back(arg);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&m_mock_pid, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ), 0);
        ASSERT_EQ(std::system("gdbus wait --system --timeout 20 org.freedesktop.login1"), 0);
    }
    void TearDown() override {
        if (m_mock_pid > 0) {
            ::kill(m_mock_pid, SIGTERM);
            ::waitpid(m_mock_pid, nullptr, 0);
        }
        if (m_bus_pid > 0) ::kill(m_bus_pid, SIGTERM);
    }
    virtual std::vector<std::string> mock_args() { return {"--template", "logind"}; }

    std::string inhibitors() {
        return platform::command_output("gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 "
                   "--method org.freedesktop.login1.Manager.ListInhibitors");
    }
    // The mock drops an inhibitor when it sees the descriptor close, a moment later.
    bool eventually_without(const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (inhibitors().find(text) == std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    pid_t m_mock_pid = -1;
    int m_bus_pid = -1;
};

TEST_F(MockLogind, HoldsOneInhibitorWhileOn) {
    platform::ActivitySlot slot;
    slot.set(true, "Quillfen upload in progress");
    slot.set(true, "a second reason");  // already held: nothing new
    EXPECT_TRUE(slot.held());
    EXPECT_TRUE(slot.inhibiting());
    std::string held = inhibitors();
    EXPECT_NE(held.find("'idle:sleep', 'Quillfen', 'Quillfen upload in progress', 'block'"), std::string::npos) << held;
    EXPECT_EQ(held.find("a second reason"), std::string::npos);

    slot.set(false, "");
    EXPECT_FALSE(slot.held());
    EXPECT_FALSE(slot.inhibiting());
    EXPECT_TRUE(eventually_without("Quillfen upload in progress"));
}

// A bus whose logind answers Inhibit only once the test opens a gate.
class SlowLogind : public MockLogind {
protected:
    std::vector<std::string> mock_args() override {
        return {"--template", QF_SOURCE_DIR "/tests/platform/gated_logind.py", "--parameters",
                "{\"gate\": \"" + m_gate + "\"}"};
    }
    void TearDown() override {
        std::remove(m_gate.c_str());
        MockLogind::TearDown();
    }
    std::string m_gate = std::filesystem::temp_directory_path() / ("qf-logind-gate-" + std::to_string(::getpid()));
};

// Setting a slot never waits for the bus (it runs on the window's thread),
// and the bus still sees the changes in the order they were made.
TEST_F(SlowLogind, ASlowBusHoldsUpNoCallerAndSeesChangesInOrder) {
    platform::ActivitySlot slot;
    slot.set(true, "first reason");
    slot.set(false, "");
    slot.set(true, "second reason");
    EXPECT_TRUE(slot.held());
    // Had a set waited for the answer, it would have timed out before the gate opened.
    std::ofstream(m_gate) << "open";
    EXPECT_TRUE(slot.inhibiting());
    EXPECT_TRUE(eventually_without("first reason"));
    EXPECT_NE(inhibitors().find("second reason"), std::string::npos);
    slot.set(false, "");
    EXPECT_FALSE(slot.inhibiting());
    EXPECT_TRUE(eventually_without("second reason"));
}

}  // namespace
