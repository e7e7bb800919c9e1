// A fresh database in a private folder for the store tests of numbers, documents, the knowledge
// tree and the carrier and tool-server steps, with English messages and a few row helpers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/i18n.h"
#include "db/agents.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/knowledge_tree.h"
#include "db/templates.h"
#include "db_support.h"

namespace vortell::db::test {

// Unwraps a result; an error fails the test and ends it (gtest reports the exception).
template <class T>
T take_ok(Result<T>&& r, const char* what) {
    // Records the failure under the expression's source text, then throws: gtest's ASSERT macros
    // need a function returning void, and this one may have to return a value.
    if (!r) {
        ADD_FAILURE() << what << ": " << r.error().message;
        throw std::runtime_error("unexpected error");
    }
    // A Result<void> holds nothing to move out, so for void this branch is dropped at compile time
    // and the function simply ends.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}
#define VT_OK(expr) ::vortell::db::test::take_ok((expr), #expr)

class StoreTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Must stay declared after dir: members are built in order and destroyed in reverse, so the
    // folder exists before the database opens and outlives it.
    DbPtr db = open_fresh(dir);
    i18n::ScopedLanguage english{i18n::UiLanguage::en};

    template <class F>
    auto w(F&& f) {
        return db->with(std::forward<F>(f));
    }

    std::string agent(const std::string& name) {
        // The id follows from the name, so agent("A") gives "agent-A" and tests can spell it out;
        // a second agent of that name gets the same id.
        const std::string id = "agent-" + name;
        auto r =
            db->with([&](Conn& c) { return agents::insert(c, id, templates::blank_input(name)); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return id;
    }
    std::string sip_account(const std::string& id, const std::string& kind = "generic") {
        auto r = db->with([&](Conn& c) {
            return c.execute(
                "INSERT INTO sip_accounts (id, kind, label, enabled, config, created_at, "
                "updated_at) "
                "VALUES (?1, ?2, ?1, 1, '{}', 0, 0)",
                id, kind);
        });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return id;
    }
    std::string folder(const std::string& name,
                       const std::optional<std::string>& parent = std::nullopt) {
        auto r = db->with([&](Conn& c) { return knowledge::create_folder(c, name, parent); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        // A failed insert is recorded but doesn't stop the test, which carries on with an empty
        // id.
        return r ? r->id : "";
    }
    std::string doc(const std::string& name,
                    const std::optional<std::string>& folder_id = std::nullopt,
                    models::DocKind kind = models::DocKind::md) {
        auto r = db->with(
            [&](Conn& c) { return documents::insert_in(c, name, kind, "", 10, folder_id); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return r ? r->id : "";
    }
    void exec(const std::string& sql) {
        auto r = db->with([&](Conn& c) { return c.exec(sql); });
        EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
    }
    // A failed query reads as "?", so a comparison with the expected text fails instead of
    // throwing.
    std::string q(const std::string& sql) {
        return db->with([&](Conn& c) -> Result<std::string> { return scalar(c, sql); })
            .value_or("?");
    }
    // Errors give -1, which no count(*) returns, so a check for 0 rows can't pass on a broken
    // query.
    std::int64_t n(const std::string& sql) {
        return db->with([&](Conn& c) -> Result<std::int64_t> { return count(c, sql); })
            .value_or(-1);
    }
};

}  // namespace vortell::db::test
