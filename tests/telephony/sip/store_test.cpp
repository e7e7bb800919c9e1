// The SIP account store against a real migrated database: rows written and read back, the
// errors of missing rows, unreadable rows, the carriers' accounts, the cascade to numbers, the
// view with its masked password, and passwords left behind by deleted accounts.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "db/numbers.h"
#include "secrets/accounts.h"
#include "secrets/memory_backend.h"
#include "telephony/sip/passwords.h"
#include "telephony/sip/store.h"

namespace vortell::telephony::sip {
namespace {

// Runs the account store on a fresh in-memory database per test, reaching the connection through
// the shared db_ handle. Most rows go in through the store itself; raw SQL is used where a test
// needs chosen timestamps or values the store would not write. Passwords are kept in a vault under
// a name made from the account id, not in the row, so the last two tests pair the database with a
// vault over a memory backend that can be told to fail.
class SipStore : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_app_lang(i18n::UiLanguage::en);
        // An in-memory SQLite database exists only as long as its connection, so this one
        // connection is moved along into db_ and never reopened.
        auto conn = db::Conn::open(":memory:");
        ASSERT_TRUE(conn) << conn.error();
        auto ready = db::init_connection(std::move(*conn));
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an
        // empty db_.
        ASSERT_TRUE(ready) << ready.error();
        db_ = db::Db::adopt(std::move(*ready));
    }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }

    template <class F>
    auto with(F&& f) {
        return db_->with(std::forward<F>(f));
    }
    StoredAccount add(SipAccountKind kind, const char* label, SipConfig config = {}) {
        // Accounts made here are always enabled. A refused insert has no value to return, so a
        // test cannot go on with a half-made account.
        return with([&](db::Conn& c) { return store::insert(c, kind, label, true, config); }).value();
    }
    // ASSERT macros only return from the function they stand in: a failing statement is reported,
    // but the calling test carries on.
    void raw(const std::string& sql) { ASSERT_TRUE(with([&](db::Conn& c) { return c.exec(sql); })); }

    db::DbPtr db_;
};

TEST_F(SipStore, InsertReadsBackWhatWasWritten) {
    SipConfig config;
    config.server = "pbx.example.com";
    config.username = "100";
    config.codecs = {Codec::pcma};
    const auto a = add(SipAccountKind::generic, "  Office  ", config);
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.label, "Office");
    EXPECT_EQ(a.kind, SipAccountKind::generic);
    EXPECT_EQ(a.config, config);
    EXPECT_EQ(a.created_at, a.updated_at);
    EXPECT_GT(a.created_at, 0);
    // Compares the whole account, so a column lost in writing or in reading shows up here.
    EXPECT_EQ(with([&](db::Conn& c) { return store::get(c, a.id); }).value(), a);
    // The column holds the compact JSON form, never a password.
    const auto text = with([&](db::Conn& c) {
        // Reads the column directly, past the store's own reader, to check the stored text and not
        // only what it is parsed into.
        return c.query_one("SELECT config FROM sip_accounts WHERE id = ?1", [](const db::Row& r) { return r.text(0); },
                           a.id);
    });
    EXPECT_EQ(text.value(), json::to_text(config));
}

TEST_F(SipStore, UpdateKeepsKindAndCreationTime) {
    const auto a = add(SipAccountKind::zadarma, "Zadarma");
    SipConfig changed;
    changed.server = "sip.zadarma.com";
    // The update takes no kind, so the kind can only come from the existing row. Label, enabled
    // flag and configuration are replaced.
    const auto b = with([&](db::Conn& c) { return store::update(c, a.id, " Z ", false, changed); }).value();
    EXPECT_EQ(b.kind, SipAccountKind::zadarma);
    EXPECT_EQ(b.created_at, a.created_at);
    // Not strictly greater: both writes can fall within the same clock tick.
    EXPECT_GE(b.updated_at, a.updated_at);
    EXPECT_EQ(b.label, "Z");
    EXPECT_FALSE(b.enabled);
    EXPECT_EQ(b.config, changed);
}

