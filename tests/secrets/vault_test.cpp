/*
 * Checks how the vault lives in the keyring: first creation, migration of separate legacy items,
 * reading the head and its chunks, writing in alternating slots, and keys that older versions
 * left. Faults are injected into single keyring operations to show that a failed step leaves the
 * previous vault readable. The order of writes matters as much as the results: chunks come before
 * the head that names them, and deletions come after it. The last tests cover handles whose keys
 * cannot be reached, either for good or until a retry succeeds.
 */
#include "secrets/vault.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "secrets/accounts.h"
#include "vault_support.h"

namespace vortell::secrets {
namespace {

using Vault = VaultFixture;

// ---- loading and migration ---------------------------------------------------------------------

TEST_F(Vault, FreshInstallCreatesAnEmptyVaultOnce) {
    // The index store supplies legacy names that depend on the user's data, such as those of
    // agents; the fixed names come from fixed_legacy_accounts().
    store->set_legacy_accounts({"agent:a1:webhook_auth"});
    auto vault = open();
    EXPECT_EQ(vault.all().value(), SecretMap{});
    // The head, the 25 fixed legacy names and the agent's name were probed; only the head written.
    EXPECT_EQ(backend->count(Op::get), 1u + 25u + 1u);
    // The empty vault is written although nothing was found, since the presence of a head is what
    // spares later runs the probing.
    EXPECT_EQ(backend->count(Op::set), 1u);
    EXPECT_EQ(backend->peek(kHeadItem), R"({"v":1,"secrets":{}})");
    EXPECT_EQ(stored_index(), SecretMap{});

    // The next run finds the head and probes nothing else.
    backend->clear_calls();
    EXPECT_EQ(open().all().value(), SecretMap{});
    EXPECT_EQ(backend->calls(), (std::vector<MemoryBackend::Call>{{Op::get, "vault"}}));
}

TEST_F(Vault, MigratesLegacyItemsAndDeletesThemAfterTheWrite) {
    // Three legacy items: one under a fixed name, one the index store names below, and one that
    // neither source knows.
    backend->put("provider:twilio_auth_token", "tok-1234567890abcdef");
    backend->put("agent:a1:webhook_auth", "Bearer xyz");
    backend->put("provider:unknown_thing", "not a candidate");
    store->set_legacy_accounts({"agent:a1:webhook_auth"});

    auto vault = open();
    EXPECT_EQ(vault.get("provider:twilio_auth_token").value(), "tok-1234567890abcdef");
    EXPECT_EQ(stored(), (SecretMap{{"agent:a1:webhook_auth", "Bearer xyz"},
                                   {"provider:twilio_auth_token", "tok-1234567890abcdef"}}));
    EXPECT_EQ(backend->peek("provider:twilio_auth_token"), std::nullopt);
    EXPECT_EQ(backend->peek("agent:a1:webhook_auth"), std::nullopt);
    // Only known names are probed, so an item under another name is neither copied nor deleted.
    EXPECT_EQ(backend->peek("provider:unknown_thing"), "not a candidate");
    // Deletion comes after the head write.
    auto calls = backend->calls();
    auto head_write = std::find(calls.begin(), calls.end(), MemoryBackend::Call{Op::set, "vault"});
    auto first_delete =
        std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.op == Op::remove; });
    // With this order an interruption leaves a key in both places at worst. Deleting first could
    // lose the only copy.
    EXPECT_LT(head_write, first_delete);
    EXPECT_EQ(stored_index(), (SecretMap{{"agent:a1:webhook_auth", "••••"},
                                         {"provider:twilio_auth_token", "••••cdef"}}));
}

