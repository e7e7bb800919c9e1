#include "app/events.h"

#include "app/log_impl.h"
#include "core/log.h"

namespace vortell::app {

Events::SubscriptionId Events::subscribe(std::shared_ptr<bridge::EventSink> sink) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<List>(*sinks_);
    const SubscriptionId id = next_id_++;
    next->push_back(Entry{id, std::move(sink)});
    sinks_ = std::move(next);
    return id;
}

void Events::unsubscribe(SubscriptionId id) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<List>();
    for (const auto& e : *sinks_) {
        if (e.id != id) next->push_back(e);
    }
    sinks_ = std::move(next);
}

std::size_t Events::sink_count() const {
    std::lock_guard lock(mu_);
    return sinks_->size();
}

void Events::emit_text(std::string_view name, const std::string& payload_json) const {
    std::shared_ptr<const List> sinks;
    {
        // Only the list pointer is copied under the lock; the sinks run outside it.
        std::lock_guard lock(mu_);
        sinks = sinks_;
    }
    for (const auto& e : *sinks) {
        Result<void> r;
        try {
            r = e.sink->emit(name, payload_json);
        } catch (const std::exception& ex) {
            r = fail(AppError::internal(ex.what()));
        }
        if (!r) logger().warn("nu am putut emite {}: {}", name, r.error().message);
    }
}

void Events::emit_json(std::string_view name, const json::Ordered& payload) const {
    // Text that is not UTF-8 is replaced rather than thrown on: an emit never fails its caller.
    emit_text(name, json::dump(payload));
}

void Events::data_changed(models::DataEntity entity, std::optional<std::string_view> id) const {
    models::DataChangedEvent ev;
    ev.entity = entity;
    if (id) ev.id = std::string(*id);
    emit(event_names::kDataChanged, ev);
}

}  // namespace vortell::app
