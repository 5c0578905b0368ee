#include "support/nginx_storage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

// Handed to posix_spawn so nginx gets the test's environment.
extern char** environ;

namespace qf_test {
namespace {

constexpr const char* nginx_program = "/usr/sbin/nginx";

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A port nobody listens on just now; nginx may still lose it to a race, and is then started again.
uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Every temp path, the pid and the log lie under root, so nginx needs no system folders; with
// daemon and master_process off, the spawned pid is the server the destructor signals.
void write_config(const std::filesystem::path& root, uint16_t port) {
    const std::string r = root.string();
    std::ofstream(root / "nginx.conf")
        << "daemon off; master_process off; pid " << r << "/nginx.pid; error_log " << r << "/error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n"
        << "  access_log off; client_body_temp_path " << r << "/body; proxy_temp_path " << r << "/proxy;\n"
        << "  fastcgi_temp_path " << r << "/fastcgi; uwsgi_temp_path " << r << "/uwsgi; scgi_temp_path " << r
        << "/scgi;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port << "; root " << r << "/www;\n"
        << "    location /up/ { dav_methods PUT; client_max_body_size 0; create_full_put_path on; }\n"
        << "  }\n"
        << "}\n";
}

}  // namespace

NginxStorage::NginxStorage(const std::filesystem::path& root) : m_root(root) {
    std::filesystem::create_directories(root / "www/up");
    // Ends once m_pid is set, or after five attempts.
    for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
        m_port = free_port();
        write_config(root, m_port);
        std::string conf = (root / "nginx.conf").string(), prefix = root.string() + "/",
                    log = (root / "error.log").string();
        char* argv[] = {const_cast<char*>(nginx_program), const_cast<char*>("-p"), prefix.data(),
                        const_cast<char*>("-c"), conf.data(), const_cast<char*>("-e"), log.data(), nullptr};
        pid_t pid = -1;
        // A failed spawn ends the attempts and leads to the throw below.
        if (posix_spawn(&pid, nginx_program, nullptr, nullptr, argv, environ) != 0) break;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts(m_port)) {
                m_pid = pid;
                break;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) break;  // it stopped: try another port
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Still running but never accepting: killed and reaped before the next port is tried.
        if (m_pid < 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (m_pid < 0) throw std::runtime_error("nginx did not start; see " + (root / "error.log").string());
}

NginxStorage::~NginxStorage() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
}

std::string NginxStorage::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::filesystem::path NginxStorage::file(std::string_view path) const {
    // relative_path drops the leading slash, so "/up/a" gives root/www/up/a instead of replacing
    // the whole path.
    return m_root / "www" / std::filesystem::path(path).relative_path();
}

}  // namespace qf_test