// Migration is all or nothing with regard to reading. Had the vault been created without the
// unreadable name, the next run would find a head, probe nothing more and never pick that key up.
TEST_F(Vault, RefusedLegacyProbeWritesNothingAndIsRetried) {
    backend->put("provider:openai", "sk-legacy");
    backend->set_fault([](Op op, std::string_view name) -> std::optional<AppError> {
        // Refuses a single name that is not even stored; a refused read cannot be taken to mean
        // that the item is absent.
        if (op == Op::get && name == "provider:gemini") return refused();
        return std::nullopt;
    });
    auto vault = open();
    auto r = vault.get("provider:openai");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::secrets);
    EXPECT_EQ(backend->count(Op::set), 0u);
    EXPECT_EQ(backend->count(Op::remove), 0u);
    // The failed load leaves no state behind, so the same handle tries again once the keyring
    // answers.
    EXPECT_FALSE(vault.is_loaded());

    backend->set_fault(nullptr);
    EXPECT_EQ(vault.get("provider:openai").value(), "sk-legacy");
    // The retry completes the whole migration, including the deletion of the old item.
    EXPECT_EQ(backend->peek("provider:openai"), std::nullopt);
}

TEST_F(Vault, FailedLegacyDeleteDoesNotFailTheLoad) {
    backend->put("provider:openai", "sk-legacy");
    backend->set_fault([](Op op, std::string_view) -> std::optional<AppError> {
        if (op == Op::remove) return refused();
        return std::nullopt;
    });
    // The head is already written when the deletion is refused, so the key is served from the
    // vault and the old item merely stays behind.
    EXPECT_EQ(open().get("provider:openai").value(), "sk-legacy");
    EXPECT_EQ(stored(), (SecretMap{{"provider:openai", "sk-legacy"}}));
}

TEST_F(Vault, LegacyItemThatIsNotUtf8StaysWhereItIs) {
    backend->put("provider:openai", "\xff\xfe");
    backend->put("provider:groq", "gsk-ok");
    // The vault is JSON and can hold only valid UTF-8. The bad item is skipped without stopping
    // the migration of the others, and it is not deleted, as no copy of it exists.
    EXPECT_EQ(open().all().value(), (SecretMap{{"provider:groq", "gsk-ok"}}));
    EXPECT_EQ(backend->peek("provider:openai"), "\xff\xfe");
}

// ---- the head item -----------------------------------------------------------------------------

struct HeadCase {
    std::string name;
    // The exact text of the head item, put into the keyring as it stands.
    std::string head;
    std::map<std::string, std::string> chunks;  // chunk items beside the head
    // True when the load must fail; otherwise the vault must read as the single entry k with value
    // v.
    bool corrupt;
    // Prints the case name in test output instead of the raw bytes of the struct.
    friend void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
};

class VaultHeads : public VaultFixture, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(VaultHeads, LoadOrReportCorruption) {
    const HeadCase& c = GetParam();
    backend->put(kHeadItem, c.head);
    for (const auto& [name, text] : c.chunks) backend->put(name, text);
    auto vault = open();
    // all() needs the full contents, so it forces the head, and any chunks it names, to be read.
    auto r = vault.all();
    if (c.corrupt) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::secrets);
        EXPECT_EQ(r.error().message, "The secrets vault in the keyring is corrupted.");
        EXPECT_FALSE(vault.is_loaded());
        // Every operation fails the same way; the damaged vault is never overwritten.
        EXPECT_EQ(vault.set("provider:openai", "sk-new").error().code, ErrorCode::secrets);
        // Even a full replacement has to load first, so it cannot be used to write over a vault
        // that does not read.
        EXPECT_EQ(vault.replace_all({}).error().code, ErrorCode::secrets);
        EXPECT_EQ(backend->count(Op::set), 0u);
        EXPECT_EQ(backend->count(Op::remove), 0u);
        EXPECT_EQ(backend->peek(kHeadItem), c.head);
    } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r.value(), (SecretMap{{"k", "v"}}));
    }
}

// 27 UTF-16 units long, the same in bytes as it is all ASCII. The chunk tests below count on this
// length.
const std::string kText = R"({"v":1,"secrets":{"k":"v"}})";

