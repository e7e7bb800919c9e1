// Internal to the transports: SIP over one byte stream (TCP or TLS). Messages are framed by
// Content-Length; CRLF keep-alive pings between messages are skipped. One writer with a queue.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/ascii.h"
#include "telephony/sip/message.h"
#include "telephony/sip/transport.h"

namespace vortell::telephony::sip::detail {

// The length of the first whole message at the start of `buffer` (after leading CRLFs were
// removed), 0 when more bytes are needed, npos when the framing is broken.
std::size_t frame_length(std::string_view buffer);
// Drops leading CR and LF bytes (keep-alive pings).
void skip_pings(std::string& buffer);

// Must be owned by a shared_ptr before start or send, since every pending read or write captures
// shared_from_this and so keeps the object alive until its handler has run. closed_ is the one end
// state: handlers that run after it is set return without touching the queue or the owner.
template <class Stream>
class StreamTransport final : public Transport, public std::enable_shared_from_this<StreamTransport<Stream>> {
public:
    StreamTransport(Stream stream, SipTransport kind, SipEndpoint local, SipEndpoint remote)
        : stream_(std::move(stream)), kind_(kind), local_(local), remote_(remote) {}

    SipTransport kind() const override { return kind_; }
    SipEndpoint local() const override { return local_; }
    bool own_connection() const override { return !closed_; }

    void start(Handlers handlers) override {
        handlers_ = std::move(handlers);
        read();
    }

    void send(std::string text, const SipEndpoint&) override {
        if (closed_) return;
        // The queue includes the message being written, so with 256 entries held the next send
        // closes the connection.
        if (queue_.size() >= kMaxQueued) {
            fail("coada de trimitere e plină");
            return;
        }
        queue_.push_back(std::move(text));
        // A size of 1 means no write was running. Otherwise the running write's handler takes this
        // message in its turn; two overlapping async_write calls could mix their bytes on the
        // stream.
        if (queue_.size() == 1) write();
    }

    void close() override {
        if (closed_) return;
        // Set before the socket closes, so the handlers of the cancelled operations find it and
        // on_closed is not called.
        closed_ = true;
        queue_.clear();
        boost::system::error_code ec;
        stream_.lowest_layer().close(ec);
    }

private:
    void read() {
        stream_.async_read_some(boost::asio::buffer(chunk_),
                                [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    self->on_read(ec, n);
                                });
    }

    void on_read(boost::system::error_code ec, std::size_t n) {
        if (closed_) return;
        if (ec) {
            fail(ec.message());
            return;
        }
        buffer_.append(chunk_.data(), n);
        // One read may bring several messages or part of one. With 700 bytes holding a 500-byte
        // message and the start of another, the first is delivered, 200 bytes stay in buffer_,
        // frame_length gives 0 and the next read appends to them.
        for (;;) {
            // Runs before every frame, because a ping left at the front, CRLF CRLF, would look
            // like the end of a header without Content-Length and count as broken framing.
            skip_pings(buffer_);
            const std::size_t len = frame_length(buffer_);
            if (len == std::string_view::npos) {
                fail("mesaj SIP ilizibil pe conexiune");
                return;
            }
            if (len == 0) break;
            std::string text = buffer_.substr(0, len);
            buffer_.erase(0, len);
            if (handlers_.on_message) handlers_.on_message(std::move(text), remote_);
            // The handler may have called close; the messages still buffered are then dropped and
            // no new read starts.
            if (closed_) return;
        }
        read();
    }

    void write() {
        // The message stays at the front of the queue until the write completes, because the
        // buffer only points at its bytes. A push_back on a deque does not move existing elements.
        boost::asio::async_write(stream_, boost::asio::buffer(queue_.front()),
                                 [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                                     // close has emptied the queue by then, so pop_front must not
                                     // be reached.
                                     if (self->closed_) return;
                                     if (ec) {
                                         self->fail(ec.message());
                                         return;
                                     }
                                     self->queue_.pop_front();
                                     if (!self->queue_.empty()) self->write();
                                 });
    }

    void fail(std::string reason) {
        if (closed_) return;
        // Closing first means the owner already sees own_connection as false inside on_closed, and
        // a second failure returns early, so the reason is reported once.
        close();
        if (handlers_.on_closed) handlers_.on_closed(std::move(reason));
    }

    Stream stream_;
    SipTransport kind_;
    SipEndpoint local_;
    SipEndpoint remote_;
    Handlers handlers_;
    std::array<char, 8192> chunk_{};
    std::string buffer_;
    std::deque<std::string> queue_;
    bool closed_ = false;
};

}  // namespace vortell::telephony::sip::detail
