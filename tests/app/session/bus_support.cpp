/*
 * Gives the status-bar tests their side of the bus. Child spawns a program with piped standard
 * streams, and two reader threads collect its output lines and error text under one mutex. Bus
 * wraps one GDBus connection for synchronous calls. Watcher starts python3-dbusmock as a Child,
 * shapes it into a StatusNotifierWatcher through Bus calls, and reads back which items registered.
 * TrayView reads an item's properties and dbusmenu layout through a Bus and clicks entries, while
 * PrivateBus forks a separate dbus-daemon and signals it when it goes.
 */
#include "bus_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/command_output.h"

extern char** environ;

namespace session {
namespace {

// Object paths of the item and its menu; TrayView always reads from these fixed paths.
constexpr const char* item_path = "/org/ayatana/NotificationItem/main";
constexpr const char* menu_path = "/org/ayatana/NotificationItem/main/Menu";
// The watcher's well-known name and object path. dbusmock first runs under mock_name, and TakeName
// later claims watcher_name.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* mock_name = "org.example.WatcherMock";

// Returns the GError's message and frees the error. A null error yields "unknown error", so
// callers may pass whatever a failed GLib call left.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    // All pipes are close-on-exec, so the child keeps only the ends that dup2 places on its
    // standard streams. If a pipe fails, m_pid stays -1 and no reader starts, so every wait runs
    // to its limit.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 in the child clears close-on-exec on the target descriptor, so stdin, stdout and stderr
    // survive the exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    // The child's environment is this process's environment with env laid over it, so a key in env
    // replaces the inherited value (e.g. DBUS_SESSION_BUS_ADDRESS for a private bus). Entries
    // without '=' are dropped, and the map sorts the result by key.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env) merged[key] = value;
    std::vector<std::string> env_texts;
    for (const auto& [key, value] : merged) env_texts.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn takes char* arrays, so argv is copied into strings that outlive the call.
    // args[0] is used as a path and is not searched in PATH.
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    int spawned = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
    // The parent closes the child's pipe ends so that each reader sees end of file once the
    // child's copies close. Without this, the readers would block forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // On failure the parent's own ends are closed too, and m_pid -1 keeps the destructor from
    // signalling any process.
    if (spawned != 0) {
        m_pid = -1;
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return;
    }
    m_in = in[1];
    // Separate threads drain both pipes at the same time, so a child filling one pipe cannot stall
    // while the other is read. Only the stdout thread reaps the child.
    m_out_reader = std::thread([this, fd = out[0]] { read_stream(fd, true); });
    m_err_reader = std::thread([this, fd = err[0]] { read_stream(fd, false); });
}

// Stderr bytes are appended raw to m_errors, while stdout bytes are split at '\n' into m_lines.
// For example, reads of "rea" and then "dy\nbus :1" add "ready" and keep "bus :1" pending. Only
// newline-terminated text becomes a line.
void Child::read_stream(int fd, bool out) {
    std::string pending;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; 0 (end of file) or any other error ends the
        // loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(m_mutex);
        if (!out) {
            m_errors.append(buffer, static_cast<size_t>(n));
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            m_lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        // Waiters are woken after each stdout chunk so that wait_line re-checks the new lines.
        m_changed.notify_all();
    }
    ::close(fd);
    // After stdout closes, this thread blocks in waitpid until the child exits. It then publishes
    // the raw status and wakes wait_line and wait_exit, which stop waiting once m_status is set.
    if (!out) return;
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    std::lock_guard lock(m_mutex);
    m_status = status;
    m_changed.notify_all();
}

// Closing stdin lets a child that reads commands see end of input, and a child whose status is
// still unset gets SIGTERM. Joining then waits for the stdout reader, which reaps the child once
// it ends.
Child::~Child() {
    if (m_in >= 0) ::close(m_in);
    if (m_pid > 0) {
        bool ended;
        {
            std::lock_guard lock(m_mutex);
            ended = m_status.has_value();
        }
        if (!ended) ::kill(m_pid, SIGTERM);
    }
    if (m_out_reader.joinable()) m_out_reader.join();
    if (m_err_reader.joinable()) m_err_reader.join();
}

// Appends the newline that ends a command line. Nothing is written when m_in was never opened, and
// the write's result is not checked.
void Child::send(const std::string& line) {
    std::string text = line + "\n";
    if (m_in >= 0) (void)!::write(m_in, text.data(), text.size());
}

// The predicate rescans every line collected so far, so a line that arrived before this call also
// counts, and the first matching line is returned. Waiting stops early once the child's status is
// known; the result is then empty unless some line matched.
std::optional<std::string> Child::wait_line(const std::function<bool(const std::string&)>& test,
                                            std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    std::optional<std::string> found;
    m_changed.wait_for(lock, limit, [&] {
        for (const auto& line : m_lines)
            if (test(line)) {
                found = line;
                return true;
            }
        return m_status.has_value();
    });
    return found;
}

bool Child::wait_line(const std::string& exact, std::chrono::milliseconds limit) {
    return wait_line([&](const std::string& line) { return line == exact; }, limit).has_value();
}

std::vector<std::string> Child::lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::string Child::errors() {
    std::lock_guard lock(m_mutex);
    return m_errors;
}

// Returns the exit code only for a normal exit. A time-out or an end by signal gives nullopt.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_status.has_value(); });
    if (!m_status || !WIFEXITED(*m_status)) return std::nullopt;
    return WEXITSTATUS(*m_status);
}

