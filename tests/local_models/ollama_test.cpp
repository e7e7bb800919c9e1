// The local language-model server against a fake Ollama (tests/peers/model_host.py): status,
// pulls as NDJSON progress through the download jobs, the catalogue's Ollama rows, deletion, and
// the imports (GGUF into Ollama, a Whisper file into the models folder).
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "core/i18n.h"
#include "core/regular_file.h"
#include "local_models/local_support.h"
#include "db/settings.h"
#include "local_models/ollama.h"
#include "secrets/accounts.h"
#include "secrets/memory_backend.h"

namespace vortell::local_models {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using S = LocalProgressState;

// Gives each test its own fake server over plain http and its own service pointed at it. Tests
// steer the server through files in its folder and check both the service's answers and what the
// server logged.
class OllamaServer : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = std::make_unique<Peer>(false);
        rig_ = std::make_unique<Rig>();
        // The trailing slash is deliberate input: the service has to derive the server's root from
        // an address typed this way. Assigning it after construction works because the Rig's hook
        // reads the field on each call.
        rig_->endpoint = peer_->base() + "/v1/";
        // Errors are worded on the runtime's threads, in the application's language.
        i18n::set_app_lang(i18n::UiLanguage::en);
    }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }
    // Replaces the list of installed models the server reports. The running server picks up the
    // new file, so a test can change the list between calls.
    void tags(std::string_view json) { write_file(peer_->dir() / "tags.json", json); }
    LocalCatalog catalog() { return rig_->run(rig_->service->catalog()); }
    // The pointer refers into `c`, so the catalogue must be kept in a variable for as long as the
    // result is used.
    static const LocalModel* find(const LocalCatalog& c, std::string_view id) {
        for (const auto& m : c.models) {
            if (m.id == id) return &m;
        }
        return nullptr;
    }
    // The listed record of `id` in a fresh catalogue, or none.
    std::optional<LocalModel> listed(std::string_view id) {
        const auto c = catalog();
        const auto* m = find(c, id);
        // Copied out, since `c` ends with this function and a pointer into it would dangle.
        return m ? std::optional<LocalModel>(*m) : std::nullopt;
    }

    // Members are destroyed in reverse order, so the Rig shuts its service down while the peer is
    // still running.
    std::unique_ptr<Peer> peer_;
    std::unique_ptr<Rig> rig_;
    i18n::ScopedLanguage en_{i18n::UiLanguage::en};
};

TEST(OllamaNames, BasesNamesAndEmbeddingModels) {
    // Surrounding spaces, the final slash and one "/v1" are removed. Only one: "/v1/v1" keeps the
    // first. The match is case-sensitive, so "/V1" stays.
    EXPECT_EQ(ollama::base_of(" http://127.0.0.1:11434/v1/"), "http://127.0.0.1:11434");
    EXPECT_EQ(ollama::base_of("http://127.0.0.1:8080/v1/v1"), "http://127.0.0.1:8080/v1");
    EXPECT_EQ(ollama::base_of("http://127.0.0.1:8080/V1"), "http://127.0.0.1:8080/V1");
    EXPECT_EQ(ollama::base_of("   "), "");
    // A name without a tag means the tag "latest". So "llama3.1" stands for "llama3.1:latest",
    // which differs from "llama3.1:8b". Case counts here.
    EXPECT_TRUE(ollama::same_model("llama3", "llama3:latest"));
    EXPECT_FALSE(ollama::same_model("llama3.1:8b", "llama3.1"));
    EXPECT_FALSE(ollama::same_model("Llama3", "llama3"));
    auto model = [](std::string name, std::string family) { return ollama::OllamaModel{name, 0, {family, std::nullopt}}; };
    // Either the name or the family can mark an embedding model, and case is ignored: "BGE-Large"
    // passes with an empty family, "x" passes on its family alone.
    EXPECT_TRUE(model("BGE-Large", "").is_embedding());
    EXPECT_TRUE(model("x", "nomic-bert").is_embedding());
    EXPECT_TRUE(model("all-minilm", "").is_embedding());
    EXPECT_FALSE(model("qwen3.5:9b", "qwen3").is_embedding());
    // Letters are lowered, dots become hyphens, spaces become underscores, and existing hyphens
    // and underscores stay: "3.2-1B.Q4" turns into "3-2-1b-q4".
    EXPECT_EQ(ollama::gguf_model_name("Llama-3.2-1B.Q4_K_M"), "llama-3-2-1b-q4_k_m");
    EXPECT_EQ(ollama::gguf_model_name("My Model v1.5"), "my_model_v1-5");
    // One underscore per character, not per UTF-8 byte: the space and "Ü" give two, "ï" gives one,
    // although both letters take two bytes.
    EXPECT_EQ(ollama::slug("Base Ünïcode"), "base__n_code");
}

