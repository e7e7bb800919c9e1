/*
 * Runs a loopback HTTP server inside the test process: one thread accepts connections and gives
 * each a worker, which parses requests, records them, asks the handler for a reply and plays it
 * back chunk by chunk. Recorded requests, the worker list and the open sockets are shared under
 * mu_, while the stop flag and the close counter are atomics. Shutdown depends on its order: raise
 * the flag, wake and join the acceptor, then shut the connections down and join the workers. The
 * free functions at the end load a body and cut it into pieces.
 */
#include "providers/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include "source_tree.h"

namespace vortell::testing {

namespace {

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take fewer bytes than offered, so the loop drops what went out and offers the
        // rest. MSG_NOSIGNAL turns a write to a closed connection into an error return instead of
        // a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool send_chunk(int fd, std::string_view data) {
    // A chunk of size zero marks the end of a chunked body, so an empty piece is skipped. The size
    // line is hexadecimal: 26 bytes are announced as "1a".
    if (data.empty()) return true;
    std::ostringstream head;
    head << std::hex << data.size() << "\r\n";
    return send_all(fd, head.str()) && send_all(fd, data) && send_all(fd, "\r\n");
}

// True when the peer closed (or reset) the connection within `ms`.
bool peer_closed_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // Zero means the time ran out with the connection quiet. Once poll reports something, recv
    // tells a close (0) or a reset (-1) from data, and data counts as still open.
    if (::poll(&p, 1, ms) <= 0) return false;
    char b[256];
    const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    return n <= 0;
}

}  // namespace

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fake server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once the acceptor is joined no new worker can appear, so the lists read below are complete.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        // The threads are joined outside the lock, because a worker takes mu_ on its way out and
        // would otherwise wait for this destructor for ever.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

bool FakeServer::wait_client_closes(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return client_closes_.load() >= n; });
}

void FakeServer::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mu_);
        // Listed before its worker starts, so that the worker's closing erase finds it.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeServer::serve(int fd) {
    std::string buf;
    char tmp[16384];
    for (;;) {  // requests on this connection (keep-alive)
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) goto done;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        RecordedRequest req;
        {
            std::istringstream head(buf.substr(0, head_end));
            std::string line;
            std::getline(head, line);
            std::istringstream first(line);
            std::string version;
            first >> req.method >> req.target >> version;
            while (std::getline(head, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                req.headers[name] = value;
            }
        }
        // For "GET / HTTP/1.1\r\nHost: x\r\n\r\nabc" head_end is 23, and dropping 27 bytes leaves
        // "abc" as the start of the body.
        buf.erase(0, head_end + 4);
        std::size_t length = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
        while (buf.size() < length) {
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) goto done;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        req.body = buf.substr(0, length);
        buf.erase(0, length);
        {
            // Recorded before the handler runs, and the lock is released again first, so a handler
            // may itself call requests().
            std::lock_guard lock(mu_);
            requests_.push_back(req);
        }
        const Reply reply = handler_(req);
        std::ostringstream head;
        head << "HTTP/1.1 " << reply.status << " X\r\n";
        for (const auto& [k, v] : reply.headers) head << k << ": " << v << "\r\n";
        head << "Transfer-Encoding: chunked\r\n\r\n";
        if (!send_all(fd, head.str())) goto done;
        bool closed = false;
        for (std::size_t i = 0; i < reply.pieces.size() && !closed; ++i) {
            if (i && reply.gap.count()) std::this_thread::sleep_for(reply.gap);
            closed = !send_chunk(fd, reply.pieces[i]);
        }
        if (reply.endless_piece) {
            while (!closed && !stopping_) {
                // The wait for a close doubles as the pause between pieces.
                closed = !send_chunk(fd, *reply.endless_piece) || peer_closed_within(fd, static_cast<int>(reply.gap.count()));
            }
            if (closed) {
                ++client_closes_;
                cv_.notify_all();
            }
            goto done;
        }
        if (reply.stall) {
            while (!stopping_ && !peer_closed_within(fd, 50)) {
            }
            if (!stopping_) {
                ++client_closes_;
                cv_.notify_all();
            }
            goto done;
        }
        if (closed || reply.cut) goto done;
        if (!send_all(fd, "0\r\n\r\n")) goto done;
    }
done:
    ::shutdown(fd, SHUT_RDWR);
    // Erase and close happen under one lock, so the destructor cannot shut down a descriptor
    // number that was closed and reused.
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VORTELL_TEST_FIXTURES) + "/providers/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// size must be at least 1, since i advances by it. "abcdefg" with size 3 gives "abc", "def", "g";
// empty text gives no pieces. The cut counts bytes, so it may fall inside a multi-byte character.
std::vector<std::string> split_every(const std::string& text, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
    return out;
}

}  // namespace vortell::testing
