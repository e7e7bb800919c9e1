#include "engine/finish/stale_calls.h"

#include <algorithm>

#include "db/calls.h"
#include "engine/audio/recorder.h"
#include "engine/common/log_impl.h"

namespace vortell::engine {

namespace {

// A call id names a file of the recordings folder only when it is a plain short id.
bool plain_id(const std::string& id) {
    return !id.empty() && id.size() <= 32 &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

}  // namespace

Result<std::uint64_t> close_stale_calls(db::Db& db, const std::filesystem::path& recordings) {
    const auto stale = VT_TRY(db.with([](db::Conn& c) { return db::calls::stale_live(c); }));
    for (const auto& call : stale) {
        if (!plain_id(call.id)) continue;
        const auto path = recordings / (call.id + ".wav");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) continue;
        auto data = audio::repair_recording(path);
        if (!data) {
            logger().warn("motor: înregistrarea apelului {} nu s-a putut repara: {}", call.id, data.error().message);
            continue;
        }
        const std::int64_t audio_ms = static_cast<std::int64_t>(*data) / 32;  // 16-bit at 16 kHz
        std::optional<std::string> kept;
        if (*data > 0) kept = path.string();
        auto set = db.with([&](db::Conn& c) { return db::calls::set_stale_end(c, call.id, call.started_at + audio_ms, kept); });
        if (!set) {
            logger().warn("motor: apelul {} rămas „live”: {}", call.id, set.error().message);
            continue;
        }
        logger().info("motor: apelul {} rămas „live” se încheie după {} ms de înregistrare", call.id, audio_ms);
    }
    return db.with([](db::Conn& c) { return db::calls::close_stale_live(c); });
}

}  // namespace vortell::engine
