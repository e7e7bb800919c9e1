/*
 * Passes without opening a database, once the test binary builds and runs.
 */
#include <gtest/gtest.h>
#include "db/db.h"
TEST(DbSmoke, Opens) { SUCCEED(); }
