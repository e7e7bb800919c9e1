// vortell-db-open <file> [--at-version N]
// Creates or migrates a database file the way the application does, so that its schema can be
// inspected with the sqlite3 program. With --at-version the file is built up to version N only
// (no pragmas of the shared handle), as an older installation would have left it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/db.h"
#include "db/functions.h"
#include "db/migrations.h"

using namespace vortell;

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::string_view(argv[2]) == "--at-version")) {
        std::fprintf(stderr, "usage: %s <file> [--at-version N]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    if (argc == 4) {
        const long version = std::strtol(argv[3], nullptr, 10);
        auto conn = db::Conn::open(path);
        if (!conn) {
            std::fprintf(stderr, "%s\n", conn.error().text().c_str());
            return 1;
        }
        if (auto r = db::register_functions(*conn); !r) {
            std::fprintf(stderr, "%s\n", r.error().text().c_str());
            return 1;
        }
        if (auto r = db::migrate_to(*conn, static_cast<std::uint32_t>(version)); !r) {
            std::fprintf(stderr, "%s\n", r.error().text().c_str());
            return 1;
        }
        std::printf("%s: schema v%ld\n", path.c_str(), version);
        return 0;
    }
    auto handle = db::Db::open(path);
    if (!handle) {
        std::fprintf(stderr, "%s\n", handle.error().text().c_str());
        return 1;
    }
    std::printf("%s: schema v%u\n", path.c_str(), (*handle)->schema_version().value_or(0));
    return 0;
}
