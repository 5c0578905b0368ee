#include "platform/inhibit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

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
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-m"),
                        const_cast<char*>("dbusmock"), const_cast<char*>("--template"),
                        const_cast<char*>("logind"), nullptr};
        ASSERT_EQ(posix_spawn(&m_mock_pid, "/usr/bin/python3", nullptr, nullptr, argv, environ), 0);
        ASSERT_EQ(std::system("gdbus wait --system --timeout 20 org.freedesktop.login1"), 0);
    }
    void TearDown() override {
        if (m_mock_pid > 0) {
            ::kill(m_mock_pid, SIGTERM);
            ::waitpid(m_mock_pid, nullptr, 0);
        }
        if (m_bus_pid > 0) ::kill(m_bus_pid, SIGTERM);
    }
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

}  // namespace
