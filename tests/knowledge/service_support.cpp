/*
 * Runs the knowledge service against a temporary database and a fake HTTP server that plays both
 * the web pages and the embeddings provider. SetUp prepares everything and fills options_, and
 * start() then creates the service from them. The server's handler and the event callback record
 * what they see under mu_, which the accessors also take, so tests can read while work is running.
 * Closing the gate holds embedding requests inside the server, which lets a test look at a run
 * halfway.
 */
#include "knowledge/service_support.h"

#include <fstream>
#include <thread>

#include "core/i18n.h"
#include "core/util.h"
#include "db/documents.h"
#include "secrets/accounts.h"
#include "wait.h"

namespace vortell::knowledge::testing {

using vortell::testing::RecordedRequest;
using vortell::testing::Reply;

// Counts words into hash buckets, so texts that share words get similar vectors without a model.
// Words under three bytes are ignored, and a text with no longer word gives an all-zero vector.
std::vector<float> fake_vector(std::string_view text) {
    std::vector<float> v(kFakeDims, 0.0f);
    const std::string folded = util::ro_fold(text);
    std::string word;
    auto flush = [&] {
        if (word.size() >= 3) {
            // This is 32-bit FNV-1a. Unsigned overflow wraps by definition, so a word lands in the
            // same bucket on every run, which std::hash does not promise.
            std::uint32_t h = 2166136261u;
            for (unsigned char c : word) h = (h ^ c) * 16777619u;
            v[h % kFakeDims] += 1.0f;
        }
        word.clear();
    };
    for (char c : folded) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word += c;
        } else {
            flush();
        }
    }
    // The last word has no separator after it, so it would be missed without this call.
    flush();
    return v;
}

void ServiceFixture::SetUp() {
    i18n::set_app_lang(i18n::UiLanguage::en);
    dir_ = std::make_unique<test::TempDir>("knowledge-service");
    auto opened = db::Db::open(dir_->path() / "vortell.sqlite");
    // A failed ASSERT leaves SetUp at once and GoogleTest still calls TearDown, which therefore
    // has to cope with members that were never created.
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    runtime::RuntimeOptions ro;
    ro.worker_threads = 2;
    ro.blocking_threads = 2;
    rt_ = std::make_unique<runtime::Runtime>(ro);
    rt_->start();

    openai_ = std::make_unique<vortell::testing::FakeServer>([this](const RecordedRequest& r) {
        if (r.method == "GET" && r.target == "/trickle") {
            // A page that sends its head at once, then one byte of body every 100 ms for 10 s.
            Reply reply;
            reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            reply.pieces.assign(100, "a");
            reply.gap = std::chrono::milliseconds(100);
            return reply;
        }
        if (r.method == "GET") {
            std::lock_guard lk(mu_);
            auto page = pages_.find(r.target);
            if (page == pages_.end()) return Reply::json(404, "{}");
            Reply reply;
            reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            reply.pieces = {page->second};
            return reply;
        }
        auto body = json::parse(r.body);
        // The order of the conditions matters: the body may be dereferenced only after `!body` has
        // been ruled out.
        if (r.method != "POST" || !r.target.ends_with("/embeddings") || !body || !(*body)["input"].is_array())
            return Reply::json(404, R"({"error": {"message": "not here"}})");
        if (r.headers.count("authorization") == 0 || r.headers.at("authorization") != "Bearer sk-test")
            return Reply::json(401, R"({"error": {"message": "bad key"}})");
        {
            std::unique_lock lk(mu_);
            // The request is counted before it waits, so a test can watch embedding_requests() to
            // learn that one has reached the closed gate. Its inputs are recorded only after the
            // gate opens. Waiting releases mu_, so events and accessors keep working meanwhile.
            ++requests_;
            gate_cv_.wait(lk, [this] { return !gate_closed_; });
        }
        json::Value data = json::Value::array();
        std::size_t i = 0;
        for (const auto& input : (*body)["input"]) {
            const auto text = input.get<std::string>();
            {
                std::lock_guard lk(mu_);
                inputs_.push_back(text);
            }
            data.push_back({{"object", "embedding"}, {"index", i++}, {"embedding", fake_vector(text)}});
        }
        json::Value answer = {{"object", "list"}, {"data", data}, {"model", "text-embedding-3-small"}};
        return Reply::json(200, answer.dump());
    });
    keyring_ = std::make_shared<secrets::MemoryBackend>();
    vault_ = std::make_unique<secrets::Secrets>(keyring_);
    ASSERT_TRUE(vault_->set(secrets::provider_account("openai"), "sk-test"));
    const secrets::Secrets vault = *vault_;

    options_.db = db_;
    options_.documents = dir_->path() / "data" / "documents";
    options_.executor = rt_->executor();
    options_.blocking = &rt_->blocking_pool();
    options_.emit = [this](std::string_view name, json::Ordered payload) {
        // The ordered payload is turned into a plain json::Value by writing and parsing it again;
        // a payload that fails to parse is recorded as a default value.
        auto parsed = json::parse(payload.dump());
        std::lock_guard lk(mu_);
        events_.push_back({std::string(name), parsed ? *parsed : json::Value()});
    };
    auto client = platform::http::Client::create(rt_->executor());
    // Captures copies and not the fixture, so calling it needs no lock. The base URL override
    // sends the provider's requests to the fake server.
    options_.provider_env = [vault, client, base = openai_->base_url()]() -> std::optional<providers::ProviderEnv> {
        providers::ProviderEnv env{.secrets = vault, .client = client};
        env.base_urls["openai"] = base + "/v1";
        return env;
    };
    options_.ollama_probe = std::chrono::milliseconds(500);
    // Tiny batches: every document of these tests is written, deleted and loaded in many short
    // holds of the database, as a large one is in use.
    options_.batches = {.delete_rows = 3, .write_bytes = 1024};
    options_.load_page_rows = 2;
    // Zero in now_ means the real clock; any other value is returned as the current time.
    options_.now_ms = [this] {
        const auto n = now_.load();
        return n != 0 ? n : util::now_ms();
    };
}

