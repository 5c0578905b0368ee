#pragma once
// The parent's side of the status-bar tests: a child program showing the
// item, a fake StatusNotifierWatcher (python3-dbusmock) and reading the item
// and its menu over the bus.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"

namespace session {

using namespace std::chrono_literals;

// A started process with its standard streams piped. Ended (SIGTERM) and
// reaped when the object goes, unless it ended by itself.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(const std::string& line);
    // Waits until a line of its standard output satisfies the test.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& test,
                                         std::chrono::milliseconds limit = 20s);
    bool wait_line(const std::string& exact, std::chrono::milliseconds limit = 20s);
    std::vector<std::string> lines();
    std::string errors();
    // The exit status once it ended by itself; none on time-out or a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);

private:
    void read_stream(int fd, bool out);

    pid_t m_pid = -1;
    int m_in = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;  // guarded by m_mutex
    std::string m_errors;              // guarded by m_mutex
    std::optional<int> m_status;       // guarded by m_mutex: the raw wait status
    std::thread m_out_reader, m_err_reader;
};

// A connection to a session bus (the default one when address is empty).
class Bus {
public:
    explicit Bus(const std::string& address = "");
    ~Bus();
    GDBusConnection* connection() const { return m_connection; }
    // A synchronous call; nullptr and the error text on failure.
    GVariant* call(const std::string& dest, const std::string& path, const std::string& interface,
                   const std::string& method, GVariant* parameters, const char* reply_type,
                   std::string* error = nullptr) const;

private:
    GDBusConnection* m_connection = nullptr;
};

// The fake panel: org.kde.StatusNotifierWatcher at /StatusNotifierWatcher,
// made with python3-dbusmock's AddProperties and AddMethods, recording its calls.
class Watcher {
public:
    explicit Watcher(const std::string& bus_address = "");
    bool ready() const { return m_ready; }
    // The object paths items registered, in order.
    std::vector<std::string> registrations() const;

private:
    Bus m_bus;
    std::optional<Child> m_mock;
    bool m_ready = false;
};

// The item "main" of the child with that unique bus name.
struct TrayView {
    const Bus& bus;
    std::string name;

    std::optional<std::string> property(const std::string& key) const;  // a text property
    // The menu's items as (dbusmenu id, label), in order.
    std::vector<std::pair<int, std::string>> menu() const;
    std::vector<std::string> labels() const;
    // Sends "clicked" to the item with that label, not waiting for the answer; false when there is none.
    bool click(const std::string& label) const;
};

// Polled: the bus gives no event for these.
using qf_test::eventually;

// A private session bus of its own (dbus-daemon), for a desktop without a panel.
struct PrivateBus {
    PrivateBus();
    ~PrivateBus();
    std::string address;
    pid_t pid = -1;
};

}  // namespace session
