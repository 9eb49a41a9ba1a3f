#pragma once

#include "control/setup/config.h"

namespace app {

// The hand-over at the end of start-up: runs the controller with `config` until it is to end and
// returns the process's exit code.
int RunController(setup::Config config);

}  // namespace app
