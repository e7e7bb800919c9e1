/*
 * Runs tool servers as child processes for the tests and finds the scripts to start. Both HttpPeer
 * constructors build a command line and hand it to start, which forks, then reads the child's log
 * until the port line appears. The child leads its own process group, so stopping a peer also ends
 * the processes it started in that group.
 */
#include "mcp/peers_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace vortell::mcp::test {

std::string node_path() {
    for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "node";
}

std::string everything_js() {
    return (kServers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}

std::string filesystem_js() {
    return (kServers / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").string();
}

std::string tool_server_js() { return (kServers / "tool_server.mjs").string(); }

std::string listen_server_js() { return (kServers / "listen_server.mjs").string(); }

// Looks only for files of the installed packages; nothing is started.
bool servers_installed() {
    return std::filesystem::exists(everything_js()) && std::filesystem::exists(filesystem_js()) &&
           std::filesystem::exists(kServers / "node_modules/@modelcontextprotocol/sdk/package.json");
}

// Node loads the --import module before it runs the script.
HttpPeer::HttpPeer(const std::string& script, const std::string& mode, std::vector<std::string> env) {
    start({node_path(), "--import", "file://" + (kServers / "loopback.mjs").string(), script, mode}, std::move(env));
}

HttpPeer::HttpPeer(Python, const std::string& script, const std::string& mode) {
    start({"/usr/bin/python3", script, mode}, {});
}

// Both vectors are taken by value because argv and the environment point straight into their
// strings, which must live until the exec.
void HttpPeer::start(std::vector<std::string> args, std::vector<std::string> env) {
    // The server's standard error goes to a file, read for the port line: a pipe nobody reads
    // any more would make its later log lines fail.
    char log_path[] = "/tmp/vortell-mcp-peer-XXXXXX";
    // The template is a writable array because mkstemp fills in the X's. After the unlink the open
    // descriptor alone keeps the file alive, so no file is left behind.
    const int log_fd = ::mkstemp(log_path);
    if (log_fd < 0) throw std::runtime_error("mkstemp");
    ::unlink(log_path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Added last, so it replaces a PORT given by the caller.
    env.push_back("PORT=0");
    pid_ = ::fork();
    // Child and parent both call setpgid, so the group exists whichever runs first. If the exec
    // fails, _exit leaves without running the test program's exit handlers.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(log_fd, 2);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 1);
        for (auto& e : env) ::putenv(e.data());
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // Waits (bounded) for the port line, looking at the file as it grows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string buffer;
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
        char chunk[512];
        // The child writes through the same open file and shares its offset; pread leaves that
        // offset alone, where read would move the child's write position.
        const ssize_t n = ::pread(log_fd, chunk, sizeof chunk, static_cast<off_t>(buffer.size()));
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            // Waits for the line's end, since a partial read of "VORTELL_PORT 43127" could give
            // port 43. The marker is 13 characters long.
            if (auto at = buffer.find("VORTELL_PORT "); at != std::string::npos && buffer.find('\n', at) != std::string::npos) {
                port_ = static_cast<std::uint16_t>(std::stoi(buffer.substr(at + 13)));
            }
            continue;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has exited and been reaped, so its pid must not be signalled below.
            pid_ = -1;
            break;
        }
        ::poll(nullptr, 0, 20);  // the server writes its line within a second or two
    }
    ::close(log_fd);
    if (port_ == 0) {
        // The destructor does not run when a constructor throws, so a child that outlasted the
        // deadline is ended here.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        throw std::runtime_error("the MCP test server did not start (run scripts/bootstrap): " + buffer);
    }
}

HttpPeer::~HttpPeer() { stop(); }

// Can be called repeatedly: once pid_ is -1 there is nothing left to kill or reap.
void HttpPeer::stop() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

}  // namespace vortell::mcp::test
