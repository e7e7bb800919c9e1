/*
 * Runs small queries for the database tests and reports a failure as a non-fatal expectation, so
 * the calling test goes on with a fallback value.
 */
#include "db_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vortell::db::test {

std::string scalar(Conn& c, const std::string& sql) {
    auto r = c.query_opt(sql, [](const Row& row) -> Result<std::string> {
        if (row.is_null(0)) return std::string();
        // Text is tried first; an integer such as a count then becomes decimal text.
        auto t = row.text(0);
        if (t) return *t;
        auto i = row.i64(0);
        if (i) return std::to_string(*i);
        return fail(t.error());
    });
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
    if (!r || !*r) return "";
    return **r;
}

std::int64_t count(Conn& c, const std::string& sql) {
    auto r = c.query_i64(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
    // No real row count is -1, so comparisons fail too.
    return r ? *r : -1;
}

DbPtr open_fresh(const TempDir& dir, const std::string& name) {
    auto db = Db::open(dir.file(name));
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
    return db ? *db : nullptr;
}

}  // namespace vortell::db::test
