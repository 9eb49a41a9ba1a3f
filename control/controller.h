#pragma once

#include <chrono>
#include <memory>

#include "control/agents.h"
#include "control/base/api.h"
#include "control/setup/config.h"

namespace control {

// What tests change: agent stop limits and the time limit of one download exchange.
struct ControllerOptions {
  AgentOptions agent;
  std::chrono::milliseconds download_timeout = std::chrono::seconds(600);
};

// The controller: registries of installed packages and agents for one Agency connection at a
// time, and the handlers of the six commands. Handlers answer at once and leave slow work to
// background tasks that the controller owns and joins when it is destroyed; destroying it also
// kills every agent process it launched.
[[nodiscard]] std::shared_ptr<base::MainControl> NewController(setup::Config config,
                                                               ControllerOptions options = {});

}  // namespace control