TEST_F(OllamaServer, StatusOfTheServerAtTheEndpoint) {
    tags(R"({"models":[{"name":"gemma3:4b","size":10},{"name":"nomic-embed-text","size":5,"details":{"family":"nomic-bert"}}]})");
    auto st = rig_->run(ollama::status(rig_->endpoint, rig_->service->runtime().client()));
    // The endpoint comes back as it was given, final slash included. The embedding model is left
    // out, since the list holds only models that can chat.
    EXPECT_EQ(st, (LocalLlmStatus{peer_->base() + "/v1/", true, LocalLlmServer::ollama, {"gemma3:4b"}, std::nullopt}));
    EXPECT_EQ(peer_->requests().front(), "GET /api/version");

    // No family is given, so the name alone marks this one as an embedding model. The server still
    // counts as reachable, but the status carries an error because nothing can chat.
    tags(R"({"models":[{"name":"bge-m3"}]})");
    st = rig_->run(ollama::status(rig_->endpoint, rig_->service->runtime().client()));
    EXPECT_TRUE(st.reachable);
    EXPECT_EQ(st.error, "Ollama is running, but has no chat model. Download one from the list below.");
    // Valid JSON of the wrong shape: a number where a list belongs. The server answered, yet it is
    // reported as unreachable.
    tags(R"({"models":5})");
    st = rig_->run(ollama::status(rig_->endpoint, rig_->service->runtime().client()));
    EXPECT_FALSE(st.reachable);
    EXPECT_EQ(st.error, "Ollama sent an invalid model list.");

    st = rig_->run(ollama::status("  ", rig_->service->runtime().client()));
    EXPECT_EQ(st, (LocalLlmStatus{"", false, std::nullopt, {}, std::string("The server address isn't set.")}));
    // Relies on nothing listening on port 9 of this machine, so the connection is refused and no
    // kind of server can be named.
    st = rig_->run(ollama::status("http://127.0.0.1:9/v1", rig_->service->runtime().client()));
    EXPECT_FALSE(st.reachable);
    EXPECT_FALSE(st.server);
    EXPECT_TRUE(st.error->starts_with("Nothing responds at http://127.0.0.1:9/v1."));
}

TEST_F(OllamaServer, PullFollowsTheProgressLinesAndTheCatalogueShowsTheModel) {
    ollama::PullOptions every;
    every.report_every = std::chrono::milliseconds(0);  // every line reported, to check the sums
    // Has to come before the download. With the usual throttling some lines would be skipped and
    // the exact sequence below couldn't be compared.
    rig_->service->test_set_options({}, every);
    ASSERT_TRUE(rig_->service->download("ollama:qwen3.5:4b"));
    auto last = rig_->wait_final("ollama:qwen3.5:4b");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, S::done);
    using P = std::tuple<S, std::uint64_t, std::optional<std::uint64_t>>;
    std::vector<P> seen;
    for (const auto& e : rig_->events_of("ollama:qwen3.5:4b")) seen.emplace_back(e.state, e.downloaded_bytes, e.total_bytes);
    // The command's event (total 0), then the lines: layers summed (300 + 100), the verifying
    // lines, nothing for "success", and the final event.
    const std::vector<P> expected = {
        {S::downloading, 0, 0},           {S::downloading, 0, std::nullopt}, {S::downloading, 0, 300},
        {S::downloading, 100, 300},       {S::downloading, 200, 300},        {S::downloading, 300, 300},
        {S::downloading, 400, 400},       {S::verifying, 400, 400},          {S::verifying, 400, 400},
        {S::done, 0, std::nullopt},
    };
    // The total grows from 300 to 400 because the second layer's size is unknown until its first
    // line arrives; that line adds 100 to both figures. The final event carries 0 bytes and no
    // total, so readers must go by its state and not by its counts.
    EXPECT_EQ(seen, expected);
    // The "ollama:" prefix is dropped and the model's own colon kept. Comparing the whole log also
    // shows that just one body was sent.
    EXPECT_EQ(read_file(peer_->dir() / "bodies.log"), "{\"model\":\"qwen3.5:4b\",\"stream\":true}\n");

    tags(R"({"models":[{"name":"qwen3.5:4b","size":400},{"name":"mistral","size":7,"details":{"family":"llama"}}]})");
    auto c = catalog();
    const auto* qwen = find(c, "ollama:qwen3.5:4b");
    ASSERT_TRUE(qwen);
    EXPECT_EQ(qwen->status, LocalModelStatus::on_disk);
    // The size is the one the server reports in its list.
    EXPECT_EQ(qwen->size_bytes, 400u);
    const auto* extra = find(c, "ollama:mistral");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->kind, models::LocalModelKind::llm);
    EXPECT_EQ(extra->description, "Installed in Ollama.");
    // The server's list lacks this model, so its row comes from the catalogue itself and stays
    // visible as remote.
    EXPECT_EQ(find(c, "ollama:gemma3:4b")->status, LocalModelStatus::remote);

    // Deleting it from Ollama; a model Ollama no longer has is gone already.
    EXPECT_TRUE(rig_->run(rig_->service->remove("ollama:mistral")));
    EXPECT_TRUE(rig_->run(rig_->service->remove("ollama:mistral")));
    // The second removal also went to the server; it succeeds on the server's answer, not by
    // skipping the request.
    EXPECT_EQ(peer_->count("DELETE /api/delete"), 2u);
    // The row disappears entirely, unlike gemma3:4b above, because only the server's list had put
    // it there.
    EXPECT_FALSE(listed("ollama:mistral"));
}

