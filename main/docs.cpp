#include "main/docs.h"

namespace docs {

const std::string DocsAboutController = "# About the controller\n";
const std::string DocsCompatibility = "# Compatibility\n";
const std::string DocsHowToExecute = "# How to execute\n";
const std::string UserDocs = DocsAboutController + DocsCompatibility + DocsHowToExecute;

}  // namespace docs
