#include "platform/keyring/keyring.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "platform/keyring/older_versions.h"
#include "secrets/vault_format.h"

namespace vortell::platform::keyring {
namespace {

// These tests write to the Secret Service of the session they run in; run_with_keyring.sh gives
// them a private one. Started any other way they skip rather than touch a real keyring.
// The data folder every test here stands for.
constexpr const char* kFolder = "keyring-test";

bool in_private_session() {
    return std::getenv("VORTELL_KEYRING_SESSION") != nullptr;
}

#define REQUIRE_PRIVATE_SESSION() \
    if (!in_private_session()) GTEST_SKIP() << "runs only under run_with_keyring.sh"

struct Command {
    int status = -1;
    std::string out;
};

// Runs a shell command and captures its standard output.
Command run(const std::string& command) {
    Command c;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return c;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) c.out.append(buffer.data(), n);
    c.status = pclose(pipe);
    return c;
}

bool have_secret_tool() {
    return run("command -v secret-tool >/dev/null 2>&1").status == 0;
}

// What another program sees under the application's attributes.
std::optional<std::string> secret_tool_lookup(const std::string& item, const std::string& folder = kFolder) {
    auto c = run("secret-tool lookup application ro.vortell.app folder '" + folder + "' item '" + item + "'");
    if (c.status != 0) return std::nullopt;
    return c.out;
}

// Every item of a folder as another program lists them: label, secret, times, attributes, item by
// item in the order of their object paths (the service's own order may change as other items come
// and go). A write to any of them changes this list (its secret, or at least its modification time).
std::vector<std::string> listing_of(const std::string& folder) {
    const std::string text = run("secret-tool search --all --unlock application ro.vortell.app folder '" + folder + "' 2>&1").out;
    std::vector<std::string> items;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t next = text.find("\n[/", at);
        next = next == std::string::npos ? text.size() : next + 1;
        items.push_back(text.substr(at, next - at));
        at = next;
    }
    std::sort(items.begin(), items.end());
    return items;
}

// Deletes every item of the application, of this version's form and of the older ones.
void clear_keyring() {
    if (!have_secret_tool()) return;
    run("secret-tool clear application ro.vortell.app");
    run("secret-tool clear service ro.vortell.app");
}

std::string state_file(const char* name) {
    const char* dir = std::getenv("VORTELL_KEYRING_STATE");
    return std::string(dir ? dir : "/nonexistent") + "/" + name;
}

class Keyring : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_SESSION();
        clear_keyring();
    }
    i18n::ScopedLanguage english{i18n::UiLanguage::en};
    KeyringBackend backend{{.folder = kFolder}};
};

TEST(NoSessionBus, EveryOperationFailsWithSecrets) {
    REQUIRE_PRIVATE_SESSION();
    i18n::ScopedLanguage english{i18n::UiLanguage::en};
    KeyringBackend backend{{.folder = kFolder}};
    auto head = backend.get("vault");
    ASSERT_FALSE(head) << "an unreachable keyring must not read as missing";
    EXPECT_EQ(head.error().code, ErrorCode::secrets);
    EXPECT_TRUE(head.error().message.starts_with("The system keyring refused the operation: "))
        << head.error().message;
    EXPECT_EQ(backend.set("vault", "{}").error().code, ErrorCode::secrets);
    EXPECT_EQ(backend.remove("vault").error().code, ErrorCode::secrets);

    auto vault = open_vault({.folder = kFolder});
    EXPECT_EQ(vault.get("provider:openai").error().code, ErrorCode::secrets);
    EXPECT_EQ(vault.set("provider:openai", "sk-0123456789abcdef").error().code, ErrorCode::secrets);
    EXPECT_FALSE(vault.is_loaded());
}

TEST_F(Keyring, MissingItemIsNoneNotAnError) {
    auto r = backend.get("vault.never.stored");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_TRUE(backend.remove("vault.never.stored"));
}

