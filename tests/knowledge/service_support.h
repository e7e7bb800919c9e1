// A knowledge service over a fresh database and documents folder, with OpenAI's embeddings
// interface replayed on loopback: each text's vector counts its folded words (three letters or
// more) in 64 hashed dimensions, so a question shares a direction with the passages that share
// its words, deterministically.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "knowledge/service.h"
#include "platform/runtime/runtime.h"
#include "providers/fake_server.h"
#include "secrets/memory_backend.h"
#include "temp_dir.h"
#include "wait.h"

namespace vortell::knowledge::testing {

inline constexpr std::size_t kFakeDims = 64;

// The fake's vector of one text.
std::vector<float> fake_vector(std::string_view text);

struct RecordedEvent {
    std::string name;
    json::Value payload;
};

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Options before `start` (tests change them).
    ServiceOptions options_;
    void start();

    // Runs a coroutine on the runtime and waits for it.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        auto f = boost::asio::co_spawn(rt_->executor(), std::move(work), boost::asio::use_future);
        return f.get();
    }
    // Waits until `done` holds (at most `limit`).
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = vortell::test::kEventually);

    models::Document doc(const std::string& id);
    // Waits until the document's run has ended (indexed, empty or error) and announced it.
    models::Document settled(const std::string& id, std::chrono::milliseconds limit = vortell::test::kEventually);
    std::vector<RecordedEvent> events(std::string_view name) const;
    std::vector<std::string> embedded_inputs() const;  // every text the fake embedded, in order
    std::size_t embedding_requests() const;

    // Serves `html` at `path` on the fake server (GET, text/html); gives the page's address.
    // "/trickle" is always there: its head at once, then a byte every 100 ms for 10 s.
    std::string serve_page(const std::string& path, std::string html);

    // A Markdown file of the test's own, for intake.
    std::filesystem::path write_file(const std::string& name, const std::string& text);

    // Embedding requests wait while the gate is closed.
    void close_gate();
    void open_gate();

    std::unique_ptr<test::TempDir> dir_;
    std::unique_ptr<runtime::Runtime> rt_;
    db::DbPtr db_;
    std::shared_ptr<secrets::MemoryBackend> keyring_;
    // The vault the service reads (it keeps what it read: change keys through it).
    std::unique_ptr<secrets::Secrets> vault_;
    std::unique_ptr<vortell::testing::FakeServer> openai_;
    std::shared_ptr<KnowledgeService> kb_;
    std::atomic<std::int64_t> now_{0};  // 0: the system clock
    std::map<std::string, std::string> pages_;  // GUARDED_BY(mu_): served by path

private:
    mutable std::mutex mu_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> inputs_;
    std::condition_variable gate_cv_;
    bool gate_closed_ = false;
    std::size_t requests_ = 0;
};

}  // namespace vortell::knowledge::testing
