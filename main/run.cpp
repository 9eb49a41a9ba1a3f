#include "main/run.h"

#include "control/controller.h"
#include "control/rpc/runner.h"
#include "control/utils/context.h"

namespace app {

int RunController(setup::Config config) {
  // The controller starts no thread before its first Initialize, which runs inside Run after the
  // supervisor has blocked the stop signals, so every later thread inherits that mask.
  auto client = rpc::NewClient(config);
  auto controller = control::NewController(config);
  client->Run(*controller, utils::Context::Background());
  return 0;
}

}  // namespace app
