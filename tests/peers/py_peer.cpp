/*
 * Starts a Python WebSocket server as a child process and makes short-lived TLS certificates with
 * the openssl command. The peer's constructor returns once the child has printed its port on a
 * pipe; its destructor stops and reaps the child. The certificate authority signs from a temporary
 * folder that is removed with the object, so it must outlive any use of the paths it hands out.
 */
#include "peers/py_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>
#include "source_tree.h"

namespace vortell::testing {

namespace {

// Makes one shell word of `s`: a quote inside closes the quoting, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The shell parses the command, so paths passed in need quoting. Output is discarded, which leaves
// the command as the only detail in the exception.
void run(const std::string& command) {
    const std::string full = command + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

PyPeer::PyPeer(std::optional<std::filesystem::path> cert, std::optional<std::filesystem::path> key) {
    int out[2];
    // Both descriptors close on exec; the copy that dup2 puts on descriptor 1 does not inherit the
    // flag and stays open as the child's stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"/usr/bin/python3", std::string(VORTELL_TEST_PEERS) + "/ws_peer.py"};
    if (cert) {
        args.push_back("--cert");
        args.push_back(cert->string());
        args.push_back("--key");
        args.push_back(key->string());
    }
    // Everything the child needs is made before fork: between fork and exec only async-signal-safe
    // calls (another thread may hold the allocator's lock at the moment of the fork).
    std::vector<char*> argv;
    // These pointers reach into the strings of `args`, which must not change before exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, a child that dies early gives end of file here instead
    // of an endless wait.
    FILE* f = ::fdopen(out[0], "r");
    char line[128] = {};
    const bool got = f && std::fgets(line, sizeof line, f) != nullptr;
    if (f) std::fclose(f);
    unsigned port = 0;
    // A line such as PORT 40123 is expected. Otherwise the child is killed and reaped here, as a
    // throwing constructor runs no destructor.
    if (!got || std::sscanf(line, "PORT %u", &port) != 1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("ws_peer.py did not start (python3-websockets missing? run scripts/bootstrap)");
    }
    port_ = static_cast<std::uint16_t>(port);
}

PyPeer::~PyPeer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

TestCa::TestCa(const std::string& name) {
    char tmpl[] = "/tmp/vortell-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    const std::string d = quote(dir_.string());
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj " +
        quote("/CN=" + name) + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
        " -keyout " + d + "/ca.key -out " + d + "/ca.pem");
}

TestCa::~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TestCa::ca_pem() const {
    std::ifstream in(dir_ / "ca.pem");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TestCa::Issued TestCa::issue(const std::string& stem, const std::string& san) const {
    const std::string d = dir_.string() + "/";
    const std::string key = d + stem + ".key", csr = d + stem + ".csr", cert = d + stem + ".pem",
                      ext = d + stem + ".ext";
    // The temporary stream closes at the end of this statement, so openssl finds the file
    // complete.
    std::ofstream(ext) << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + stem + " -keyout " +
        quote(key) + " -out " + quote(csr));
    run("openssl x509 -req -days 2 -in " + quote(csr) + " -CA " + quote(d + "ca.pem") + " -CAkey " +
        quote(d + "ca.key") + " -CAcreateserial -extfile " + quote(ext) + " -out " + quote(cert));
    return {cert, key};
}

}  // namespace vortell::testing
