#include "engine/finish/stale_calls.h"

#include <algorithm>
#include <unordered_map>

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

// The recording of a killed call, repaired: its end [ms since the epoch] and the file, when it
// holds audio. False when there is no file to repair.
bool repair_recording(const std::filesystem::path& recordings, const db::calls::StaleCall& call, CallWriter& writer) {
    // Without a start the recording tells no end: the call ends where the close puts it.
    if (!plain_id(call.id) || !call.started_at) return false;
    const auto path = recordings / (call.id + ".wav");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return false;
    auto data = audio::repair_recording(path);
    if (!data) {
        logger().warn("motor: înregistrarea apelului {} nu s-a putut repara: {}", call.id, data.error().message);
        return false;
    }
    const std::int64_t audio_ms = static_cast<std::int64_t>(*data) / 32;  // 16-bit at 16 kHz
    std::optional<std::string> kept;
    if (*data > 0) kept = path.string();
    auto set = writer.set_stale_end(call.id, *call.started_at + audio_ms, kept);
    if (!set) {
        logger().warn("motor: apelul {} rămas „live”: {}", call.id, set.error().message);
        return false;
    }
    logger().info("motor: apelul {} rămas „live” se încheie după {} ms de înregistrare", call.id, audio_ms);
    return true;
}

}  // namespace

Result<std::uint64_t> close_stale_calls(db::Db& db, const std::filesystem::path& recordings, CallWriter& writer) {
    const auto stale = VT_TRY(db.with([](db::Conn& c) { return db::calls::stale_live(c); }));
    std::unordered_map<std::string, const store::UnsavedEnd*> unsaved;
    for (const auto& end : writer.previous_ends()) unsaved[end.call_id] = &end;
    std::unordered_map<std::string, std::uint32_t> waited;
    for (const auto& w : writer.previous_waiting()) waited[w.call_id] = w.turns;
    std::uint64_t closed = 0;
    for (const auto& call : stale) {
        if (auto it = unsaved.find(call.id); it != unsaved.end()) {
            db::calls::CallFinish finish = it->second->finish;
            if (!finish.error && it->second->turns_lost > 0) {
                finish.error = turns_not_saved(it->second->turns_lost).stored();
            } else if (!it->second->whole && !finish.error) {
                finish.error = not_all_saved().stored();
            }
            auto ended = writer.finish(call.id, finish);
            if (!ended) {
                logger().warn("motor: apelul {} rămas „live”: {}", call.id, ended.error().message);
            } else {
                logger().info("motor: apelul {} se încheie cum s-a încheiat ({}), nu cum a rămas când discul era plin",
                              call.id, finish.end_reason ? finish.end_reason->describe() : "?");
            }
            continue;
        }
        (void)repair_recording(recordings, call, writer);
        // Lines it said while the disk was full, which the kill lost: its error counts them.
        const auto lost = waited.find(call.id);
        auto shut = writer.close_stale(call.id, lost == waited.end() ? 0 : lost->second);
        if (!shut) return fail(shut.error());
        ++closed;
    }
    writer.previous_ends_taken();
    return closed;
}

}  // namespace vortell::engine
