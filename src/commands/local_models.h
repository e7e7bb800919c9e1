// The local models' place in the application: the service built while the commands are
// registered (its view installed in the provider registry), the start-up task and the shutdown
// step, and the nine commands of the local models screen (the eight of its catalogue, downloads,
// imports and server, and `local_repair` for an installed model whose shared data went missing).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/state.h"
#include "local_models/engines/embedder.h"
#include "local_models/engines/engines.h"

namespace vortell::commands::local_models {

// The local engines of the process (null before the commands are registered).
std::shared_ptr<vortell::local_models::Engines> engines();

// The in-process E5 model while it is installed and verified, else none (the knowledge base's
// local embedder).
std::shared_ptr<vortell::local_models::Embedder> e5_embedder(app::AppState& state);

// The start-up task: installs whisper.cpp's log hook, logs how many models are ready and starts
// loading the Whisper models of the active agents (at most two).
boost::asio::awaitable<void> on_startup(app::AppState& state);
// Cancels every download and lets the engines go (bounded, about 3 s at most).
void on_shutdown(app::AppState& state);

}  // namespace vortell::commands::local_models
