#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "control/setup/arguments.h"
#include "control/setup/config.h"
#include "control/setup/configurator.h"

namespace app {

// Process initialisation: registers the flags on `flags`, switches on the environment lookup with
// the prefix "controller" and installs the defaults of agency, arch and os.
void Initialize(setup::configurator& conf, setup::FlagSet& flags);

// The start-up sequence over `args` (the program path first): parse, user documentation, banner,
// version, configuration file, package folder, MAC address, validation. Writes the banner and the
// folder line on standard output and any fatal message on standard error. Returns the validated
// Config to hand over, or the exit code the process must end with (0 after the documentation or
// the version, 1 after a fatal message, 2 for a parse failure or a help request).
[[nodiscard]] std::expected<setup::Config, int> Startup(std::span<const std::string> args,
                                                        setup::configurator& conf,
                                                        setup::FlagSet& flags);

// Writes `msg` to standard error as "YYYY/MM/DD HH:MM:SS msg" in local time, with a line break
// unless `msg` ends with one. Returns the exit code 1.
int Fatal(std::string_view msg);

}  // namespace app