TEST_F(SipStore, MissingRowsAreNotFoundAndWriteNothing) {
    // One real row, so that the count at the end shows the failed calls neither added nor removed
    // anything.
    add(SipAccountKind::generic, "Office");
    const auto get = with([](db::Conn& c) { return store::get(c, "nope"); });
    const auto update = with([](db::Conn& c) { return store::update(c, "nope", "x", true, SipConfig{}); });
    const auto remove = with([](db::Conn& c) { return store::remove(c, "nope"); });
    // Reading, updating and removing must fail alike, with the same code and the same sentence.
    for (const AppError& e : {get.error(), update.error(), remove.error()}) {
        EXPECT_EQ(e.code, ErrorCode::not_found);
        EXPECT_EQ(e.message, "The SIP account doesn't exist.");
    }
    EXPECT_EQ(with([](db::Conn& c) { return store::list(c); }).value().size(), 1u);
}

TEST_F(SipStore, ListOldestFirstAndCarrierAccounts) {
    // The rows go in as b, a, c with creation times 20, 10 and 30, so the expected order a, b, c
    // cannot be plain insertion order.
    raw("INSERT INTO sip_accounts (id, kind, label, enabled, config, created_at, updated_at) VALUES "
        "('b', 'telnyx', 'T', 1, '{}', 20, 20), ('a', 'generic', 'G', 0, '{}', 10, 10), "
        "('c', 'zadarma', 'Z', 1, '{}', 30, 30)");
    const auto all = with([](db::Conn& c) { return store::list(c); }).value();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "a");
    EXPECT_FALSE(all[0].enabled);
    EXPECT_EQ(all[2].id, "c");
    EXPECT_EQ(with([](db::Conn& c) { return store::telnyx(c); }).value()->id, "b");
    EXPECT_EQ(with([](db::Conn& c) { return store::zadarma(c); }).value()->id, "c");
    // A carrier without an account is a successful lookup with an empty value, not the not_found
    // error that get returns.
    EXPECT_EQ(with([](db::Conn& c) { return store::twilio(c); }).value(), std::nullopt);
}

TEST_F(SipStore, RowsReadAsFarAsTheyRead) {
    // Makes SQLite accept values that CHECK constraints would refuse, so that rows no normal write
    // produces can be read back.
    raw("PRAGMA ignore_check_constraints = ON");
    raw("INSERT INTO sip_accounts (id, kind, label, enabled, config, created_at, updated_at) VALUES "
        "('odd', 'asterisk', 'Odd', 7, '{\"server\":\"pbx\",\"old_key\":1}', 1, 1), "
        "('twice', 'generic', 'Twice', 1, '{\"mode\":\"register\",\"mode\":\"register\"}', 2, 2), "
        "('bad', 'generic', 'Bad', 1, '{\"mode\":\"dial-up\"}', 3, 3)");
    const auto odd = with([](db::Conn& c) { return store::get(c, "odd"); }).value();
    // A kind that is not known reads as generic, an enabled value of 7 reads as true, and the
    // extra key "old_key" does not stop the server from being read.
    EXPECT_EQ(odd.kind, SipAccountKind::generic);
    EXPECT_TRUE(odd.enabled);
    EXPECT_EQ(odd.config.server, "pbx");
    // A key given twice (no writer of this version does that): the last counts.
    EXPECT_TRUE(with([](db::Conn& c) { return store::get(c, "twice"); }).value().enabled);
    // A configuration that does not read is an account that never registers; it is still listed,
    // and the other rows with it.
    const auto bad = with([](db::Conn& c) { return store::get(c, "bad"); }).value();
    // The column says 1, but the mode "dial-up" is not a known one, so the account comes back
    // disabled with its label intact.
    EXPECT_FALSE(bad.enabled);
    EXPECT_EQ(bad.label, "Bad");
    EXPECT_EQ(with([](db::Conn& c) { return store::list(c); }).value().size(), 3u);
}

TEST_F(SipStore, DeletingAnAccountDeletesItsNumbers) {
    const auto a = add(SipAccountKind::generic, "Office");
    const auto b = add(SipAccountKind::generic, "Branch");
    ASSERT_TRUE(with([&](db::Conn& c) { return db::numbers::insert_sip(c, a.id, "100", ""); }));
    ASSERT_TRUE(with([&](db::Conn& c) { return db::numbers::insert_sip(c, a.id, "+40700000101", ""); }));
    // The same number "100" under a second account: it must be accepted here and must survive the
    // removal of the first account.
    ASSERT_TRUE(with([&](db::Conn& c) { return db::numbers::insert_sip(c, b.id, "100", ""); }));
    EXPECT_EQ(with([&](db::Conn& c) { return store::number_count(c, a.id); }).value(), 2u);
    ASSERT_TRUE(with([&](db::Conn& c) { return store::remove(c, a.id); }));
    // Counting for an account that is gone gives zero, not an error.
    EXPECT_EQ(with([&](db::Conn& c) { return store::number_count(c, a.id); }).value(), 0u);
    // Counts the whole table, so rows left without an account would show: three went in, the two
    // of the first account are gone, one remains.
    EXPECT_EQ(with([](db::Conn& c) { return c.query_i64("SELECT count(*) FROM numbers"); }).value(), 1);
}