// An empty address takes the shared session bus. Any other address opens a new connection that
// authenticates as a client and registers with the bus there. A failure is only printed:
// m_connection stays null, and call then returns nullptr.
Bus::Bus(const std::string& address) {
    GError* error = nullptr;
    if (address.empty()) {
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
        m_connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    if (!m_connection) std::fprintf(stderr, "bus: %s\n", take_error(error).c_str());
}

Bus::~Bus() {
    if (m_connection) g_object_unref(m_connection);
}

GVariant* Bus::call(const std::string& dest, const std::string& path, const std::string& interface,
                    const std::string& method, GVariant* parameters, const char* reply_type,
                    std::string* error_text) const {
    // The call would have consumed a floating parameters reference. Here it is sunk and dropped
    // instead, so it is not leaked.
    if (!m_connection) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GError* error = nullptr;
    // Blocks for up to 10000 ms. When reply_type is set, a reply of another type fails like an
    // error, so callers can unpack it without checking its shape.
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, dest.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        std::string text = take_error(error);
        if (error_text) *error_text = text;
    }
    return reply;
}

Watcher::Watcher(const std::string& bus_address) : m_bus(bus_address) {
    // The mock starts under a name of its own and takes the watcher's name only
    // once its methods exist, as a real panel does: items register the moment
    // the name appears.
    std::map<std::string, std::string> env;
    // The mock and the gdbus wait both use the given bus address; an empty one leaves the
    // inherited session bus.
    if (!bus_address.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    m_mock.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", mock_name,
                                            watcher_path, watcher_name},
                   env);
    std::string prefix = bus_address.empty() ? "" : "DBUS_SESSION_BUS_ADDRESS='" + bus_address + "' ";
    // Blocks until mock_name appears on the bus, for at most 60 s, so the Mock calls below have a
    // target.
    platform::command_output(prefix + "gdbus wait --session --timeout 60 " + mock_name);

    // Each step is a call on dbusmock's control interface. A failure prints the method's name and
    // returns false, which stops the chain below.
    auto mock_call = [&](const char* method, GVariant* parameters) {
        std::string error;
        GVariant* reply = m_bus.call(mock_name, watcher_path, "org.freedesktop.DBus.Mock", method, parameters, nullptr,
                                     &error);
        if (!reply) std::fprintf(stderr, "watcher %s: %s\n", method, error.c_str());
        else g_variant_unref(reply);
        return reply != nullptr;
    };
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // The watcher's properties start with an empty list of registered items.
    g_variant_builder_add(&properties, "{sv}", "IsStatusNotifierHostRegistered", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&properties, "{sv}", "ProtocolVersion", g_variant_new_int32(0));
    g_variant_builder_add(&properties, "{sv}", "RegisteredStatusNotifierItems", g_variant_new_strv(nullptr, 0));
    GVariantBuilder methods;
    g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
    // Each (ssss) entry gives a name, input signature, output signature and Python code. Both
    // register methods take one string and do nothing beyond being recorded by dbusmock.
    g_variant_builder_add(&methods, "(ssss)", "RegisterStatusNotifierItem", "s", "", "");
    g_variant_builder_add(&methods, "(ssss)", "RegisterStatusNotifierHost", "s", "", "");
    GVariantBuilder take;
    g_variant_builder_init(&take, G_VARIANT_TYPE("a(ssss)"));
    // A method on the mock's own interface whose Python body claims org.kde.StatusNotifierWatcher.
    // Calling it only after the other methods exist means no item can register too early.
    g_variant_builder_add(&take, "(ssss)", "TakeName", "", "",
                          "self.watcher_name = dbus.service.BusName('org.kde.StatusNotifierWatcher', self.connection)");
    // The && chain stops at the first failed step. g_variant_new with a builder's address ends
    // that builder.
    m_ready = mock_call("AddProperties", g_variant_new("(sa{sv})", watcher_name, &properties)) &&
              mock_call("AddMethods", g_variant_new("(sa(ssss))", watcher_name, &methods)) &&
              mock_call("AddMethods", g_variant_new("(sa(ssss))", "org.example.WatcherMock", &take));
    if (!m_ready) return;
    // Only a successful TakeName marks the watcher ready; the reply carries nothing.
    GVariant* reply = m_bus.call(mock_name, watcher_path, "org.example.WatcherMock", "TakeName", nullptr, nullptr);
    m_ready = reply != nullptr;
    if (reply) g_variant_unref(reply);
}

