// Real tool servers for the connection tests: the npm packages installed by scripts/bootstrap in
// tests/peers/mcp-servers, run with node on the loopback (a random port, announced on standard
// error by loopback.mjs), each in a process group of its own that is killed with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include "source_tree.h"

namespace vortell::mcp::test {

inline const std::filesystem::path kServers = VORTELL_MCP_SERVERS;

// node, with the servers' entry points.
std::string node_path();
std::string everything_js();
std::string filesystem_js();
// The SDK-based server of the transport tests (tool_server.mjs: holds, never answers, changes its
// tool list, closes its streams on request).
std::string tool_server_js();
// The hand-written server of a recent protocol whose tool-list changes reach only subscriptions
// (listen_server.mjs).
std::string listen_server_js();
bool servers_installed();

// `node <script> <mode>` ("sse", "streamableHttp") listening on 127.0.0.1, with `env` ("NAME=value")
// added to its environment; the script is server-everything unless given.
class HttpPeer {
public:
    explicit HttpPeer(const std::string& mode) : HttpPeer(everything_js(), mode) {}
    HttpPeer(const std::string& script, const std::string& mode, std::vector<std::string> env = {});
    // `/usr/bin/python3 <script> <mode>`, a script that announces its port the same way.
    struct Python {};
    HttpPeer(Python, const std::string& script, const std::string& mode);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Ends the server now (its process group is killed).
    void stop();

private:
    void start(std::vector<std::string> args, std::vector<std::string> env);
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vortell::mcp::test
