// A tool server that is dead but still accepts: connections on 127.0.0.1 are taken and never
// answered (what they send is read and dropped). It counts the connections it took and those
// still open, so a test sees whether the client closed its side. Header-only: the connection
// tests and the tool-server benchmark both use it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vortell::test {

class DeadServer {
public:
    DeadServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~DeadServer() {
        io_.stop();
        thread_.join();
    }
    DeadServer(const DeadServer&) = delete;
    DeadServer& operator=(const DeadServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_.load(); }
    int open() const { return open_.load(); }

private:
    using Socket = boost::asio::ip::tcp::socket;
    using Buffer = std::array<char, 4096>;

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, Socket socket) {
            if (ec) return;
            ++accepted_;
            ++open_;
            drain(std::make_shared<Socket>(std::move(socket)), std::make_shared<Buffer>());
            accept();
        });
    }
    void drain(std::shared_ptr<Socket> socket, std::shared_ptr<Buffer> buffer) {
        socket->async_read_some(boost::asio::buffer(*buffer), [this, socket, buffer](boost::system::error_code ec, std::size_t) {
            if (ec) {
                --open_;
                return;
            }
            drain(socket, buffer);
        });
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
};

}  // namespace vortell::test