// Separate from SetUp so that a test can change options_ first.
void ServiceFixture::start() { kb_ = KnowledgeService::create(options_); }

// Pages are found by their exact request target, and serving the same path again replaces the
// page, even while the server runs.
std::string ServiceFixture::serve_page(const std::string& path, std::string html) {
    std::lock_guard lk(mu_);
    pages_[path] = std::move(html);
    return openai_->base_url() + path;
}

// The order matters. The gate opens first so that no handler stays blocked while the server shuts
// down, and the service goes before the runtime it runs on. options_ also holds the database, so
// it is cleared before the directory with the database file is removed.
void ServiceFixture::TearDown() {
    open_gate();
    kb_.reset();
    options_ = ServiceOptions{};
    if (rt_) {
        rt_->stop();
        rt_->join();
    }
    rt_.reset();
    openai_.reset();
    db_.reset();
    dir_.reset();
    i18n::set_app_lang(i18n::UiLanguage::ro);
}

bool ServiceFixture::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return vortell::test::eventually(done, limit);
}

// A missing row fails the test but still returns a default document. settled() calls this on each
// poll, so the row must exist before settled() is used.
models::Document ServiceFixture::doc(const std::string& id) {
    auto d = db_->with([&](db::Conn& c) { return db::documents::get(c, id); });
    EXPECT_TRUE(d) << id;
    return d ? *d : models::Document{};
}

models::Document ServiceFixture::settled(const std::string& id, std::chrono::milliseconds limit) {
    models::Document d;
    // The row is written first, then its event goes out: both must show the run's end.
    const bool done = eventually([&] {
        d = doc(id);
        if (d.status != models::DocStatus::indexed && d.status != models::DocStatus::empty &&
            d.status != models::DocStatus::error)
            return false;
        std::lock_guard lk(mu_);
        // Searches from the newest event, and only the document's latest progress event decides.
        // If the row already says indexed but that event still carries an earlier status, polling
        // goes on.
        for (auto e = events_.rbegin(); e != events_.rend(); ++e) {
            if (e->name == "knowledge:progress" && e->payload["doc_id"] == id)
                return e->payload["status"] == json::to_value(d.status);
        }
        return false;
    }, limit);
    EXPECT_TRUE(done) << "document " << id << " still " << json::to_value(d.status);
    return d;
}

// Returns copies made under the lock, since a new event may reallocate the vector at any moment.
std::vector<RecordedEvent> ServiceFixture::events(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

std::vector<std::string> ServiceFixture::embedded_inputs() const {
    std::lock_guard lk(mu_);
    return inputs_;
}

std::size_t ServiceFixture::embedding_requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::filesystem::path ServiceFixture::write_file(const std::string& name, const std::string& text) {
    const auto path = dir_->path() / "in" / name;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the bytes exactly as given, and the temporary stream closes at the end of
    // the statement, so the file is complete on return.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Holds only requests that arrive at the gate from now on; those already past it finish normally.
void ServiceFixture::close_gate() {
    std::lock_guard lk(mu_);
    gate_closed_ = true;
}

void ServiceFixture::open_gate() {
    {
        std::lock_guard lk(mu_);
        gate_closed_ = false;
    }
    // Wakes every waiting request, after mu_ is released so that the woken handlers can take it.
    gate_cv_.notify_all();
}

}  // namespace vortell::knowledge::testing
