/*
 * Exercises the public operations of an open vault: changes, lookups, the masked index that can
 * answer without the keyring, and the lock. Tests seed the in-memory keyring directly, act through
 * a handle from open(), then compare what the keyring and the index store hold. Call and save
 * counts matter as much as values, because they show when an operation loaded, wrote or did
 * neither. A second open() on the same backend and store stands for a later run.
 */
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "secrets/accounts.h"
#include "secrets/vault.h"
#include "vault_support.h"

namespace vortell::secrets {
namespace {

using Operations = VaultFixture;

// ---- set, require, remove ----------------------------------------------------------------------

TEST_F(Operations, SetTrimsMasksAndSkipsUnchangedWrites) {
    // Seeding puts the head item in place without being counted as a call, so the counts below
    // cover only what the vault does.
    seed({});
    auto vault = open();
    EXPECT_EQ(vault.set("provider:openai", "  sk-proj-0123456789wxyz \n").value(), "••••wxyz");
    EXPECT_EQ(stored(), (SecretMap{{"provider:openai", "sk-proj-0123456789wxyz"}}));
    const auto writes = backend->count(Op::set);
    const auto saves = store->saves();
    // The trimmed text equals the stored value, so neither keyring nor index is written again, yet
    // the mask is still returned.
    EXPECT_EQ(vault.set("provider:openai", "sk-proj-0123456789wxyz").value(), "••••wxyz");
    EXPECT_EQ(backend->count(Op::set), writes);
    EXPECT_EQ(store->saves(), saves);
    // A short secret shows no characters, in the result and in the index.
    EXPECT_EQ(vault.set("sip:s1:password", "pw-1234567").value(), "••••");
    EXPECT_EQ(stored_index(),
              (SecretMap{{"provider:openai", "••••wxyz"}, {"sip:s1:password", "••••"}}));
}

struct RefusedValue {
    const char* name;
    std::string value;
    const char* message;
};

// Each case runs on an unseeded keyring, so even a load would show up as a backend call.
class SetRefuses : public VaultFixture, public ::testing::WithParamInterface<RefusedValue> {};

TEST_P(SetRefuses, BeforeTouchingKeyringOrIndex) {
    auto vault = open();
    auto r = vault.set("provider:openai", GetParam().value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(r.error().message, GetParam().message);
    // Zero calls means the value is judged before the vault is loaded, so a refused paste cannot
    // cause a keyring prompt.
    EXPECT_EQ(backend_calls(), 0u);
    EXPECT_EQ(store->saves(), 0u);
}

// A no-break space counts as blank too. The masked case has leading blanks, so the check for
// bullets looks past them.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetRefuses,
    ::testing::Values(RefusedValue{"Empty", "", "The secret value is empty."},
                      RefusedValue{"Blanks", " \t\u00a0\n", "The secret value is empty."},
                      RefusedValue{"Masked", "  ••••wxyz",
                                   "Paste the full value, not the masked one."},
                      RefusedValue{"NotUtf8", "sk-\xff", "The secret is not valid UTF-8 text."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Operations, ThreeBulletsAreAValue) {
    seed({});
    // Four leading bullets mark a masked form; three do not, so this text is stored as it is.
    EXPECT_TRUE(open().set("provider:openai", "•••x"));
    EXPECT_EQ(stored().at("provider:openai"), "•••x");
}

TEST_F(Operations, RequireNeedsANonBlankValue) {
    seed({{"provider:groq", "  "}, {"provider:openai", " sk-x "}});
    auto vault = open();
    // Blanks around a value only matter for deciding whether it is empty; the value itself comes
    // back untrimmed.
    EXPECT_EQ(vault.require("provider:openai", "OpenAI").value(), " sk-x ");
    // The first account holds only blanks and the second is absent; both give the same error. The
    // second argument only supplies the name in the message.
    for (const char* account : {"provider:groq", "provider:gemini"}) {
        auto r = vault.require(account, "Groq");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::missing_key);
        EXPECT_EQ(r.error().message, "The key for Groq is missing. Add it in Cloud providers.");
    }
    // Overrides the fixture's English until the end of the test: the message follows the language
    // at the time of the call.
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    EXPECT_EQ(vault.require("provider:gemini", "Google Gemini").error().message,
              "Lipsește cheia pentru Google Gemini. Adaug-o în Furnizori cloud.");
}

TEST_F(Operations, RemoveOfAnAbsentAccountWritesNothing) {
    seed({{"provider:openai", "sk-1"}});
    auto vault = open();
    EXPECT_TRUE(vault.remove("provider:groq"));
    // Success without a write: removing something that is not there is not an error.
    EXPECT_EQ(backend->count(Op::set), 0u);
    EXPECT_TRUE(vault.remove("provider:openai"));
    EXPECT_EQ(stored(), SecretMap{});
    EXPECT_EQ(stored_index(), SecretMap{});
}

TEST_F(Operations, SetManyStoresUntrimmedAndSkipsBlanks) {
    seed({{"a", "1"}, {"b", "2"}});
    auto vault = open();
    ASSERT_TRUE(vault.set_many({{"a", " one "}, {"b", "  "}, {"c", "3"}}));
    // The blank b neither clears nor removes the stored 2, while a keeps its outer blanks, which
    // set() would have trimmed.
    EXPECT_EQ(stored(), (SecretMap{{"a", " one "}, {"b", "2"}, {"c", "3"}}));
    const auto writes = backend->count(Op::set);
    // One value is unchanged and the other is blank, so nothing is left to write.
    ASSERT_TRUE(vault.set_many({{"a", " one "}, {"b", ""}}));
    EXPECT_EQ(backend->count(Op::set), writes);
    // Masked forms are taken as values here: an import carries whole values only.
    ASSERT_TRUE(vault.set_many({{"d", "••••x"}}));
    EXPECT_EQ(stored().at("d"), "••••x");
}

TEST_F(Operations, UpdateSetsAndRemovesInOneWriteOrNotAtAll) {
    seed({{"a", "1"}, {"b", "2"}});
    auto vault = open();
    ASSERT_TRUE(vault.update({{"a", " one "}, {"c", "3"}}, {"b"}));
    EXPECT_EQ(backend->count(Op::set), 1u);
    EXPECT_EQ(stored(), (SecretMap{{"a", " one "}, {"c", "3"}}));
    // Unlike set_many, update refuses a blank value instead of skipping it.
    EXPECT_EQ(vault.update({{"d", " "}}, {}).error().code, ErrorCode::invalid_input);
    // The fault function is asked before an operation takes effect: an error makes that operation
    // fail, nullopt lets it through. Here reads still work and writes do not.
    backend->set_fault([](Op op, std::string_view) -> std::optional<AppError> {
        if (op == Op::set) return AppError::make(ErrorCode::secrets, "locked");
        return std::nullopt;
    });
    EXPECT_EQ(vault.update({{"a", "x"}}, {"c"}).error().code, ErrorCode::secrets);
    backend->set_fault(nullptr);
    // After the refused write the handle must still show the old contents, so neither the new a
    // nor the removal of c may reach memory.
    EXPECT_EQ(vault.get("a").value(), " one ");
    EXPECT_EQ(vault.get("c").value(), "3");
}

TEST_F(Operations, ReplaceAllWritesOnlyADifferentVault) {
    seed({{"a", "1"}, {"b", "2"}});
    auto vault = open();
    // Equal contents cost no write, even though the caller asked for a full replacement.
    ASSERT_TRUE(vault.replace_all({{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(backend->count(Op::set), 0u);
    // Names missing from the new map disappear: a and b go, and a single head write carries the
    // whole change.
    ASSERT_TRUE(vault.replace_all({{"c", "3"}, {"d", " "}}));
    EXPECT_EQ(backend->count(Op::set), 1u);
    EXPECT_EQ(stored(), (SecretMap{{"c", "3"}, {"d", " "}}));
    // Blank values are kept but not indexed.
    EXPECT_EQ(stored_index(), (SecretMap{{"c", "••••"}}));
    EXPECT_EQ(vault.known_accounts(), (std::vector<std::string>{"c"}));
}

TEST_F(Operations, CopiesShareOneVault) {
    seed({});
    auto a = open();
    Secrets b = a;
    ASSERT_TRUE(a.set("k", "value"));
    EXPECT_TRUE(b.is_loaded());
    EXPECT_EQ(b.get("k").value(), "value");
    // The load made for a's set also serves b, so the keyring is read once for both handles.
    EXPECT_EQ(backend->count(Op::get), 1u);
}

// A set writes the whole vault, not one entry. Two overlapping sets built from the same old map
// would lose one account, so loading, changing and writing must happen as one step.
TEST_F(Operations, ConcurrentChangesAreNotLost) {
    seed({});
    auto vault = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The handle is captured by copy; copies share one vault, so all threads meet at the same
        // state.
        threads.emplace_back([vault, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string account = fmt::format("t{}:{}", t, i);
                EXPECT_TRUE(vault.set(account, "value-" + account));
                EXPECT_EQ(vault.get(account).value(), "value-" + account);
            }
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads with 10 accounts each give 80. Any smaller number means that a write replaced
    // another thread's change.
    EXPECT_EQ(stored().size(), 80u);
    EXPECT_EQ(stored_index()->size(), 80u);
}

// ---- the index short cut -----------------------------------------------------------------------

class IndexShortCut : public VaultFixture {
  protected:
    void SetUp() override {
        // The index written here matches the vault: the blank groq value has no entry, because
        // blank values are not indexed. Tests that need a stale or missing index replace the text.
        seed({{"provider:openai", "sk-0123456789abcdef"}, {"provider:groq", " "}});
        store->set_text(R"({"provider:openai":"••••cdef"})");
    }
};

TEST_F(IndexShortCut, AnswersWithoutTheKeyring) {
    auto vault = open();
    EXPECT_EQ(vault.get("provider:anthropic").value(), std::nullopt);
    // The keyring holds a blank value under this name, but the index says absent.
    EXPECT_EQ(vault.get("provider:groq").value(), std::nullopt);
    EXPECT_TRUE(vault.remove("provider:anthropic"));
    EXPECT_EQ(vault.masked("provider:openai").value(), "••••cdef");
    EXPECT_EQ(vault.masked("provider:groq").value(), std::nullopt);
    EXPECT_EQ(vault.known_accounts(), (std::vector<std::string>{"provider:openai"}));
    EXPECT_TRUE(vault.would_prompt("provider:openai"));
    EXPECT_FALSE(vault.would_prompt("provider:anthropic"));
    EXPECT_FALSE(vault.is_loaded());
    EXPECT_EQ(backend_calls(), 0u);

    // The first value needed loads the vault once; then nothing would prompt.
    EXPECT_EQ(vault.get("provider:openai").value(), "sk-0123456789abcdef");
    EXPECT_EQ(backend->calls(), (std::vector<MemoryBackend::Call>{{Op::get, "vault"}}));
    EXPECT_TRUE(vault.is_loaded());
    EXPECT_FALSE(vault.would_prompt("provider:openai"));
    // Loading found the index current: nothing saved.
    EXPECT_EQ(store->saves(), 0u);
}

TEST_F(IndexShortCut, WithoutAnIndexEverythingMayPrompt) {
    store->set_text(std::nullopt);
    auto vault = open();
    // nullopt means unknown, which callers must keep apart from an empty list, where no keys are
    // stored.
    EXPECT_EQ(vault.known_accounts(), std::nullopt);
    EXPECT_TRUE(vault.would_prompt("provider:anthropic"));
    // Masked display then needs the vault, and the load stores the index it computed.
    EXPECT_EQ(vault.masked("provider:openai").value(), "••••cdef");
    EXPECT_EQ(backend->count(Op::get), 1u);
    EXPECT_EQ(stored_index(), (SecretMap{{"provider:openai", "••••cdef"}}));
}

TEST_F(IndexShortCut, UnreadableIndexCountsAsNone) {
    // Text that is not JSON and JSON with a value that is not text are both treated like a missing
    // index, not reported as errors.
    for (std::optional<std::string> text :
         {std::optional<std::string>("not json"), std::optional<std::string>(R"({"a":1})")}) {
        store->set_text(text);
        EXPECT_EQ(open().known_accounts(), std::nullopt);
    }
    store->fail_load(AppError::db("disk I/O error"));
    EXPECT_EQ(open().known_accounts(), std::nullopt);
}

TEST_F(IndexShortCut, StaleIndexIsReplacedOnLoad) {
    store->set_text(R"({"provider:old":"••••"})");
    auto vault = open();
    ASSERT_TRUE(vault.all());
    // The keyring decides: loading computes the index anew from the vault and saves it, so the old
    // name disappears.
    EXPECT_EQ(stored_index(), (SecretMap{{"provider:openai", "••••cdef"}}));
    EXPECT_EQ(vault.known_accounts(), (std::vector<std::string>{"provider:openai"}));
}

TEST_F(IndexShortCut, AttachingAfterLoadKeepsTheLoadedIndex) {
    // Loads before an index store is attached, as a handle opened without one does.
    auto vault = open({}, false);
    ASSERT_TRUE(vault.all());
    store->set_text(R"({"provider:old":"••••"})");
    vault.attach_index(store);
    // A loaded handle knows more than the stored row, so attaching must not bring the old name
    // back.
    EXPECT_EQ(vault.known_accounts(), (std::vector<std::string>{"provider:openai"}));
}

TEST_F(IndexShortCut, RequireReadsTheVaultWhenTheIndexMisses) {
    // An index that lost track of a stored key must not make it look absent where it is needed.
    store->set_text(R"({})");
    auto vault = open();
    EXPECT_EQ(vault.require("provider:openai", "OpenAI").value(), "sk-0123456789abcdef");
    EXPECT_EQ(backend->count(Op::get), 1u);
}

// ---- index saves that fail ---------------------------------------------------------------------

TEST_F(Operations, FailedIndexSaveDropsTheStaleRow) {
    seed({});
    store->set_text(R"({})");
    auto vault = open();
    store->fail_save(AppError::db("database is locked"));
    // The keyring write has already succeeded, so a failed index save must not turn the result
    // into an error.
    ASSERT_TRUE(vault.set("provider:openai", "sk-0123456789abcdef"));
    // The row that said "no key" is gone rather than left stale...
    EXPECT_EQ(store->text(), std::nullopt);
    // ...and the live handle still answers from memory.
    EXPECT_EQ(vault.masked("provider:openai").value(), "••••cdef");

    // The next run has no index, so the stored key is found in the keyring.
    store->fail_save(std::nullopt);
    // A fresh handle with an absent row has to load the vault, and that load saves the index
    // again.
    auto next = open();
    EXPECT_EQ(next.get("provider:openai").value(), "sk-0123456789abcdef");
    EXPECT_EQ(stored_index(), (SecretMap{{"provider:openai", "••••cdef"}}));
}

TEST_F(Operations, StaleRowThatCannotBeDroppedStillYieldsRequiredKeys) {
    seed({});
    store->set_text(R"({})");
    auto vault = open();
    store->fail_save(AppError::db("disk full"));
    store->fail_drop(AppError::db("disk full"));
    ASSERT_TRUE(vault.set("provider:openai", "sk-0123456789abcdef"));
    // Both the save and the drop failed, so the row still claims that no key is stored.
    EXPECT_EQ(store->text(), "{}");

    auto next = open();
    // Only require() looks past such a row; get() would trust it and answer that the key is
    // absent.
    EXPECT_EQ(next.require("provider:openai", "OpenAI").value(), "sk-0123456789abcdef");
}

// ---- a broken vault lock -----------------------------------------------------------------------

class ThrowingBackend final : public SecretBackend {
  public:
    Result<std::optional<std::string>> get(std::string_view) override {
        // Throws instead of returning an error, so the vault is left in the middle of a load.
        throw std::runtime_error("backend fault");
    }
    Result<void> set(std::string_view, std::string_view) override { return {}; }
    Result<void> remove(std::string_view) override { return {}; }
};

TEST(VaultLock, AnAbnormalEndBreaksTheLockForGood) {
    Secrets vault(std::make_shared<ThrowingBackend>());
    // The second round shows that the failure lasts: the exception does not escape, and later
    // calls get the same error.
    for (int i = 0; i < 2; ++i) {
        auto r = vault.get("k");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::internal);
        EXPECT_EQ(r.error().message, "seiful de secrete este blocat");
    }
    // This backend accepts every write, so the error comes from the vault's own state, not from
    // the keyring.
    EXPECT_EQ(vault.set("k", "v").error().code, ErrorCode::internal);
    EXPECT_EQ(vault.known_accounts(), std::nullopt);
    EXPECT_FALSE(vault.is_loaded());
    // With the contents unknown, the cautious answer is that a prompt may come.
    EXPECT_TRUE(vault.would_prompt("k"));
}

}  // namespace
}  // namespace vortell::secrets
