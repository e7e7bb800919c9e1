// The independent WebSocket peer (ws_peer.py on python3-websockets, run with /usr/bin/python3) and
// a throw-away certificate authority for TLS tests, made with the openssl command at test time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vortell::testing {

// Runs ws_peer.py until destroyed. With a certificate and key it serves TLS.
class PyPeer {
public:
    explicit PyPeer(std::optional<std::filesystem::path> cert = std::nullopt,
                    std::optional<std::filesystem::path> key = std::nullopt);
    ~PyPeer();
    PyPeer(const PyPeer&) = delete;
    PyPeer& operator=(const PyPeer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// A CA and server certificates signed by it, in a temporary folder removed with the object.
class TestCa {
public:
    explicit TestCa(const std::string& name = "Vortell Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    std::string ca_pem() const;  // the CA certificate
    // A server certificate (and key) for `san` ("DNS:localhost,IP:127.0.0.1"); files in the folder.
    struct Issued {
        std::filesystem::path cert;
        std::filesystem::path key;
    };
    Issued issue(const std::string& file_stem, const std::string& san) const;

private:
    std::filesystem::path dir_;
};

}  // namespace vortell::testing
