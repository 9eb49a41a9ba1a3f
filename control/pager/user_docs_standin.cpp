// Stand-in for the controller's --user-docs path until the executable exists.
#include <fmt/format.h>

#include <string_view>

#include "control/pager/pager.h"
#include "main/docs.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "--user-docs") return 2;
  auto printed = pager::New()->Print(docs::UserDocs);
  if (!printed) {
    fmt::print(stderr, "2026/01/01 00:00:00 error displaying documentation: {}\n",
               printed.error().Message());
    return 1;
  }
  return 0;
}