TEST_F(OllamaServer, AnEmbeddingModelBecomesTheKnowledgeBasesChoiceUntilDeleted) {
    auto choice = [&] {
        // The outer dereference unwraps the database call's result. What remains is an optional,
        // empty when no choice is stored.
        return *rig_->db->with([](db::Conn& c) { return db::settings::get_raw<std::string>(c, "knowledge.embedding_model"); });
    };
    ASSERT_TRUE(rig_->service->download("ollama:bge-m3"));
    ASSERT_EQ(rig_->wait_final("ollama:bge-m3")->state, S::done);
    // Read straight after the final event, so the service must store the choice before it reports
    // the download as done.
    EXPECT_EQ(choice(), "ollama:bge-m3");
    // Deleting it under its tagged name clears the choice.
    ASSERT_TRUE(rig_->run(rig_->service->remove("ollama:bge-m3:latest")));
    EXPECT_FALSE(choice());
}

TEST_F(OllamaServer, PullErrors) {
    // Names in this file are ones the fake server refuses to pull. It must exist before the
    // download starts.
    write_file(peer_->dir() / "unknown", "gemma3:4b\n");
    ASSERT_TRUE(rig_->service->download("ollama:gemma3:4b"));
    auto last = rig_->wait_final("ollama:gemma3:4b");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->error, "Ollama couldn't download the model: pull model manifest: file does not exist");
    // The failure outlasts the job: a fresh catalogue still marks the model with an error,
    // although the server is up.
    EXPECT_EQ(listed("ollama:gemma3:4b")->status, LocalModelStatus::error);

    rig_->endpoint = "http://127.0.0.1:9/v1";
    ASSERT_TRUE(rig_->service->download("ollama:gemma3:4b"));
    // The first pull's events, its error included, are still on record. Starting at the newest one
    // skips them, and still finds the second pull's final event if it has already arrived.
    last = rig_->wait_final("ollama:gemma3:4b", rig_->events_of("ollama:gemma3:4b").size() - 1);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->error->starts_with("Ollama isn't running at http://127.0.0.1:9."));
    // Without a server, the catalogue shows the entries as not on this computer.
    EXPECT_EQ(listed("ollama:bge-m3")->status, LocalModelStatus::remote);
    // With no server to ask, the size is the catalogue's own figure.
    EXPECT_EQ(listed("ollama:bge-m3")->size_bytes, 1157672605u);
}

