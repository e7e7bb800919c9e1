/*
 * Runs external peer programs for SIP tests and records what a call session is told. A Peer is
 * spawned, then watched through waitpid and the kernel's /proc tables until it holds its ports or
 * exits, and is killed when it goes out of scope. start_holding builds on that, restarting a peer
 * that exits before it holds its ports. FakeSession stores each event under one mutex, so the test
 * thread can read them while other threads deliver them.
 */
#include "peer_support.h"

#include "telephony/sip/media_paths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "source_tree.h"

extern char** environ;

namespace vortell::telephony::sip::testing {

// argv points into the strings of args, which this by-value parameter keeps alive until the spawn
// returns. If the spawn fails, pid_ is not assigned here; the other methods act only on a pid_
// above zero.
Peer::Peer(std::vector<std::string> args, const std::string& log_path) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1: stderr then shares its file offset, so the two streams
    // do not overwrite each other in the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A process group of its own, so the end of the test also ends the peer's children
    // (kamailio's workers outlive a killed main process).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id equals the child's pid, which is what lets the destructor
    // signal -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
}

Peer::~Peer() {
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);  // the peer and its children, while its id cannot have been reused
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

// An exit status can be collected only once, so it is kept in status_ and later calls return it at
// once. A limit of zero still checks once. Empty means still running at the deadline, or never
// started.
std::optional<int> Peer::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

namespace {

// The inodes of the sockets process `pid` has open.
std::set<std::string> socket_inodes(int pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // With ec, a process that has gone gives an empty range instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // "socket:[12345]" has 14 characters; dropping 8 in front and 1 behind leaves the 5 of
        // "12345". A descriptor closed since the listing sets ec and is skipped.
        if (!ec && target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// True when one of `inodes` is bound to `port` ("local_address rem_address st ... inode" lines of
// /proc/net/udp and /proc/net/tcp; 0A is LISTEN).
bool bound(const std::set<std::string>& inodes, const Peer::Port& port) {
    std::istringstream table(read_file(port.tcp ? "/proc/net/tcp" : "/proc/net/udp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        // The port is in hex after the colon: "0100007F:13C4" is port 5060. The address itself is
        // not compared.
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port.number) continue;
        if (port.tcp && state != "0A") continue;
        if (inodes.contains(inode)) return true;
    }
    return false;
}

}  // namespace

// Matching by inode means a port held by some other process does not count. Inodes are read anew
// each round because the peer opens its sockets over time. The zero wait ends the loop as soon as
// the peer exits. An empty port list succeeds at once for a running peer.
bool Peer::wait_holding(const std::vector<Port>& ports, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !wait(std::chrono::milliseconds(0))) {
        const auto inodes = socket_inodes(pid_);
        if (std::all_of(ports.begin(), ports.end(), [&](const Port& p) { return bound(inodes, p); })) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// All attempts share one deadline. Each calls start again, so it can choose other ports, and only
// a peer that has exited is retried.
std::unique_ptr<Peer> start_holding(const PeerStart& start, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto [peer, ports] = start();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // A structured binding is not moved implicitly on return, so the move is needed for the
        // unique_ptr.
        if (peer->wait_holding(ports, std::max(left, std::chrono::milliseconds(0)))) return std::move(peer);
        if (!peer->wait(std::chrono::milliseconds(0))) return nullptr;  // still running: too slow, not refused
    }
    return nullptr;
}

bool have(const std::string& program) { return shell("command -v " + program + " >/dev/null 2>&1"); }

namespace {
// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning, so the number is not reserved for the caller.
std::uint16_t free_port(int type, const char* ip) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}
}  // namespace

std::uint16_t free_udp_port(const char* ip) { return free_port(SOCK_DGRAM, ip); }
std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM, "127.0.0.1"); }

std::string scenario(const std::string& name) { return std::string(VORTELL_TEST_PEERS) + "/sip/" + name; }

std::string temp_folder() {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vortell-sip-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void FakeSession::caller_audio(std::span<const std::int16_t> samples) {
    // The silence the media side fills a quiet phone's gaps with is not audio the phone sent.
    if (samples.data() == RecvPath::gap_frame().data()) return;
    std::lock_guard lock(mu_);
    ++frames_;
}
void FakeSession::digit(char d) {
    std::lock_guard lock(mu_);
    digits_.push_back(d);
    cv_.notify_all();
}
void FakeSession::caller_hung_up() {
    std::lock_guard lock(mu_);
    hung_up_ = true;
    cv_.notify_all();
}
void FakeSession::stop(models::EndReasonKind reason) {
    std::lock_guard lock(mu_);
    // The first reason is kept; later stops do not replace it.
    if (!stopped_) stopped_ = reason;
    cv_.notify_all();
}
// The error is recorded before the optional throw, so a test can check failure() in both cases. As
// with stop, the first one is kept.
void FakeSession::failed(i18n::Phrase error) {
    {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = error.str();
        cv_.notify_all();
    }
    if (failing_throws) throw std::runtime_error("the session cannot take the message");
}
std::optional<std::string> FakeSession::failure() const {
    std::lock_guard lock(mu_);
    return failure_;
}
void FakeSession::attach(std::shared_ptr<CallControl> control) {
    {
        std::lock_guard lock(mu_);
        attached_ = true;
        control_ = control;
        cv_.notify_all();
    }
    // Called after the lock is released, so the callback can use this session's locking methods
    // without deadlock. attached() is already true by then.
    if (on_attach) on_attach(std::move(control));
}
// mu_ is not held here, so done may call the getters below, which lock it themselves.
bool FakeSession::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return vortell::test::eventually(done, limit);
}
// Returns a copy made under the lock, so later digits do not change what the caller holds.
std::string FakeSession::digits() const {
    std::lock_guard lock(mu_);
    return digits_;
}
bool FakeSession::attached() const {
    std::lock_guard lock(mu_);
    return attached_;
}
bool FakeSession::hung_up() const {
    std::lock_guard lock(mu_);
    return hung_up_;
}
std::optional<models::EndReasonKind> FakeSession::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}
std::size_t FakeSession::audio_frames() const {
    std::lock_guard lock(mu_);
    return frames_;
}

}  // namespace vortell::telephony::sip::testing
