#pragma once
// What the update tests share: the release tooling of tools/ run for real
// (a key pair of the test's own, packages, signatures, manifests), and trees
// whose programs are small scripts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace qf_update_test {

namespace fs = std::filesystem;

inline std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command and answers its standard output; a failure fails the test.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return out;
}

inline std::string tool(const char* name) { return quote(std::string(QF_SOURCE_DIR) + "/tools/" + name); }

struct Keys {
    fs::path dir;
    std::string pubkey;  // the build setting's form
    fs::path secret() const { return dir / "quillfen-update.key"; }
};

inline Keys make_keys(const fs::path& dir) {
    std::string out = run("bash " + tool("make_keys.sh") + " " + quote(dir) + " -W");
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return Keys{dir, out};
}

inline void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tree whose program answers the engine check and whose watcher exists;
// share/marker tells trees apart.
inline void make_script_tree(const fs::path& tree, const std::string& marker,
                             const std::string& program = "quillfen-desktop") {
    write_file(tree / "bin" / program, "#!/bin/sh\necho '{\"lgpl\":true}'\n", fs::perms(0755));
    write_file(tree / "bin" / "quillfen-update-watch", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    write_file(tree / "lib" / "libexample.so.1.2", "not really a library\n");
    fs::create_symlink("libexample.so.1.2", tree / "lib" / "libexample.so.1");
    write_file(tree / "share" / "marker", marker);
}

inline void make_package(const fs::path& tree, const fs::path& out) {
    run("bash " + tool("make_package.sh") + " " + quote(tree) + " " + quote(out));
}

// The manifest of a signed package, as the release tooling writes it.
inline std::string sign_package(const Keys& keys, const fs::path& package, const std::string& version,
                                const std::string& url, const std::string& notes = "faster") {
    return run("bash " + tool("sign_package.sh") + " " + quote(keys.secret()) + " " + quote(package) + " " +
               quote(version) + " " + quote(url) + " " + quote(notes));
}

// A signature with any trusted comment, made by minisign itself.
inline std::string minisign(const Keys& keys, const fs::path& package, const std::string& comment) {
    fs::path sig = package.string() + ".other.minisig";
    run("minisign -S -s " + quote(keys.secret()) + " -m " + quote(package) + " -x " + quote(sig) + " -t " +
        quote(comment) + " >/dev/null");
    return read_file(sig);
}

// Runs work in a child process and answers the text it gives back; none when
// the child exits with 3, work's way to say it cannot run here (the caller skips).
inline std::optional<std::string> text_from_child(const std::function<std::string()>& work) {
    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "no pipe";
        return "";
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string text = work();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
    return text;
}

}  // namespace qf_update_test