TEST_F(OllamaServer, ImportsAGgufFileIntoOllama) {
    const fs::path gguf = rig_->data.path() / "Llama-3.2-1B.Q4_K_M.gguf";
    // The file opens with the GGUF magic, 4 bytes, followed by 50,000 of pattern, hence the 50,004
    // expected below.
    write_file(gguf, "GGUF" + pattern(50'000));
    auto imported = rig_->run(rig_->service->import_file(gguf.string()));
    ASSERT_TRUE(imported) << imported.error().message;
    // The name is built from the file name without its extension, and the id carries the explicit
    // "latest" tag that the model is listed under.
    EXPECT_EQ(imported->id, "ollama:llama-3-2-1b-q4_k_m:latest");
    EXPECT_EQ(imported->name, "llama-3-2-1b-q4_k_m:latest");
    EXPECT_EQ(imported->kind, models::LocalModelKind::llm);
    EXPECT_EQ(imported->size_bytes, 50'004u);
    // No path is given: the model now lives in Ollama's store, not in the models folder.
    EXPECT_FALSE(imported->path);
    // The digest covers the whole file, magic included. It ties the two steps together: the blob
    // is uploaded under it, and the create request refers to the blob by it.
    const std::string digest = "sha256:" + sha256_hex(read_file(gguf));
    EXPECT_EQ(peer_->count("POST /api/blobs/" + digest), 1u);
    EXPECT_NE(read_file(peer_->dir() / "bodies.log")
                  .find(R"({"files":{"Llama-3.2-1B.Q4_K_M.gguf":")" + digest + R"("},"model":"llama-3-2-1b-q4_k_m","stream":false})"),
              std::string::npos);
    EXPECT_TRUE(listed("ollama:llama-3-2-1b-q4_k_m:latest"));
    // The server holds the blob now: a second import does not upload it again.
    ASSERT_TRUE(rig_->run(rig_->service->import_file(gguf.string())));
    // The prefix has no digest, so this counts uploads of any blob.
    EXPECT_EQ(peer_->count("POST /api/blobs/"), 1u);

    // A link to a file of /proc, which reports no size and reads on: refused before it is read,
    // and nothing is sent.
    const fs::path lying = rig_->data.path() / "lying.gguf";
    // The link's name ends in .gguf, so the refusal is due to what it points to and not to the
    // extension.
    fs::create_symlink("/proc/self/pagemap", lying);
    auto refused = rig_->run(rig_->service->import_file(lying.string()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(refused.error().message, regular_file::kernel_file(lying).message);
    EXPECT_EQ(peer_->count("POST /api/blobs/"), 1u);

    rig_->endpoint = "";
    // The same file was imported twice above and only the endpoint has changed, so the failure is
    // about the server and is reported as a network error.
    auto down = rig_->run(rig_->service->import_file(gguf.string()));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().code, ErrorCode::network);
}

TEST_F(OllamaServer, ImportsAWhisperFileAndRefusesWhatItCannotUse) {
    const fs::path bin = rig_->data.path() / "ggml-base.en.bin";
    // GGML's magic is a 32-bit number stored low byte first, so "ggml" appears in the file as
    // "lmgg". With the pattern this makes the 1,004 bytes checked below.
    write_file(bin, std::string("lmgg") + pattern(1000));
    // The same file is imported twice. The second import gets the suffix "-2" instead of replacing
    // the first, while both show the same display name.
    for (const char* expected : {"import-whisper-ggml-base.en", "import-whisper-ggml-base.en-2"}) {
        auto m = rig_->run(rig_->service->import_file(bin.string()));
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(m->id, expected);
        EXPECT_EQ(m->name, "ggml-base.en (imported)");
        EXPECT_EQ(m->status, LocalModelStatus::on_disk);
        EXPECT_EQ(m->description, "Imported from a file.");
        // Each import has its own folder holding a full copy under a fixed file name, whatever the
        // source was called.
        EXPECT_EQ(read_file(*rig_->service->runtime().model_dir(expected) / "model.bin"), read_file(bin));
    }
    auto imported = listed("import-whisper-ggml-base.en-2");
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->size_bytes, 1004u);

    struct Case {
        std::string name;
        std::string content;
        ErrorCode code;
        std::string message;
    };
    // The extension picks the rule, then the content is checked. "lmg" is 3 bytes, shorter than
    // the magic; "ggml...." is long enough but has the magic's bytes in the wrong order.
    // "voice.onnx.json" is refused as a type of its own, and "Amy.ONNX" shows that case is
    // ignored: it is recognised, but answered with coming_soon.
    const Case cases[] = {
        {"short.bin", "lmg", ErrorCode::invalid_input, "The file is too small for a Whisper model."},
        {"ggml.bin", "ggml....", ErrorCode::invalid_input, "The .bin file isn't a Whisper model in GGML format (whisper.cpp)."},
        {"voice.onnx.json", "{}", ErrorCode::invalid_input,
         "Unsupported file type. We accept Whisper GGML (.bin), Piper voices (.onnx + .onnx.json) and GGUF LLMs (.gguf, "
         "via Ollama)."},
        {"w.safetensors", "x", ErrorCode::invalid_input,
         ".safetensors files can't be imported directly. For document search, download “Multilingual E5 small” from the "
         "catalog."},
        {"Amy.ONNX", "x", ErrorCode::coming_soon, "Importing Piper voices is coming soon."},
    };
    for (const auto& c : cases) {
        write_file(rig_->data.path() / c.name, c.content);
        auto r = rig_->run(rig_->service->import_file((rig_->data.path() / c.name).string()));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // The name has an accepted extension and was never written, so the missing file is what gets
    // reported.
    auto missing = rig_->run(rig_->service->import_file((rig_->data.path() / "absent.bin").string()));
    EXPECT_EQ(missing.error().message, "The chosen file doesn't exist.");
    auto folder = rig_->run(rig_->service->import_file(rig_->data.path().string()));
    EXPECT_EQ(folder.error().message, "Choose a file, not a folder.");
}

// ---- embedders ------------------------------------------------------------------------------------

}  // namespace
}  // namespace vortell::local_models