TEST_F(Keyring, StoresReadsReplacesAndDeletes) {
    const std::string key = "sk-proj-\"quoted\"-ăîș-🔑-0123456789";
    {
        auto vault = open_vault({.folder = kFolder});
        EXPECT_EQ(vault.set("provider:openai", key).value(), "••••6789");
        EXPECT_EQ(vault.set("sip:s1:password", "pw 1").value(), "••••");
    }
    // A new run reads it back from the keyring.
    EXPECT_EQ(open_vault({.folder = kFolder}).get("provider:openai").value(), key);
    auto head = backend.get("vault").value();
    ASSERT_TRUE(head);
    EXPECT_EQ(*head,
              "{\"v\":1,\"secrets\":{\"provider:openai\":\"sk-proj-\\\"quoted\\\"-ăîș-🔑-"
              "0123456789\",\"sip:s1:password\":\"pw 1\"}}");
    if (have_secret_tool()) {
        EXPECT_EQ(secret_tool_lookup("vault"), *head);
    } else {
        std::puts("secret-tool is not installed: the cross-check with another client is skipped");
    }

    // Replacing keeps one item; deleting empties the vault but keeps its head.
    {
        auto vault = open_vault({.folder = kFolder});
        ASSERT_TRUE(vault.set("provider:openai", "sk-second-0123456789"));
        ASSERT_TRUE(vault.remove("sip:s1:password"));
    }
    EXPECT_EQ(open_vault({.folder = kFolder}).all().value(),
              (secrets::SecretMap{{"provider:openai", "sk-second-0123456789"}}));
    if (have_secret_tool()) {
        auto items = run("secret-tool search --all application ro.vortell.app folder keyring-test item vault 2>&1");
        std::size_t count = 0;
        for (std::size_t pos = 0; (pos = items.out.find("\n[/", pos)) != std::string::npos; ++pos) {
            ++count;
        }
        if (items.out.starts_with("[/")) ++count;
        EXPECT_EQ(count, 1u) << items.out;
    }
    {
        auto vault = open_vault({.folder = kFolder});
        ASSERT_TRUE(vault.remove("provider:openai"));
    }
    EXPECT_EQ(open_vault({.folder = kFolder}).all().value(), secrets::SecretMap{});
    EXPECT_EQ(backend.get("vault").value(), R"({"v":1,"secrets":{}})");
}

TEST_F(Keyring, MovesItemsOfOlderVersionsIntoTheVault) {
    if (!have_secret_tool()) GTEST_SKIP() << "secret-tool is not installed";
    ASSERT_TRUE(backend.remove("vault"));
    // An older version's item, written by another client under the same two attributes.
    ASSERT_EQ(run("printf %s tw-token-0123456789ab | secret-tool store --label=old service "
                  "ro.vortell.app account provider:twilio_auth_token")
                  .status,
              0);
    auto vault = open_vault({.folder = kFolder});
    EXPECT_EQ(vault.get("provider:twilio_auth_token").value(), "tw-token-0123456789ab");
    EXPECT_EQ(secret_tool_lookup("provider:twilio_auth_token"), std::nullopt);
    EXPECT_EQ(backend.get("vault").value(),
              R"({"v":1,"secrets":{"provider:twilio_auth_token":"tw-token-0123456789ab"}})");
}

// Two data folders on one keyring: each sees, replaces and deletes only its own items, and the
// vault an older version kept for every folder (no folder attribute) goes to the first folder
// that opens its vault, chunk items included, and to no other.
TEST_F(Keyring, EachFolderHasItsOwnVaultAndTheFirstTakesOverTheOldOne) {
    if (!have_secret_tool()) GTEST_SKIP() << "secret-tool is not installed";
    const std::string old_text = R"({"v":1,"secrets":{"provider:groq":"gsk-old-0123456789abcd"}})";
    auto plan = secrets::plan_vault_write(old_text, 16, std::nullopt);
    auto store_unowned = [](const std::string& account, const std::string& text) {
        FILE* p = popen(("secret-tool store --label=old service ro.vortell.app account '" + account + "'").c_str(), "w");
        ASSERT_NE(p, nullptr);
        fwrite(text.data(), 1, text.size(), p);
        ASSERT_EQ(pclose(p), 0);
    };
    for (std::size_t i = 0; i < plan.chunks.size(); ++i) store_unowned(secrets::chunk_item(plan.slot, i), plan.chunks[i]);
    store_unowned("vault", plan.head);

    auto first = open_vault({.folder = "folder-first"});
    EXPECT_EQ(first.get("provider:groq").value(), "gsk-old-0123456789abcd");
    auto second = open_vault({.folder = "folder-second"});
    EXPECT_EQ(second.all().value(), secrets::SecretMap{});
    EXPECT_EQ(KeyringBackend({.folder = "folder-first"}).get("vault").value(), plan.head);

    ASSERT_TRUE(second.set("provider:groq", "gsk-second-0123456789"));
    ASSERT_TRUE(second.replace_all({{"sip:s2:password", "pw"}}));
    EXPECT_EQ(open_vault({.folder = "folder-first"}).all().value(),
              (secrets::SecretMap{{"provider:groq", "gsk-old-0123456789abcd"}}));
    ASSERT_TRUE(first.remove("provider:groq"));
    EXPECT_EQ(open_vault({.folder = "folder-second"}).all().value(),
              (secrets::SecretMap{{"sip:s2:password", "pw"}}));

    // A backend that names no folder touches nothing.
    KeyringBackend unnamed;
    EXPECT_EQ(unnamed.get("vault").error().code, ErrorCode::secrets);
    EXPECT_EQ(unnamed.set("vault", "{}").error().code, ErrorCode::secrets);
    EXPECT_EQ(unnamed.take_over_older().error().code, ErrorCode::secrets);
    EXPECT_EQ(unnamed.older_vaults().error().code, ErrorCode::secrets);

    // Once folders have vaults of their own, a shared vault is what an older version wrote after
    // the upgrade: no folder takes it over, not even a new one; each lists it.
    store_unowned("vault", R"({"v":1,"secrets":{"provider:groq":"gsk-later-0123456789abcd"}})");
    auto third = open_vault({.folder = "folder-third"});
    EXPECT_EQ(third.all().value(), secrets::SecretMap{});
    EXPECT_EQ(third.left_by_older(), (secrets::SecretMap{{"provider:groq", "••••abcd"}}));
    EXPECT_EQ(test::OlderVersion{}.get("vault").value_or("none"),
              R"({"v":1,"secrets":{"provider:groq":"gsk-later-0123456789abcd"}})");
}

