#pragma once

#include <string>

namespace docs {

extern const std::string DocsAboutController;
extern const std::string DocsCompatibility;
extern const std::string DocsHowToExecute;
// The three texts joined: what --user-docs shows.
extern const std::string UserDocs;

}  // namespace docs
