#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "control/utils/error.h"

namespace setup {

// Parses the text of a configuration file by its extension (without the dot): json; toml; yaml,
// yml; properties, props, prop; hcl; dotenv, env; ini. Returns the top-level table as an object
// with the names as written; the error carries the parser's message alone.
[[nodiscard]] utils::Result<nlohmann::ordered_json> ParseConfigText(std::string_view ext,
                                                                    std::string_view text);

}  // namespace setup
