// The knowledge base through its commands and inside a call: documents added and indexed with
// OpenAI's embeddings replayed on loopback, access given with agent_set_knowledge, and a chat
// test in which the model calls "cauta_in_documente" and gets the right passage back, while an
// agent without documents is never offered the search.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/engine_host.h"
#include "commands/commands_support.h"
#include "commands/engine.h"
#include "commands/knowledge.h"
#include "core/util.h"
#include "db/calls.h"
#include "providers/fake_server.h"
#include "providers/registry.h"
#include "secrets/accounts.h"
#include "wait.h"

namespace vortell::commands::test {
namespace {

using vortell::test::eventually;

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// Each folded word of three letters or more counts in one of 64 hashed dimensions.
json::Value vector_of(std::string_view text) {
    // The vector depends on the text alone, so passages and queries that share words point in
    // similar directions and a search can rank them without a real model. Two words may share a
    // dimension, and a text with no long enough word gives all zeros.
    std::vector<float> v(64, 0.0f);
    std::string word;
    auto flush = [&] {
        // The word is cleared even when it is too short to count; otherwise the "de" of "de luni"
        // would be glued to the front of the next word and change its hash.
        if (word.size() >= 3) {
            std::uint32_t h = 2166136261u;
            // This is 32-bit FNV-1a, spelled out so that the same word lands in the same dimension
            // on every platform, which std::hash does not promise. The unsigned product wraps by
            // design.
            for (unsigned char c : word) h = (h ^ c) * 16777619u;
            v[h % 64] += 1.0f;
        }
        word.clear();
    };
    // Folding comes first because the test below accepts just a-z and 0-9: a letter that kept its
    // diacritic would be split into non-matching bytes and break its word in two.
    for (char c : util::ro_fold(text)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word += c;
        } else {
            flush();
        }
    }
    // The last word has no separator after it, so it is counted here.
    flush();
    return v;
}

// Builds the body of a streamed chat completion: one chunk with the whole delta, one empty chunk
// that carries the finish reason, then the [DONE] marker. Each event ends with a blank line, as
// server-sent events require.
std::string sse(const json::Value& delta, const char* finish) {
    json::Value chunk = {{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}};
    json::Value done = {{"choices", {{{"index", 0}, {"delta", json::Value::object()}, {"finish_reason", finish}}}}};
    return "data: " + chunk.dump() + "\n\ndata: " + done.dump() + "\n\ndata: [DONE]\n\n";
}

class KnowledgeCommands : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // The server must be up before the lines below, which read its loopback address for both
        // OpenAI and the local model endpoint.
        services_ = std::make_unique<FakeServer>([this](const RecordedRequest& r) { return answer(r); });
        state_->providers->test_set_base_url("openai", services_->base_url() + "/v1");
        ASSERT_TRUE(state_->secrets.set(secrets::provider_account("openai"), "sk-test"));
        ok("settings_update", {{"patch", {{"local_llm_endpoint", services_->base_url() + "/v1"}}}});
        // The engine is made before the knowledge task runs, since that task is expected to give
        // the engine its search. The get() after it blocks until the task ends and rethrows what
        // it throws, so a test never starts half set up.
        app::make_engine(state_, *rt_, nullptr);
        // The knowledge task of start-up, as the application runs it.
        boost::asio::co_spawn(rt_->executor(), knowledge_startup(*state_), boost::asio::use_future).get();
    }
    void TearDown() override {
        CoreFixture::TearDown();
        // The fixture goes down first, while the server can still answer its last requests. The
        // server is then dropped by hand: its handler uses mu_ and the vectors, which are declared
        // after services_ and would otherwise be destroyed before it.
        services_.reset();
    }

    // OpenAI's embeddings and a local model that searches the documents when it may.
    Reply answer(const RecordedRequest& r) {
        auto body = json::parse(r.body);
        // Requests without a JSON body, such as a plain GET, are answered as an unknown address.
        if (!body) return Reply::json(404, "{}");
        if (r.target.ends_with("/embeddings")) {
            json::Value data = json::Value::array();
            std::size_t i = 0;
            // One entry per input, in input order, with its index, so that the caller can match
            // each vector to its passage.
            for (const auto& input : (*body)["input"]) data.push_back({{"index", i++}, {"embedding", vector_of(input.get<std::string>())}});
            return Reply::json(200, json::Value{{"data", data}}.dump());
        }
        if (!r.target.ends_with("/chat/completions")) return Reply::json(404, "{}");
        // Held for the rest of the handler, because the test body reads the same vectors while
        // requests may still arrive. Embedding requests have returned by now and are not recorded.
        std::lock_guard lk(mu_);
        chats_.push_back(*body);
        const auto& messages = (*body)["messages"];
        const auto& last = messages.back();
        // A request for the call's summary is told apart by the word "rezumat" and the absence of
        // tools. It is checked before the conversation branches, which would answer it with plain
        // prose instead of the JSON it asks for.
        if (r.body.find("rezumat") != std::string::npos && !body->contains("tools")) {
            return Reply::sse({sse({{"content", R"({"rezumat": "Întrebare de preț.", "verdict": "reusit", "date": []})"}}, "stop")});
        }
        // A last message from the tool means the search has run: its text is kept for the test and
        // the model gives its final answer. That answer is fixed, so it proves nothing about the
        // passage; tool_answers_ does.
        if (last["role"] == "tool") {
            tool_answers_.push_back(last["content"].get<std::string>());
            return Reply::sse({sse({{"content", "Consultația costă 250 de lei."}}, "stop")});
        }
        bool can_search = false;
        // A request may carry no tools at all, hence the empty array as default.
        for (const auto& t : body->value("tools", json::Value::array())) {
            can_search = can_search || t["function"]["name"] == "cauta_in_documente";
        }
        // The test for Bogdan waits for exactly this sentence, so it also shows that no search was
        // offered to him.
        if (!can_search) return Reply::sse({sse({{"content", "Nu am această informație."}}, "stop")});
        // In the chat completions format the arguments are a string holding JSON, not an object,
        // hence the inner dump().
        json::Value call = {{"index", 0}, {"id", "call_1"}, {"type", "function"},
                            {"function", {{"name", "cauta_in_documente"},
                                          {"arguments", json::Value{{"intrebare", "Cât costă consultația de cardiologie?"}}.dump()}}}};
        json::Value delta = {{"tool_calls", json::Value::array({call})}};
        return Reply::sse({sse(delta, "tool_calls")});
    }

    std::string agent_on_local_model(const std::string& name) {
        // Starts from the blank agent so that every field not set here keeps the application's own
        // default. The local provider is served by the endpoint that SetUp saved.
        auto input = ok("agent_blank", {{"name", name}});
        input["llm"] = {{"kind", "local"}, {"provider", "local_openai"}, {"model", "mic"}};
        input["webhooks"]["post_call_url"] = nullptr;
        input["prompt"] = "Ești recepționera cabinetului.";
        input["first_message"] = "Bună ziua!";
        input["advanced"]["opening"] = "fixed";
        return ok("agent_create", {{"input", input}})["id"].get<std::string>();
    }


    json::Value document(const std::string& id) {
        for (const auto& d : ok("doc_list")) {
            if (d["id"] == id) return d;
        }
        // An unlisted document gives null, whose "status" equals no string, so a caller that polls
        // simply goes on waiting.
        return nullptr;
    }

    // Runs one chat turn and waits for the agent's answer; returns the call id.
    std::string chat(const std::string& agent_id, const std::string& line, const std::string& expected) {
        const auto started = ok("test_chat_start", {{"request", {{"agent_id", agent_id}}}});
        const std::string call_id = started["call_id"].get<std::string>();
        EXPECT_TRUE(ok("test_chat_send", {{"session_id", started["session_id"]}, {"text", line}}).is_null());
        // The sink keeps the events of earlier calls too, so a turn counts only if call id, role
        // and the exact text all match.
        EXPECT_TRUE(eventually([&] {
            for (const auto& t : sink_->named("call:turn")) {
                if (t.payload["call_id"] == call_id && t.payload["turn"]["role"] == "agent" &&
                    t.payload["turn"]["text"] == expected)
                    return true;
            }
            return false;
        })) << expected;
        EXPECT_TRUE(ok("call_hangup", {{"call_id", call_id}}).is_null());
        // Hanging up is waited for, so that the next chat starts with no call still active.
        EXPECT_TRUE(eventually([&] { return ok("active_calls").empty(); }));
        return call_id;
    }

    std::unique_ptr<FakeServer> services_;
    // Guards chats_ and tool_answers_, which the server's handler writes and the tests read. It
    // must not be held while a chat runs: the handler would block and the answer would never come.
    std::mutex mu_;
    // The body of each chat completion request in order of arrival, summaries included.
    std::vector<json::Value> chats_;
    std::vector<std::string> tool_answers_;
};

