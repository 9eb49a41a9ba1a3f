/*
 * The entry point: it registers flags, environment binding and defaults, then runs Startup. On any
 * early end it exits with Startup's code; otherwise it hands the Config to RunController.
 */
#include <string>
#include <vector>

#include "control/setup/arguments.h"
#include "control/setup/configurator.h"
#include "main/run.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  setup::configurator conf = setup::NewConfigurator();
  app::Initialize(conf, setup::CommandLine());
  auto config = app::Startup(args, conf, setup::CommandLine());
  if (!config) return config.error();
  return app::RunController(std::move(*config));
}
