/*
 * Accepts loopback connections, parses HTTP by hand and, after an upgrade, lets a test script
 * exchange WebSocket frames over blocking sockets. The accept thread starts one worker per
 * connection; the worker answers plain requests in a loop until an upgrade arrives, then runs the
 * script and stores the frames it saw. Bytes read too far travel along in one buffer, from the
 * request parser into the frame reader. The records, workers and open descriptors are shared under
 * one mutex, and the destructor depends on a strict order: stop accepting, unblock the workers,
 * join them.
 */
#include "peers/ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace vortell::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Repeats until the whole of `data` is out, since send may take just a part. MSG_NOSIGNAL turns a
// vanished client into a false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The handshake proof of the WebSocket protocol: SHA-1 over the client's key and a fixed GUID, in
// base64. The 20 digest bytes become 28 characters plus a terminator, which fits `out`; the
// returned length leaves the terminator out.
std::string accept_key(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Reads one HTTP request head and body from `fd` into `req` (with `buf` carrying what follows).
bool read_request(int fd, std::string& buf, HttpRequest& req) {
    char tmp[16384];
    std::size_t head_end;
    // The buffer is searched before the first recv, so a request that arrived together with the
    // previous one is served without waiting for more bytes.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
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
        std::string value = line.substr(colon + 1);
        // A value of nothing but spaces gives npos here, and erasing that many characters leaves
        // it empty.
        value.erase(0, value.find_first_not_of(' '));
        // A repeated header keeps its last value.
        req.headers[lower(line.substr(0, colon))] = value;
    }
    buf.erase(0, head_end + 4);
    std::size_t length = 0;
    // Without a content-length the body is empty, and bytes after the head stay in `buf` for the
    // next request or the first frames.
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    while (buf.size() < length) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
}

// The content length tells the client where the body ends, so the connection can stay open for
// another request.
bool answer(int fd, const HttpAnswer& a) {
    std::ostringstream head;
    head << "HTTP/1.1 " << a.status << " X\r\nContent-Type: " << a.content_type
         << "\r\nContent-Length: " << a.body.size() << "\r\n\r\n";
    return send_all(fd, head.str()) && send_all(fd, a.body);
}

}  // namespace

// ---- one connection -------------------------------------------------------------------------------

WsPeer::WsPeer(int fd, HttpRequest upgrade, std::string pending)
    : fd_(fd), upgrade_(std::move(upgrade)), buf_(std::move(pending)) {}

std::vector<WsFrame> WsPeer::frames() const {
    std::lock_guard lock(mu_);
    return frames_;
}

// Grows `buf_` to at least `n` bytes. False means either that the deadline passed, which leaves
// `gone_` unset and the bytes so far in place, or that the connection failed or ended, which sets
// `gone_`.
bool WsPeer::fill(std::size_t n, Clock::time_point deadline) {
    char tmp[16384];
    while (buf_.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0) {
            gone_ = true;
            return false;
        }
        // Just a slice of at most one second ran out; the loop checks the real deadline again.
        if (r == 0) continue;
        const ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
        if (got <= 0) {
            gone_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
}

// Parses one frame per turn and joins fragments until one has the final bit. A frame is removed
// from `buf_` after it has arrived whole, so a timeout in its middle leaves its bytes for the next
// call.
std::optional<WsFrame> WsPeer::read_frame(Clock::time_point deadline) {
    WsFrame message;
    bool have_start = false;
    for (;;) {
        if (gone_ || !fill(2, deadline)) return std::nullopt;
        const auto b0 = static_cast<unsigned char>(buf_[0]);
        const auto b1 = static_cast<unsigned char>(buf_[1]);
        const bool fin = b0 & 0x80;
        const int opcode = b0 & 0x0f;
        const bool masked = b1 & 0x80;
        std::uint64_t len = b1 & 0x7f;
        std::size_t head = 2;
        // A 7-bit length of 126 announces a two-byte length, and 127 an eight-byte one, both
        // big-endian: 126, 0x01, 0x2C means 300 bytes.
        if (len == 126) {
            if (!fill(4, deadline)) return std::nullopt;
            len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
            head = 4;
        } else if (len == 127) {
            if (!fill(10, deadline)) return std::nullopt;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
            head = 10;
        }
        // The four mask bytes are the last part of the head, which is why the key is read from
        // `head - 4` below.
        if (masked) head += 4;
        if (!fill(head + len, deadline)) return std::nullopt;
        std::string payload = buf_.substr(head, len);
        if (masked) {
            const std::string key = buf_.substr(head - 4, 4);
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
        } else {
            throw std::runtime_error("ws server: a client frame without a mask");
        }
        buf_.erase(0, head + len);

        if (opcode >= 8) {  // control frames may arrive between the pieces of a message
            WsFrame c{opcode, payload, 0, Clock::now()};
            // A close payload starts with its code in big-endian order, 0x03 0xE8 being 1000; what
            // follows is the reason.
            if (opcode == 8 && payload.size() >= 2) {
                c.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                          static_cast<unsigned char>(payload[1]));
                c.data = payload.substr(2);
            }
            {
                std::lock_guard lock(mu_);
                frames_.push_back(c);
            }
            // A pong carries the ping's payload back. Going on with the loop keeps the fragments
            // gathered so far, so a ping inside a message does not disturb it.
            if (opcode == 9) {
                send_frame(10, payload);
                continue;
            }
            return c;
        }
        // The first fragment tells text from binary; continuation frames have opcode 0, which must
        // not replace it.
        if (!have_start) {
            message.opcode = opcode;
            have_start = true;
        }
        message.data += payload;
        if (fin) {
            message.at = Clock::now();
            std::lock_guard lock(mu_);
            frames_.push_back(message);
            return message;
        }
    }
}