TEST_F(KnowledgeCommands, ACallSearchesTheAgentsDocumentsAndOnlyThose) {
    EXPECT_NE(state_->engine->knowledge(), nullptr);  // the start-up task installed the search
    const auto folder = ok("folder_create", {{"name", "Prețuri"}, {"parent_id", nullptr}});
    const std::string folder_id = folder["id"].get<std::string>();
    // Two headings give two passages, of which just the first speaks of cardiology. With the
    // single passage of the next document the base holds three, the number the searches below
    // count on.
    const auto tariffs = ok("doc_create", {{"name", "Tarife"}, {"folder_id", folder_id},
                                           {"content", "# Consultații\n\nConsultația de cardiologie costă 250 de lei.\n\n"
                                                       "# Program\n\nCabinetul este deschis de luni până vineri.\n"}});
    const std::string tariffs_id = tariffs["id"].get<std::string>();
    const auto other = ok("doc_create", {{"name", "Intern"}, {"folder_id", nullptr},
                                         {"content", "Salariul de cardiologie al medicilor este confidențial."}});
    const std::string other_id = other["id"].get<std::string>();
    // Creating a document returns before it is indexed, so both must be ready before anything is
    // searched; otherwise the counts below would depend on timing.
    ASSERT_TRUE(eventually([&] {
        return document(tariffs_id)["status"] == "indexed" && document(other_id)["status"] == "indexed";
    }));
    ASSERT_TRUE(ok("knowledge_update", {{"node", {{"kind", "doc"}, {"id", tariffs_id}}},
                                        {"patch", {{"description", "Prețurile consultațiilor"}}}}).is_null());

    const std::string ana = agent_on_local_model("Ana");
    const std::string bogdan = agent_on_local_model("Bogdan");
    // The rule names the folder, yet the reply lists the documents it resolves to. "Intern" lies
    // outside the folder and so stays out of Ana's reach.
    const auto given = ok("agent_set_knowledge", {{"agent_id", ana}, {"rules", {{{"kind", "folder"}, {"node_id", folder_id}, {"allow", true}}}}});
    EXPECT_EQ(given["knowledge_doc_ids"], json::Value::array({tariffs_id}));
    EXPECT_FALSE(sink_->named("data:changed").empty());

    // The knowledge screen's search, as Ana and as Bogdan (who has no documents).
    const auto hits = ok("knowledge_search", {{"query", "cardiologie"}, {"agent_id", ana}, {"limit", nullptr}});
    ASSERT_EQ(hits.size(), 2u);  // both passages of the one document she may use
    EXPECT_EQ(hits[0]["doc_id"], tariffs_id);
    EXPECT_EQ(hits[0]["path"], "Prețuri / Tarife");
    // An agent without documents gets an empty list, not an error and not the whole base. Leaving
    // out agent_id, as on the next line, is what searches everything.
    EXPECT_EQ(ok("knowledge_search", {{"query", "cardiologie"}, {"agent_id", bogdan}}), json::Value::array());
    EXPECT_EQ(ok("knowledge_search", {{"query", "cardiologie"}}).size(), 3u);  // every document

    // Ana's call: the model asks the documents and receives the right passage.
    const std::string call_id = chat(ana, "Cât costă o consultație de cardiologie?", "Consultația costă 250 de lei.");
    {
        // The inner block releases the lock before Bogdan's chat, whose requests need it.
        std::lock_guard lk(mu_);
        ASSERT_EQ(tool_answers_.size(), 1u);
        EXPECT_NE(tool_answers_[0].find("Consultația de cardiologie costă 250 de lei."), std::string::npos) << tool_answers_[0];
        EXPECT_NE(tool_answers_[0].find("Prețuri / Tarife"), std::string::npos);
        // "Intern" also contains "cardiologie", so it would match the query if access were not
        // applied; its absence here is meaningful.
        EXPECT_EQ(tool_answers_[0].find("confidențial"), std::string::npos);  // not Ana's document
        // Her prompt lists the described document she may search.
        const std::string system = chats_.front()["messages"][0]["content"].get<std::string>();
        EXPECT_NE(system.find("- Prețuri / Tarife: Prețurile consultațiilor"), std::string::npos) << system;
    }
    // The search must also be stored with the call, so the turns are read back from the database
    // rather than from the events.
    const auto turns = state_->db->with([&](db::Conn& c) { return db::calls::turns(c, call_id); });
    ASSERT_TRUE(turns);
    bool searched = false;
    for (const auto& t : *turns) {
        if (t.meta.tool_name == "cauta_in_documente") {
            searched = true;
            // tool_ok is optional: comparing with true fails both for a failed search and for one
            // with no recorded outcome.
            EXPECT_EQ(t.meta.tool_ok, true);
            EXPECT_NE(t.meta.tool_result.value_or("").find("250 de lei"), std::string::npos);
        }
    }
    EXPECT_TRUE(searched);

    // Bogdan's call: no documents, no search offered; the model cannot reach Ana's documents.
    const std::size_t before = [&] {
        // The count is taken under the lock, which is released when the lambda returns, before the
        // chat below needs it. Requests from this index on are the ones checked for Bogdan.
        std::lock_guard lk(mu_);
        return chats_.size();
    }();
    chat(bogdan, "Cât costă o consultație?", "Nu am această informație.");
    std::lock_guard lk(mu_);
    for (std::size_t i = before; i < chats_.size(); ++i) {
        for (const auto& t : chats_[i].value("tools", json::Value::array())) EXPECT_NE(t["function"]["name"], "cauta_in_documente");
    }
    // Still the one answer from Ana's call: Bogdan's call led to no search.
    EXPECT_EQ(tool_answers_.size(), 1u);
}