// After the upgrade an older version, of either form, run on folder A finds no item of this
// version: its searches find nothing, its writes make items of its own, and no byte of A's or B's
// items changes. This version back on A keeps reading its own key and lists the older one; only A
// sees what the folder form left for A.
TEST_F(Keyring, OlderVersionsRunAfterTheUpgradeChangeNoItemOfThisVersion) {
    if (!have_secret_tool()) GTEST_SKIP() << "secret-tool is not installed";
    const std::string a = "folder-a", b = "folder-b";
    ASSERT_TRUE(open_vault({.folder = a}).set("provider:openai", "sk-folder-a-key-1111"));
    ASSERT_TRUE(open_vault({.folder = b}).set("provider:openai", "sk-folder-b-key-2222"));
    const auto items_a = listing_of(a), items_b = listing_of(b);
    ASSERT_EQ(items_a.size(), 1u);
    ASSERT_NE(items_a[0].find("sk-folder-a-key-1111"), std::string::npos) << items_a[0];

    struct Case {
        const char* form;
        test::OlderVersion older;
        bool b_sees_it;  // the shared form names no folder: every folder lists it
    };
    const Case cases[] = {{"shared", {}, true}, {"folder", {a}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        std::string error;
        // What an older version's first load does: no vault, no item of one per account, then an
        // empty vault written, then the key its owner saves.
        EXPECT_EQ(c.older.get("vault", &error), std::nullopt) << error;
        EXPECT_EQ(c.older.get("provider:openai", &error), std::nullopt) << error;
        ASSERT_TRUE(c.older.set("vault", R"({"v":1,"secrets":{}})", &error)) << error;
        const std::string saved = R"({"v":1,"secrets":{"provider:openai":"sk-older-version-3333"}})";
        ASSERT_TRUE(c.older.set("vault", saved, &error)) << error;
        EXPECT_EQ(c.older.get("vault", &error), saved) << error;

        EXPECT_EQ(listing_of(a), items_a);
        EXPECT_EQ(listing_of(b), items_b);
        auto back = open_vault({.folder = a});
        EXPECT_EQ(back.get("provider:openai").value(), "sk-folder-a-key-1111");
        EXPECT_EQ(back.left_by_older(), (secrets::SecretMap{{"provider:openai", "••••3333"}}));
        auto other = open_vault({.folder = b});
        EXPECT_EQ(other.get("provider:openai").value(), "sk-folder-b-key-2222");
        EXPECT_EQ(other.left_by_older()->empty(), !c.b_sees_it);
        ASSERT_TRUE(back.drop_left());
        EXPECT_EQ(c.older.get("vault", &error), std::nullopt) << error;
        EXPECT_EQ(listing_of(a), items_a);
        EXPECT_EQ(listing_of(b), items_b);
    }
}

// The upgrade from the folder form: the first folder to load brings every folder's items into this
// form (its own, and B's, which no older version can then reach), each folder reads its own keys,
// and what the folder form writes afterwards is left beside the vault until the owner takes it.
TEST_F(Keyring, FolderFormItemsAreTakenOverOnceAndLaterOnesAreLeft) {
    if (!have_secret_tool()) GTEST_SKIP() << "secret-tool is not installed";
    const test::OlderVersion older_a{"folder-a"}, older_b{"folder-b"};
    ASSERT_TRUE(older_a.set("vault", R"({"v":1,"secrets":{"provider:groq":"gsk-a-0123456789abcd"}})"));
    ASSERT_TRUE(older_b.set("vault", R"({"v":1,"secrets":{"provider:groq":"gsk-b-0123456789wxyz"}})"));

    auto a = open_vault({.folder = "folder-a"});
    EXPECT_EQ(a.get("provider:groq").value(), "gsk-a-0123456789abcd");
    EXPECT_EQ(a.left_by_older(), secrets::SecretMap{});
    for (const auto* older : {&older_a, &older_b}) EXPECT_EQ(older->get("vault"), std::nullopt);
    EXPECT_EQ(secret_tool_lookup("vault", "folder-b"), R"({"v":1,"secrets":{"provider:groq":"gsk-b-0123456789wxyz"}})");
    EXPECT_EQ(open_vault({.folder = "folder-b"}).get("provider:groq").value(), "gsk-b-0123456789wxyz");

    ASSERT_TRUE(older_a.set("vault", R"({"v":1,"secrets":{"provider:groq":"gsk-a-later-456789LATE"}})"));
    auto back = open_vault({.folder = "folder-a"});
    EXPECT_EQ(back.get("provider:groq").value(), "gsk-a-0123456789abcd");
    EXPECT_EQ(back.left_by_older(), (secrets::SecretMap{{"provider:groq", "••••LATE"}}));
    auto b = open_vault({.folder = "folder-b"});
    EXPECT_EQ(b.get("provider:groq").value(), "gsk-b-0123456789wxyz");
    EXPECT_EQ(b.left_by_older(), secrets::SecretMap{});
    EXPECT_EQ(back.take_left().value(), (secrets::SecretMap{{"provider:groq", "••••LATE"}}));
    EXPECT_EQ(back.get("provider:groq").value(), "gsk-a-later-456789LATE");
    EXPECT_EQ(older_a.get("vault"), std::nullopt);
    EXPECT_EQ(open_vault({.folder = "folder-a"}).get("provider:groq").value(), "gsk-a-later-456789LATE");
}

// ---- a locked keyring --------------------------------------------------------------------------

constexpr const char* kLockedKey = "sk-locked-test-0123456789";

void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    GList* locked = nullptr;
    const gint n = secret_service_lock_sync(service, objects, nullptr, &locked, &error);
    EXPECT_EQ(n, 1) << (error ? error->message : "");
    EXPECT_TRUE(secret_collection_get_locked(collection));
    g_list_free_full(locked, g_object_unref);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
}