// Reads dbusmock's record of RegisterStatusNotifierItem calls, each a timestamp with its
// arguments. It keeps the first argument when that argument is a string, in call order. A failed
// call gives an empty list.
std::vector<std::string> Watcher::registrations() const {
    std::vector<std::string> paths;
    GVariant* reply = m_bus.call(mock_name, watcher_path, "org.freedesktop.DBus.Mock", "GetMethodCalls",
                                 g_variant_new("(s)", "RegisterStatusNotifierItem"), "(a(tav))");
    if (!reply) return paths;
    GVariantIter* calls = nullptr;
    g_variant_get(reply, "(a(tav))", &calls);
    guint64 when = 0;
    GVariantIter* args = nullptr;
    // g_variant_iter_loop frees the previous args iterator itself, so only calls needs freeing
    // afterwards.
    while (g_variant_iter_loop(calls, "(tav)", &when, &args)) {
        GVariant* arg = nullptr;
        if (g_variant_iter_next(args, "v", &arg)) {
            if (g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING)) paths.emplace_back(g_variant_get_string(arg, nullptr));
            g_variant_unref(arg);
        }
    }
    g_variant_iter_free(calls);
    g_variant_unref(reply);
    return paths;
}

// Gets one org.kde.StatusNotifierItem property from the item. Strings and object paths come back
// as text; any other type or a failed call gives nullopt.
std::optional<std::string> TrayView::property(const std::string& key) const {
    GVariant* reply = bus.call(name, item_path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", key.c_str()), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

// Requests the layout under id 0 and reads only the root's direct children, each a boxed (id,
// properties, children) triple. An item counts when it has a label and is not marked invisible; a
// missing visible property counts as visible. Sub-menus are ignored.
std::vector<std::pair<int, std::string>> TrayView::menu() const {
    std::vector<std::pair<int, std::string>> items;
    GVariant* reply = bus.call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
        const gchar* label = nullptr;
        gboolean visible = TRUE;
        g_variant_lookup(props, "visible", "b", &visible);
        // label points into props, which is still alive here; emplace_back copies it into a
        // std::string before props is released.
        if (visible && g_variant_lookup(props, "label", "&s", &label)) items.emplace_back(id, label);
        g_variant_unref(props);
        g_variant_unref(grandchildren);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
}

std::vector<std::string> TrayView::labels() const {
    std::vector<std::string> out;
    for (const auto& [id, label] : menu()) out.push_back(label);
    return out;
}

// Clicks the first top-level item whose label matches exactly. The event is sent without awaiting
// a reply, then the connection is flushed so the message has left this process. The result is
// whether the flush succeeded.
bool TrayView::click(const std::string& label) const {
    for (const auto& [id, text] : menu()) {
        if (text != label || !bus.connection()) continue;
        // As a panel does: the answer is not awaited (quitting ends the item before it answers).
        g_dbus_connection_call(bus.connection(), name.c_str(), menu_path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        return g_dbus_connection_flush_sync(bus.connection(), nullptr, nullptr);
    }
    return false;
}

// With --fork, dbus-daemon prints its address and its pid on separate lines and keeps running
// after the command returns. Without a newline, address stays empty and pid stays -1.
PrivateBus::PrivateBus() {
    std::string started = platform::command_output("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    size_t line = started.find('\n');
    if (line == std::string::npos) return;
    address = started.substr(0, line);
    pid = std::stoi(started.substr(line + 1));
}

// Sends SIGTERM to the daemon only when a pid was read.
PrivateBus::~PrivateBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
}

}  // namespace session