// What one machine can carry, through doc_add_files as the screen calls it: a document past a
// limit ends in error with the message saying which limit and how much; one within it is indexed.
// (The limits are lowered for the test; the application's are 10 MB of text, 20,000 passages per
// document and 1 GB of search index.)
TEST_F(KnowledgeCommands, DocumentsPastALimitAreRefusedWithTheirMessage) {
    const auto dir = root_ / "in";
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) {
        // Binary mode keeps each "\n" a single byte, so sizes are exact on Windows too. The
        // temporary stream closes at the end of the statement, and the file is complete before its
        // path is used.
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    // Paragraphs of about 500 characters: each becomes one passage.
    auto paragraphs = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += "Paragraful " + std::to_string(i) + ".";
            // For a one-digit number this gives 13 + 8 × 61 = 501 characters.
            for (int k = 0; k < 8; ++k) out += " Cabinetul face programări pentru consultații de cardiologie.";
            out += "\n\n";
        }
        return out;
    };
    auto added = [&](const std::string& path) {
        const auto docs = ok("doc_add_files", {{"paths", {path}}, {"folder_id", nullptr}});
        const std::string id = docs[0]["id"].get<std::string>();
        // Either outcome ends the wait, so the caller can check which one came without sitting
        // through a timeout.
        EXPECT_TRUE(eventually([&] {
            const auto status = document(id)["status"];
            return status == "indexed" || status == "error";
        })) << path;
        return document(id);
    };
    auto limits = [&](std::size_t text_bytes, std::size_t passages, std::uint64_t index_bytes) {
        // All three limits are replaced together, so each section passes generous values for the
        // two it is not about.
        state_->knowledge->test_set_limits({.text_bytes = text_bytes, .passages = passages, .index_bytes = index_bytes});
    };

    // Text: prose, and a small table whose labels every cell repeats.
    limits(1 << 20, 20'000, std::uint64_t{1} << 30);
    std::string prose;
    while (prose.size() < 1'572'864) prose += paragraphs(1);
    // Cut to 1,572,864 bytes, which is 1.5 × 1,048,576 and gives the "1.5 MB" of the message.
    const auto lung = added(write("lung.txt", prose.substr(0, 1'572'864)));
    EXPECT_EQ(lung["status"], "error");
    EXPECT_EQ(lung["error"], "The document's text is 1.5 MB; the limit for one document is 1.0 MB.");
    // The file is small: a 603-byte header and 2000 rows of 6 bytes make 12,603 bytes. As text,
    // each row repeats 600 bytes of labels, so 1,200,000 bytes come from labels alone, past the
    // limit of 1,048,576. The limit is thus on the extracted text, not on the file's size.
    std::string table = std::string(200, 'A') + "," + std::string(200, 'B') + "," + std::string(200, 'C') + "\n";
    for (int i = 0; i < 2000; ++i) table += "a,b,c\n";
    const auto tabel = added(write("tabel.csv", table));
    EXPECT_LT(table.size(), 20'000u);
    EXPECT_EQ(tabel["error"], "The document's text is 1.2 MB; the limit for one document is 1.0 MB.");

    // Passages per document: 40 are taken, 41 are not.
    limits(1 << 20, 40, std::uint64_t{1} << 30);
    const auto forty = added(write("patruzeci.txt", paragraphs(40)));
    EXPECT_EQ(forty["status"], "indexed");
    EXPECT_EQ(forty["chunk_count"], 40);
    const auto more = added(write("patruzeci-si-unu.txt", paragraphs(41)));
    EXPECT_EQ(more["status"], "error");
    EXPECT_EQ(more["error"], "The document would make 41 passages; the limit for one document is 40.");
    // A refused document leaves no passages behind, not even the first 40.
    EXPECT_EQ(more["chunk_count"], 0);

    // The search index's memory, with the 40 passages above already in it.
    limits(1 << 20, 20'000, 512 * 1024);
    const auto big = added(write("mare.txt", paragraphs(400)));
    EXPECT_EQ(big["status"], "error");
    const std::string message = big["error"].get<std::string>();
    // Only the start and end of the message are fixed; the exact need depends on how the index
    // counts its memory.
    EXPECT_TRUE(message.starts_with("With this document the search index would need 0.")) << message;
    EXPECT_TRUE(message.ends_with(" MB of memory; the limit is 0.5 MB.")) << message;
    // A small document still fits after the large one was refused, so the refused one's need is
    // not charged to the index.
    const auto mic = added(write("mic.txt", "Programul de vară: cabinetul este deschis și sâmbăta dimineața.\n\n" + paragraphs(2)));
    EXPECT_EQ(mic["status"], "indexed");

    // The refused documents stay out of the search; the accepted ones are found.
    std::set<std::string> found;
    for (const auto& h : ok("knowledge_search", {{"query", "programul de vară sâmbăta"}, {"limit", 20}})) {
        found.insert(h["doc_name"].get<std::string>());
    }
    EXPECT_TRUE(found.contains("mic.txt"));
    // Whether the 40-passage document is among the first 20 hits does not matter, and erasing an
    // absent name is harmless. Whatever remains afterwards is a refused document.
    found.erase("patruzeci.txt");
    found.erase("mic.txt");
    // The streamed part is evaluated just when the check fails, that is when the set is not empty,
    // so begin() is never dereferenced on an empty set.
    EXPECT_TRUE(found.empty()) << *found.begin();
}

// The commands the knowledge screen is built on, end to end over one small tree.
TEST_F(KnowledgeCommands, TheScreensCommandsWorkTogether) {
    const auto tree = ok("knowledge_tree");
    // The text can be compared whole because the JSON object writes its keys in alphabetical
    // order.
    EXPECT_EQ(tree.dump(), R"({"documents":[],"folders":[],"pinned_max_chars":6000,"trash_count":0})");
    const std::string folder = ok("folder_create", {{"name", "Acte"}})["id"].get<std::string>();
    const std::string id = ok("doc_create", {{"name", "Notă"}, {"folder_id", folder}})["id"].get<std::string>();
    EXPECT_EQ(ok("doc_save", {{"id", id}, {"content", "Text nou."}, {"manual", true}})["size_bytes"], 9);
    const auto versions = ok("doc_versions", {{"id", id}});
    EXPECT_EQ(versions, json::Value::array());  // the empty text before it is never kept
    const auto content = ok("doc_content", {{"id", id}});
    EXPECT_EQ(content["text"], "Text nou.");
    EXPECT_EQ(content["editable"], true);
    // The statistics are read after indexing has finished, since it runs in the background after
    // the save.
    ASSERT_TRUE(eventually([&] { return document(id)["status"] == "indexed"; }));
    const auto stats = ok("knowledge_stats");
    EXPECT_EQ(stats["embedding_model"], "text-embedding-3-small · OpenAI");
    EXPECT_EQ(stats["documents"], 1);
    // The query is in capitals and the text is "Text nou.", so this also checks that case is
    // ignored.
    EXPECT_EQ(ok("knowledge_find", {{"query", "TEXT"}}).size(), 1u);

    // Trash, list, restore, purge.
    ASSERT_TRUE(ok("knowledge_trash", {{"nodes", {{{"kind", "folder"}, {"id", folder}}}}, {"mode", "all"}}).is_null());
    const auto trash = ok("trash_list");
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0]["documents"], 1);
    EXPECT_EQ(ok("doc_list"), json::Value::array());
    EXPECT_EQ(err("doc_reindex", {{"id", id}}).message, "The document is in the Trash. Restore it first.");
    ASSERT_TRUE(ok("trash_restore", {{"nodes", {{{"kind", "folder"}, {"id", folder}}}}}).is_null());
    EXPECT_EQ(ok("doc_list").size(), 1u);
    ASSERT_TRUE(ok("knowledge_trash", {{"nodes", {{{"kind", "doc"}, {"id", id}}}}, {"mode", "move_to_parent"}}).is_null());
    // Null nodes empty the whole Trash, after which the document's id is unknown rather than
    // trashed.
    ASSERT_TRUE(ok("trash_purge", {{"nodes", nullptr}}).is_null());
    EXPECT_EQ(ok("trash_list"), json::Value::array());
    EXPECT_EQ(err("doc_content", {{"id", id}}).code, ErrorCode::not_found);
    // An unknown mode is rejected as a malformed call, a different kind of reply from the command
    // errors checked above.
    EXPECT_EQ(call("knowledge_trash", {{"nodes", json::Value::array()}, {"mode", "some"}}).kind, bridge::CommandReply::Kind::rejected);
}