TEST(KeyringLocked, Refuses) {
    REQUIRE_PRIVATE_SESSION();
    i18n::ScopedLanguage english{i18n::UiLanguage::en};
    KeyringBackend backend{{.folder = kFolder}};
    auto loaded = open_vault({.folder = kFolder});
    ASSERT_TRUE(loaded.replace_all({{"provider:openai", kLockedKey}}));
    const std::string expected = backend.get("vault").value().value();
    std::ofstream(state_file("expected-vault")) << expected;

    lock_default_collection();

    // A new run cannot read the vault: an error, never an empty vault.
    auto fresh = open_vault({.folder = kFolder});
    auto r = fresh.get("provider:openai");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::secrets);
    EXPECT_EQ(r.error().message, "The system keyring refused the operation: the keyring is locked");
    EXPECT_EQ(fresh.require("provider:openai", "OpenAI").error().code, ErrorCode::secrets);
    EXPECT_EQ(fresh.masked("provider:openai").error().code, ErrorCode::secrets);
    EXPECT_FALSE(fresh.is_loaded());
    // Nor can it write one in its place.
    EXPECT_EQ(fresh.set("provider:groq", "gsk-0123456789abcdef").error().code, ErrorCode::secrets);

    // A run that loaded before the lock keeps answering from memory but cannot change anything.
    EXPECT_EQ(loaded.get("provider:openai").value(), kLockedKey);
    EXPECT_EQ(loaded.set("provider:openai", "sk-other-0123456789").error().code,
              ErrorCode::secrets);
    EXPECT_EQ(loaded.remove("provider:openai").error().code, ErrorCode::secrets);
    EXPECT_EQ(loaded.get("provider:openai").value(), kLockedKey);

    EXPECT_EQ(backend.get("vault").error().code, ErrorCode::secrets);
    EXPECT_EQ(backend.set("vault", "{}").error().code, ErrorCode::secrets);
    EXPECT_EQ(backend.remove("vault").error().code, ErrorCode::secrets);
}

TEST(KeyringLocked, VaultSurvived) {
    REQUIRE_PRIVATE_SESSION();
    std::ifstream in(state_file("expected-vault"));
    ASSERT_TRUE(in) << "runs after KeyringLocked.Refuses";
    std::stringstream expected;
    expected << in.rdbuf();
    KeyringBackend backend{{.folder = kFolder}};
    EXPECT_EQ(backend.get("vault").value(), expected.str());
    EXPECT_EQ(open_vault({.folder = kFolder}).get("provider:openai").value(), kLockedKey);
    if (have_secret_tool()) {
        EXPECT_EQ(secret_tool_lookup("vault"), expected.str());
    }
}

}  // namespace
}  // namespace vortell::platform::keyring