TEST_F(SipStore, ViewShowsOnlyTheMaskedPassword) {
    auto keyring = std::make_shared<secrets::MemoryBackend>();
    const secrets::Secrets vault(keyring);
    const auto a = add(SipAccountKind::generic, "Office");
    SipRegStatus registered;
    registered.state = SipRegState::registered;

    auto view = store::to_ui(*db_, vault, a, registered).value();
    // Nothing is stored in the vault for this account yet, so there is no mask at all, which tells
    // "no password" apart from a hidden one.
    EXPECT_EQ(view.password_masked, std::nullopt);
    EXPECT_EQ(view.status, registered);

    ASSERT_TRUE(vault.set(secrets::sip_password_account(a.id), "s3cret-pass"));
    view = store::to_ui(*db_, vault, a, {}).value();
    // Four dots for a password of eleven characters: the mask does not give away the length.
    EXPECT_EQ(view.password_masked, std::optional<std::string>("\u2022\u2022\u2022\u2022"));
    // Searches the whole JSON form, so the password cannot slip out through another field either.
    EXPECT_EQ(json::to_text(view).find("s3cret"), std::string::npos);

    // A vault that cannot answer shows no mask; the view still comes.
    auto refusing = std::make_shared<secrets::MemoryBackend>();
    refusing->set_fault([](auto, auto) { return AppError::make(ErrorCode::secrets, "locked"); });
    EXPECT_EQ(store::to_ui(*db_, secrets::Secrets(refusing), a, {}).value().password_masked, std::nullopt);
}

TEST_F(SipStore, PasswordsOfDeletedAccountsAreReconciled) {
    auto keyring = std::make_shared<secrets::MemoryBackend>();
    const secrets::Secrets vault(keyring);
    const auto kept = add(SipAccountKind::generic, "Kept");
    const auto gone = add(SipAccountKind::generic, "Gone");
    ASSERT_TRUE(vault.set(secrets::sip_password_account(kept.id), "kept-pass"));
    ASSERT_TRUE(vault.set(secrets::sip_password_account(gone.id), "gone-pass"));
    // An entry that is not a SIP password. Reconciling must leave it alone although no account row
    // matches it.
    ASSERT_TRUE(vault.set("provider:openai", "sk-test-key-0123456789"));
    // Removes the row only; the password stays behind in the vault for the steps below.
    ASSERT_TRUE(with([&](db::Conn& c) { return store::remove(c, gone.id); }));

    // The keyring refuses the removal: the password stays, and nothing is lost.
    keyring->set_fault([](secrets::MemoryBackend::Op op, std::string_view) -> std::optional<AppError> {
        if (op == secrets::MemoryBackend::Op::set) return AppError::make(ErrorCode::secrets, "locked");
        return std::nullopt;
    });
    EXPECT_FALSE(forget_password(vault, gone.id));
    // The result counts passwords really removed, so a refused removal gives 0 and can be tried
    // again later.
    EXPECT_EQ(reconcile_passwords(*db_, vault), 0u);
    EXPECT_EQ(vault.get(secrets::sip_password_account(gone.id)).value(), std::optional<std::string>("gone-pass"));

    // Takes the fault away, and the same call now succeeds: one password goes, that of the deleted
    // account.
    keyring->set_fault({});
    EXPECT_EQ(reconcile_passwords(*db_, vault), 1u);
    EXPECT_EQ(vault.get(secrets::sip_password_account(gone.id)).value(), std::nullopt);
    EXPECT_EQ(vault.get(secrets::sip_password_account(kept.id)).value(), std::optional<std::string>("kept-pass"));
    EXPECT_EQ(vault.get("provider:openai").value(), std::optional<std::string>("sk-test-key-0123456789"));
    // A second run finds nothing to do, so it can be repeated without harm to the passwords that
    // remain.
    EXPECT_EQ(reconcile_passwords(*db_, vault), 0u);
}

}  // namespace
}  // namespace vortell::telephony::sip