// Documents that failed for want of an embedding model, read in the language of now, and each
// way a model comes through the commands: another local server address (from Settings, from the
// local models screen) and an OpenAI key. The model watch is off: what indexes them is the
// command itself.
class WaitingForAModel : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        bare_ = std::make_unique<FakeServer>([](const RecordedRequest& r) { return ollama(r, false); });
        equipped_ = std::make_unique<FakeServer>([](const RecordedRequest& r) { return ollama(r, true); });
        // OpenAI's address leads to a working server from the start, but no key is saved, so it
        // offers no model until a test sets one.
        state_->providers->test_set_base_url("openai", equipped_->base_url() + "/v1");
        ok("settings_update", {{"patch", {{"language", "en"}, {"local_llm_endpoint", bare_->base_url() + "/v1"}}}});
        boost::asio::co_spawn(rt_->executor(), knowledge_startup(*state_), boost::asio::use_future).get();
        state_->knowledge->test_set_model_watch(0ms);
    }
    void TearDown() override {
        // The core stops before the servers it may still be calling.
        CoreFixture::TearDown();
        bare_.reset();
        equipped_.reset();
    }

    // An Ollama server with or without an embedding model, and OpenAI's embeddings interface.
    static Reply ollama(const RecordedRequest& r, bool has_model) {
        if (r.target == "/api/version") return Reply::json(200, R"({"version": "0.5.7"})");
        if (r.target == "/api/tags") {
            json::Value models = {{{"name", "llama3.2:latest"}, {"details", {{"family", "llama"}}}}};
            // This entry is how the two servers differ in what they list; the chat model above is
            // listed by both.
            if (has_model) models.push_back({{"name", "nomic-embed-text:latest"}, {"details", {{"family", "nomic-bert"}}}});
            return Reply::json(200, json::Value{{"models", models}}.dump());
        }
        const json::Value body = json::parse(r.body).value_or(json::Value::object());
        const json::Value inputs = body.value("input", json::Value::array());
        if (has_model && r.target == "/api/embed") {
            json::Value vectors = json::Value::array();
            for (const auto& t : inputs) vectors.push_back(vector_of(t.get<std::string>()));
            return Reply::json(200, json::Value{{"embeddings", vectors}}.dump());
        }
        // This does not look at has_model: the bare server differs by its model list and by
        // refusing /api/embed.
        if (r.target.ends_with("/embeddings")) {
            json::Value data = json::Value::array();
            std::size_t i = 0;
            for (const auto& t : inputs) data.push_back({{"index", i++}, {"embedding", vector_of(t.get<std::string>())}});
            return Reply::json(200, json::Value{{"data", data}}.dump());
        }
        return Reply::json(404, "{}");
    }

    json::Value document(const std::string& id) {
        for (const auto& d : ok("doc_list")) {
            if (d["id"] == id) return d;
        }
        return nullptr;
    }
    // A Markdown document that fails: no model anywhere.
    std::string waiting(const std::string& name) {
        const std::string id = ok("doc_create", {{"name", name}, {"folder_id", nullptr}, {"content", "Deschis de luni până vineri."}})["id"];
        // Creating the document succeeds and it is the indexing that fails, so the error is waited
        // for. Callers can then rely on the failure having happened before they bring a model.
        EXPECT_TRUE(eventually([&] { return document(id)["status"] == "error"; })) << name;
        return id;
    }

    std::unique_ptr<FakeServer> bare_;
    std::unique_ptr<FakeServer> equipped_;
};