std::optional<WsFrame> WsPeer::recv(std::chrono::milliseconds limit) {
    return read_frame(Clock::now() + limit);
}

// One deadline covers the whole wait, however many frames arrive. `stop` is asked before the close
// check, so a caller can wait for the close frame itself; a close it does not accept ends the wait
// with none.
std::optional<WsFrame> WsPeer::recv_until(const std::function<bool(const WsFrame&)>& stop,
                                          std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto f = read_frame(deadline);
        if (!f) return std::nullopt;
        if (stop(*f)) return f;
        if (f->close()) return std::nullopt;
    }
}

// Sends `payload` as a single final frame, unmasked as servers must, with the shortest length
// form: 125 bytes fit the second byte, 300 become 126, 0x01, 0x2C, and 65536 needs the eight-byte
// form.
bool WsPeer::send_frame(int opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    frame += payload;
    // Held over the whole frame, so that frames sent from two threads cannot mix their bytes.
    std::lock_guard lock(send_mu_);
    return fd_ >= 0 && send_all(fd_, frame);
}

bool WsPeer::send_text(const std::string& text) { return send_frame(1, text); }
bool WsPeer::send_binary(const std::string& data) { return send_frame(2, data); }
bool WsPeer::send_ping(const std::string& data) { return send_frame(9, data); }

void WsPeer::close(std::uint16_t code, const std::string& reason, bool wait_reply) {
    std::string payload;
    // With code 0 the payload stays empty and `reason` is not sent.
    if (code != 0) {
        payload += static_cast<char>(code >> 8);
        payload += static_cast<char>(code & 0xff);
        payload += reason;
    }
    send_frame(8, payload);
    if (wait_reply) recv_until([](const WsFrame& f) { return f.close(); });
    drop();
}

void WsPeer::drop() {
    // Shutdown wakes both directions but leaves the descriptor open: `serve` owns it and closes it
    // once the script has returned.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    gone_ = true;
}

void WsPeer::drain(std::chrono::milliseconds limit) {
    recv_until([](const WsFrame& f) { return f.close(); }, limit);
}

// ---- the server ----------------------------------------------------------------------------------

WsServer::WsServer(Script script, Upgrade upgrade, Http http)
    : script_(std::move(script)), upgrade_(std::move(upgrade)), http_(std::move(http)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one, which getsockname reports after the
    // bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("ws server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket and the members set up before it.
    acceptor_ = std::thread([this] { accept_loop(); });
}

WsServer::~WsServer() {
    // Set before the socket is shut down, so that the accept failing because of it ends the loop.
    // Once the acceptor is joined, no new worker can appear.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined without the mutex, since each worker takes it on its way out and would otherwise
    // block forever.
    for (auto& t : workers) t.join();
}

std::string WsServer::ws_base() const { return "ws://127.0.0.1:" + std::to_string(port_); }
std::string WsServer::http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> WsServer::upgrades() const {
    std::lock_guard lock(mu_);
    return upgrades_;
}

std::vector<HttpRequest> WsServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<std::vector<WsFrame>> WsServer::sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
}

// Counts scripts that returned, so plain requests and refused upgrades do not add to it. True at
// once if `n` have already ended, false when `limit` passes first.
bool WsServer::wait_sessions(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sessions_.size() >= n; });
}

void WsServer::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        ++connections_;
        std::lock_guard lock(mu_);
        // Listed before its worker starts, so the worker's final removal finds it.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void WsServer::serve(int fd) {
    std::string buf;
    for (;;) {
        HttpRequest req;
        if (!read_request(fd, buf, req)) break;
        const auto up = req.headers.find("upgrade");
        if (up == req.headers.end() || lower(up->second) != "websocket") {
            {
                // Recorded before the handler runs, so a client that has its answer can rely on
                // the request being listed.
                std::lock_guard lock(mu_);
                requests_.push_back(req);
            }
            HttpAnswer a = http_ ? http_(req) : HttpAnswer{404, "{}"};
            if (!answer(fd, a)) break;
            continue;
        }
        {
            std::lock_guard lock(mu_);
            upgrades_.push_back(req);
        }
        if (upgrade_) {
            if (auto refusal = upgrade_(req)) {
                answer(fd, *refusal);
                break;
            }
        }
        const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + accept_key(req.headers["sec-websocket-key"]) + "\r\n\r\n";
        if (!send_all(fd, head)) break;
        // The worker leaves the loop after this, so the leftover bytes can be moved out of `buf`.
        WsPeer peer(fd, req, std::move(buf));
        script_(peer);
        {
            std::lock_guard lock(mu_);
            sessions_.push_back(peer.frames());
        }
        cv_.notify_all();
        break;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu_);
    // Removal and close happen under the same lock the destructor holds for its shutdowns;
    // otherwise it could shut down a descriptor number already reused for something else.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

}  // namespace vortell::testing