// Doubled braces are literal ones in fmt. The keys stand in another order than the writer puts
// them, and the reader must accept that too.
std::string chunked_head(std::string_view slot, std::size_t n, const std::string& sha) {
    return fmt::format(R"({{"v":1,"chunks":{{"slot":"{}","n":{},"sha256":"{}"}}}})", slot, n, sha);
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

std::vector<HeadCase> head_cases() {
    const std::string sha = sha256_hex(kText);
    // Pieces of 10 and 17 units: the reader joins what is there and does not require chunks of
    // even size.
    const std::map<std::string, std::string> in_b{{"vault.b.0", kText.substr(0, 10)},
                                                  {"vault.b.1", kText.substr(10)}};
    // Most refused chunk heads differ from the good one in a single point. MissingChunk claims 3
    // pieces where 2 exist, WrongSlotRead names slot a while the pieces lie in b, and
    // UpperCaseDigest changes only the case. In JoinedTextNotAVault the digest matches, but the
    // joined text is a JSON array, so the digest alone does not make a vault valid.
    return {
        {"Inline", kText, {}, false},
        {"VersionNotCompared", R"({"v":2,"secrets":{"k":"v"},"extra":[1]})", {}, false},
        {"SecretsWinOverChunks",
         R"({"v":1,"secrets":{"k":"v"},"chunks":{"slot":"a","n":5,"sha256":"x"}})",
         {},
         false},
        {"Chunked", chunked_head("b", 2, sha), in_b, false},
        {"NoVersion", R"({"secrets":{}})", {}, true},
        {"NeitherForm", R"({"v":1})", {}, true},
        {"NullSecrets", R"({"v":1,"secrets":null})", {}, true},
        {"RepeatedKey", R"({"v":1,"secrets":{},"secrets":{}})", {}, true},
        {"NotJson", "vault", {}, true},
        {"NonTextValue", R"({"v":1,"secrets":{"k":5}})", {}, true},
        {"SlotC", chunked_head("c", 2, sha), in_b, true},
        {"SlotUpper", chunked_head("B", 2, sha), in_b, true},
        {"SlotAb", chunked_head("ab", 2, sha), in_b, true},
        {"NoChunks", chunked_head("b", 0, sha256_hex("")), {}, true},
        {"MissingChunk", chunked_head("b", 3, sha), in_b, true},
        {"WrongSlotRead", chunked_head("a", 2, sha), in_b, true},
        {"UpperCaseDigest", chunked_head("b", 2, upper(sha)), in_b, true},
        {"JoinedTextNotAVault",
         chunked_head("b", 1, sha256_hex("[]")),
         {{"vault.b.0", "[]"}},
         true},
    };
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores and must differ from each other.
INSTANTIATE_TEST_SUITE_P(Cases, VaultHeads, ::testing::ValuesIn(head_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Vault, UnreadableHeadIsAnErrorAndNeverAnEmptyVault) {
    seed({{"provider:openai", "sk-stored"}});
    backend->set_fault([](Op op, std::string_view) -> std::optional<AppError> {
        if (op == Op::get) return refused();
        return std::nullopt;
    });
    auto vault = open();
    // Each operation runs by itself and must report the keyring error. A get that answered nullopt
    // would make a stored key look absent.
    for (auto r :
         {vault.get("provider:openai").error(), vault.all().error(),
          vault.masked("provider:openai").error(), vault.set("provider:groq", "gsk").error()}) {
        EXPECT_EQ(r.code, ErrorCode::secrets);
    }
    // Neither a migration nor a write happened on the strength of the failed read.
    EXPECT_EQ(backend->count(Op::set), 0u);
    EXPECT_EQ(stored(), (SecretMap{{"provider:openai", "sk-stored"}}));
    EXPECT_EQ(vault.known_accounts(), std::nullopt);

    // The error is not remembered: once reads work again, the same handle loads.
    backend->set_fault(nullptr);
    EXPECT_EQ(vault.get("provider:openai").value(), "sk-stored");
}

TEST_F(Vault, RefusedWriteKeepsMemoryKeyringAndIndex) {
    seed({{"provider:openai", "sk-0123456789abcdef"}});
    auto vault = open();
    // Loads first, so that the refused writes below start from known contents in memory and a
    // saved index.
    ASSERT_TRUE(vault.all());
    const auto index_before = stored_index();
    backend->set_fault([](Op op, std::string_view) -> std::optional<AppError> {
        if (op == Op::set) return refused();
        return std::nullopt;
    });
    auto r = vault.set("provider:openai", "sk-replacement-0000");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::secrets);
    // Removing also means writing the vault, so it fails in the same way.
    EXPECT_EQ(vault.remove("provider:openai").error().code, ErrorCode::secrets);
    EXPECT_EQ(vault.get("provider:openai").value(), "sk-0123456789abcdef");
    EXPECT_EQ(stored(), (SecretMap{{"provider:openai", "sk-0123456789abcdef"}}));
    // The index must follow the keyring: saving the new mask before the write succeeded would show
    // a key that was never stored.
    EXPECT_EQ(stored_index(), index_before);
    EXPECT_EQ(vault.masked("provider:openai").value(), "••••cdef");
}

// ---- chunked writing ---------------------------------------------------------------------------

TEST_F(Vault, ChunkedWritesAlternateSlotsAndCleanUp) {
    seed({});
    // The limit applies to writing only. The seeded head is 20 units long, above the limit of 10,
    // and still loads inline.
    auto vault = open(VaultOptions{.chunk_limit = 10});
    ASSERT_TRUE(vault.set("k", "v"));  // {"v":1,"secrets":{"k":"v"}}: 27 units
    // 27 units at a limit of 10 give pieces of 10, 10 and 7 in slot a, the first slot used.
    EXPECT_EQ(backend->peek("vault.a.0"), kText.substr(0, 10));
    EXPECT_EQ(backend->peek("vault.a.1"), kText.substr(10, 10));
    EXPECT_EQ(backend->peek("vault.a.2"), kText.substr(20));
    EXPECT_EQ(backend->peek(kHeadItem),
              R"({"chunks":{"n":3,"sha256":")" + sha256_hex(kText) + R"(","slot":"a"},"v":1})");

    // Forgets the calls of the first write, so that the order checked below belongs to the second
    // one alone.
    backend->clear_calls();
    // Slot a is in use, so this write fills slot b, moves the head over and then deletes the
    // pieces of slot a.
    ASSERT_TRUE(vault.set("k", "w"));
    std::vector<MemoryBackend::Call> removes;
    for (const auto& c : backend->calls()) {
        if (c.op == Op::remove) removes.push_back(c);
    }
    EXPECT_EQ(removes, (std::vector<MemoryBackend::Call>{{Op::remove, "vault.a.2"},
                                                         {Op::remove, "vault.a.1"},
                                                         {Op::remove, "vault.a.0"}}));
    EXPECT_TRUE(backend->peek("vault.b.2").has_value());
    EXPECT_FALSE(backend->peek("vault.a.0").has_value());
    // The head is written after every chunk of its slot.
    auto calls = backend->calls();
    auto head = std::find(calls.begin(), calls.end(), MemoryBackend::Call{Op::set, "vault"});
    auto last_chunk =
        std::find(calls.begin(), calls.end(), MemoryBackend::Call{Op::set, "vault.b.2"});
    // Until the head changes it still names the old slot, whose pieces are untouched. A break
    // between two chunks therefore leaves the old vault whole.
    EXPECT_LT(last_chunk, head);

    // A new run reads the chunked vault back.
    EXPECT_EQ(open().all().value(), (SecretMap{{"k", "w"}}));

    // Inline again under a larger limit: every chunk item of both slots goes.
    auto wide = open(VaultOptions{.chunk_limit = 30});
    // The text is again 27 units, which fits in 30, so the head holds the secrets itself and no
    // chunk is needed.
    ASSERT_TRUE(wide.set("k", "x"));
    for (const auto& [name, text] : backend->items())
        EXPECT_FALSE(name.starts_with("vault.")) << name;
    EXPECT_EQ(backend->peek(kHeadItem), R"({"v":1,"secrets":{"k":"x"}})");
}

TEST_F(Vault, FailedChunkWriteLeavesThePreviousVault) {
    seed({{"k", "v"}});
    auto vault = open(VaultOptions{.chunk_limit = 10});
    ASSERT_TRUE(vault.all());
    backend->set_fault([](Op op, std::string_view name) -> std::optional<AppError> {
        // Refuses the second piece only: vault.a.0 is already written by then, while the head is
        // not.
        if (op == Op::set && name == "vault.a.1") return refused();
        return std::nullopt;
    });
    EXPECT_EQ(vault.set("k", "w").error().code, ErrorCode::secrets);
    // The head still holds the old secrets inline, so the stray piece is not referred to by
    // anything and a new run reads the old value.
    EXPECT_EQ(backend->peek(kHeadItem), kText);
    EXPECT_EQ(open().all().value(), (SecretMap{{"k", "v"}}));
    // The chunk written before the failure is cleaned up by the next successful write.
    backend->set_fault(nullptr);
    ASSERT_TRUE(vault.set("k", "w"));
    EXPECT_EQ(open().all().value(), (SecretMap{{"k", "w"}}));
}

// ---- what older versions left --------------------------------------------------------------------

// Keys an older version wrote beside the vault after the upgrade are listed by their masks (this
// folder's older form over the shared one), kept for later runs, never used; the owner takes them
// (each over this folder's own) or deletes them, and the older items go either way.
TEST_F(Vault, KeysOlderVersionsLeftAreListedAndTakenOrDeletedOnlyWhenAsked) {
    // Both passes share one keyring and store. The second can start over because the first must
    // have removed every older item and the saved list.
    for (const bool take : {true, false}) {
        SCOPED_TRACE(take ? "take" : "delete");
        seed({{"provider:openai", "sk-own-key-0123456789OWN1"}});
        // The shared form holds both accounts and the folder form only groq, so one account tests
        // precedence and the other a value with a single source.
        backend->put_older(OlderOrigin::shared, "vault",
                           R"({"v":1,"secrets":{"provider:openai":"sk-older-0123456789OLD1","provider:groq":"gsk-older-0123456789OLD2"}})");
        backend->put_older(OlderOrigin::folder, "vault", R"({"v":1,"secrets":{"provider:groq":"gsk-folder-0123456789OLD3"}})");
        // For groq the folder's key wins, so the mask ends in OLD3 and not OLD2. The openai key
        // exists only in the shared form and gives OLD1.
        const SecretMap left{{"provider:groq", "••••OLD3"}, {"provider:openai", "••••OLD1"}};

        auto vault = open();
        EXPECT_EQ(vault.left_by_older(), std::nullopt) << "known only once the vault was read";
        // The vault's own key is served although an older one is listed for the same account.
        EXPECT_EQ(vault.get("provider:openai").value(), "sk-own-key-0123456789OWN1");
        // A key found only among the older ones counts as absent until the owner takes it.
        EXPECT_EQ(vault.get("provider:groq").value(), std::nullopt);
        EXPECT_EQ(vault.left_by_older(), left);
        EXPECT_EQ(open().left_by_older(), left) << "a later run that reads no keyring still lists them";

        if (take) {
            // Returns the masks of what was taken. The older openai key now replaces the vault's
            // own, which is why this happens only on request.
            EXPECT_EQ(vault.take_left().value(), left);
            EXPECT_EQ(stored(), (SecretMap{{"provider:groq", "gsk-folder-0123456789OLD3"},
                                           {"provider:openai", "sk-older-0123456789OLD1"}}));
        } else {
            ASSERT_TRUE(vault.drop_left());
            // Dropping leaves the vault's contents exactly as they were.
            EXPECT_EQ(stored(), (SecretMap{{"provider:openai", "sk-own-key-0123456789OWN1"}}));
        }
        for (auto origin : {OlderOrigin::shared, OlderOrigin::folder}) EXPECT_TRUE(backend->older_items(origin).empty());
        // This handle has read the keyring and knows that nothing is left, hence an empty map. The
        // new handle below has neither read it nor found a saved list, hence nullopt.
        EXPECT_EQ(vault.left_by_older(), SecretMap{});
        EXPECT_EQ(store->left_text(), std::nullopt);
        EXPECT_EQ(open().left_by_older(), std::nullopt);
    }
}

// What older versions left is never worth failing a load for, and a refused deletion keeps it
// listed.
TEST_F(Vault, UnreadableLeftoversDoNotFailTheLoad) {
    seed({{"provider:openai", "sk-own-key-0123456789OWN1"}});
    backend->put_older(OlderOrigin::shared, "vault", "not a vault");
    auto vault = open();
    EXPECT_EQ(vault.get("provider:openai").value(), "sk-own-key-0123456789OWN1");
    // Nothing can be listed from text that does not parse, so the answer is unknown rather than
    // empty.
    EXPECT_EQ(vault.left_by_older(), std::nullopt);
    // Asked for directly, the same text is an error, and the vault's own key stays as it was.
    EXPECT_EQ(vault.take_left().error().code, ErrorCode::secrets);
    EXPECT_EQ(stored(), (SecretMap{{"provider:openai", "sk-own-key-0123456789OWN1"}}));
    backend->set_fault([](Op op, std::string_view name) -> std::optional<AppError> {
        // The in-memory keyring reports the deletion of older items under this name, so ordinary
        // removals still pass.
        if (op == Op::remove && name == "(older)") return refused();
        return std::nullopt;
    });
    EXPECT_EQ(vault.drop_left().error().code, ErrorCode::secrets);
    EXPECT_FALSE(backend->older_items(OlderOrigin::shared).empty());
}

// A vault whose folder identity does not read: every use says why (in the language of the moment),
// no mask is shown whatever the database kept, nothing is written anywhere.
TEST_F(Vault, UnreadableVaultSaysWhyAndShowsNoMasks) {
    // One text in Romanian, English, Italian and Spanish, so the checks can tell which language
    // was used.
    constexpr i18n::Text kWhy{"de ce", "why", "perché", "por qué"};
    // A mask that would be shown if the index were trusted. It must stay hidden, because this
    // vault cannot tell whether the row belongs to its keys.
    store->set_text(R"({"provider:openai":"••••1111"})");
    // Takes a function rather than a finished error, so the reason can be put together anew for
    // each use.
    auto vault = Secrets::unreadable([&] { return AppError::make(ErrorCode::secrets, i18n::Phrase(kWhy)); });
    vault.attach_index(store);
    // Display gets a successful answer without a mask, not an error; operations that need the
    // value itself return the reason.
    EXPECT_EQ(vault.masked("provider:openai").value(), std::nullopt);
    EXPECT_EQ(vault.known_accounts(), std::nullopt);
    EXPECT_EQ(vault.get("provider:openai").error().message, "why");
    EXPECT_EQ(vault.set("provider:openai", "sk-0123456789abcdef").error().message, "why");
    {
        i18n::ScopedLanguage italian{i18n::UiLanguage::it};
        EXPECT_EQ(vault.require("provider:openai", "OpenAI").error().message, "perché");
        EXPECT_EQ(vault.unreadable_error()->message, "perché");
    }
    EXPECT_EQ(store->saves(), 0u);
    EXPECT_EQ(backend_calls(), 0u);
    // An ordinary vault reports no such error, so the presence of a value here tells the two kinds
    // apart.
    EXPECT_EQ(open().unreadable_error(), std::nullopt);
}

// A vault that waits for its keys (its folder's identity not made yet: a disk without room): every
// use asks again and, until the answer comes, says why (in the language of the moment), shows no
// masks and touches neither the keyring nor the index store. Once the answer comes, the same handle
// and every copy made before it (the state's, the engine's) are that folder's vault: the index
// attached meanwhile is read, a key saved through one copy is listed through another, and nothing
// asks for the keys again.
TEST_F(Vault, AWaitingVaultSaysWhyUntilItReachesItsKeysThenEveryCopyIsThatFoldersVault) {
    constexpr i18n::Text kWhy{"de ce", "why", "perché", "por qué"};
    seed({{"provider:openai", "sk-own-key-0123456789111"}});
    store->set_text(R"({"provider:openai":"••••9111"})");
    bool reachable = false;
    int asked = 0;
    // The function captures reachable and asked by reference. Both are declared before the handle,
    // so they outlive it and the test can change the answer midway.
    auto vault = Secrets::waiting([&]() -> Result<Secrets> {
        ++asked;
        if (!reachable) return fail(AppError::make(ErrorCode::secrets, i18n::Phrase(kWhy)));
        // Returns a vault without an index. The one attached to the waiting handle has to be
        // carried over to it.
        return Secrets(backend);
    });
    // Copied before the index is attached and before the keys are reached, so it sees either only
    // through the shared state.
    const Secrets engines = vault;
    vault.attach_index(store);

    EXPECT_EQ(vault.masked("provider:openai").value(), std::nullopt);
    EXPECT_EQ(engines.known_accounts(), std::nullopt);
    EXPECT_EQ(vault.left_by_older(), std::nullopt);
    // While nothing is known, the answer is the cautious one: a prompt may come.
    EXPECT_TRUE(engines.would_prompt("provider:openai"));
    EXPECT_EQ(vault.get("provider:openai").error().message, "why");
    EXPECT_EQ(engines.set("provider:groq", "gsk-0123456789abcdef").error().message, "why");
    {
        i18n::ScopedLanguage italian{i18n::UiLanguage::it};
        EXPECT_EQ(engines.require("provider:openai", "OpenAI").error().message, "perché");
        EXPECT_EQ(vault.unreadable_error()->message, "perché");
    }
    // Eight uses so far: masked, known_accounts, left_by_older, would_prompt, get, set, require
    // and unreadable_error. Copying the handle and attaching the index do not ask.
    EXPECT_EQ(asked, 8) << "a use that did not ask for the keys again";
    EXPECT_EQ(backend_calls(), 0u);
    EXPECT_EQ(store->saves(), 0u);

    reachable = true;
    // The ninth request gets the keys, here through the copy, and the mask comes from the index
    // attached through the other handle.
    EXPECT_EQ(engines.masked("provider:openai").value(), "••••9111") << "the index attached meanwhile not read";
    EXPECT_EQ(backend_calls(), 0u) << "the index answers before the keyring, as in a vault opened so";
    // Setting a value needs the full contents, so this is where the keyring is first read; the
    // seeded openai key must survive the write.
    EXPECT_EQ(engines.set("provider:groq", "gsk-0123456789abcdef").value(), "••••cdef");
    EXPECT_EQ(vault.masked("provider:groq").value(), "••••cdef");
    EXPECT_EQ(vault.unreadable_error(), std::nullopt);
    EXPECT_EQ(vault.require("provider:openai", "OpenAI").value(), "sk-own-key-0123456789111");
    EXPECT_EQ(stored(), (SecretMap{{"provider:groq", "gsk-0123456789abcdef"}, {"provider:openai", "sk-own-key-0123456789111"}}));
    EXPECT_EQ(stored_index(), (SecretMap{{"provider:groq", "••••cdef"}, {"provider:openai", "••••9111"}}));
    // Of all the uses after the keys were reached, only the first asked, which makes 8 + 1.
    EXPECT_EQ(asked, 9) << "asked for the keys once they were reached";
}

}  // namespace
}  // namespace vortell::secrets