TEST_F(WaitingForAModel, AFailureIsReadInTheLanguageOfNowEverywhereTheWindowReadsIt) {
    const std::string id = waiting("Program");
    EXPECT_EQ(document(id)["error"], knowledge::no_model_error().message);
    // Nothing is indexed again here: the same failed document must now read in Romanian, so the
    // message has to follow the language at the time of reading.
    ok("settings_update", {{"patch", {{"language", "ro"}}}});
    const std::string romanian(
        "Nu există un model pentru căutarea în documente. Descarcă „Multilingual E5 small” din Modele locale → "
        "Căutare în documente (sau pornește Ollama cu un model de embeddings / adaugă o cheie OpenAI API; abonamentul "
        "ChatGPT nu oferă embeddings); documentul se indexează apoi automat.");
    EXPECT_EQ(document(id)["error"], romanian);                      // the row and its tooltip
    EXPECT_EQ(ok("knowledge_tree")["documents"][0]["error"], romanian);  // the tree
    EXPECT_EQ(ok("doc_content", {{"id", id}})["doc"]["error"], romanian);  // the opened document
}

TEST_F(WaitingForAModel, DocumentsThatWaitedAreIndexedWhicheverWayAModelComes) {
    const std::string equipped = equipped_->base_url() + "/v1";
    struct Way {
        const char* name;
        std::function<void()> bring;
    };
    // The key comes last because the loop resets just the address. A key saved earlier would still
    // be there in later rounds, whose documents might then be indexed instead of waiting.
    const Way ways[] = {
        {"an address saved in Settings", [&] { ok("settings_update", {{"patch", {{"local_llm_endpoint", equipped}}}}); }},
        {"an address set on the local models screen", [&] { ok("local_llm_set_endpoint", {{"url", equipped}}); }},
        {"an OpenAI key", [&] { ok("provider_set_key", {{"id", "openai"}, {"key", "sk-test"}, {"region", nullptr}}); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Back to the server without a model, so that the new documents fail as the round
        // requires.
        ok("settings_update", {{"patch", {{"local_llm_endpoint", bare_->base_url() + "/v1"}}}});
        const std::string first = waiting(std::string("A, ") + way.name);
        // Two documents, so that a command which retried just one of those waiting would not pass.
        const std::string second = waiting(std::string("B, ") + way.name);
        way.bring();
        EXPECT_TRUE(eventually([&] {
            return document(first)["status"] == "indexed" && document(second)["status"] == "indexed";
        }));
    }
}

}  // namespace
}  // namespace vortell::commands::test
