/*
 * Checks the form of the documentation strings more than their wording. The tests cover how the
 * parts join, which bytes are allowed, the sequence of headings and code-fence languages, the
 * shape of the shell commands, and a list of literal fragments. Each scanning test works on the
 * lines produced by Lines.
 */
#include "main/docs.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace docs {
namespace {

// Splits on '\n' with getline, which drops the final line break without adding an empty element:
// "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Docs, PartsJoinedWithOneEmptyLineBetween) {
  for (const std::string* part : {&DocsAboutController, &DocsCompatibility, &DocsHowToExecute}) {
    ASSERT_FALSE(part->empty());
    EXPECT_EQ(part->back(), '\n');
    // The last two characters decide this: a part ending in "\n\n" would leave two empty lines at
    // its join.
    EXPECT_NE(part->substr(part->size() - 2), "\n\n") << "a part ends with an empty line";
  }
  EXPECT_EQ(UserDocs, DocsAboutController + "\n" + DocsCompatibility + "\n" + DocsHowToExecute);
  // Any line added to or removed from any part changes this count.
  EXPECT_EQ(Lines(UserDocs).size(), 103u);
}

TEST(Docs, PlainAsciiWithoutTabs) {
  for (char c : UserDocs) {
    // Tabs, carriage returns and bytes above 0x7E fail. Because char may be signed, high bytes
    // print as negative numbers.
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c);
  }
}

// Headings outside the code blocks, in order.
TEST(Docs, Headings) {
  std::vector<std::string> headings;
  std::vector<std::string> fences;
  bool in_code = false;
  for (const auto& line : Lines(UserDocs)) {
    // Every line starting with ``` flips in_code. The language after the backticks is recorded
    // only for opening fences. A '#' line inside a block, such as a shell comment, is not taken as
    // a heading.
    if (line.starts_with("```")) {
      if (!in_code) fences.push_back(line.substr(3));
      in_code = !in_code;
    } else if (!in_code && line.starts_with("#")) {
      headings.push_back(line);
    }
  }
  EXPECT_FALSE(in_code) << "a code block is not closed";
  EXPECT_EQ(headings, (std::vector<std::string>{
                          "# Agents Controller", "# Compatibility", "## Quobix",
                          "## Environments", "# Executing this version", "## Parameters",
                          "## Version", "## Default", "## Enable debug", "## Custom name",
                          "## Custom storage", "## Config file"}));
  EXPECT_EQ(fences, (std::vector<std::string>{"shell", "shell", "shell", "shell", "shell",
                                              "shell", "yaml", "shell"}));
}

// Every example runs the executable from the current directory, one command per block, with
// continuation lines ending in a backslash.
TEST(Docs, ExamplesRunTheExecutable) {
  bool in_shell = false;
  bool continued = false;
  int commands = 0;
  // Only blocks opened by exactly "```shell" are scanned, so the yaml block is skipped.
  for (const auto& line : Lines(DocsHowToExecute)) {
    if (line == "```shell") {
      in_shell = true;
    } else if (in_shell && line == "```") {
      in_shell = false;
      EXPECT_FALSE(continued) << "a command ends with a backslash";
    } else if (in_shell) {
      if (!continued) {
        EXPECT_TRUE(line.starts_with("./controller ")) << line;
        ++commands;
      }
      // This carries over to the next line: a continuation line is not checked for the prefix and
      // is not counted as a new command.
      continued = line.ends_with(" \\");
    }
  }
  EXPECT_EQ(commands, 7);
}

TEST(Docs, FixedTextsAndValues) {
  for (const char* want : {
           "| Operating system | Architecture",
           "The controller is available for the following environments.\n",
           "`Quobix 3.x`",
           "`Quobix 4.0`",
           "Check the following examples for executing your controller.\n",
           "./controller --help\n",
           "./controller --version\n",
           "--agency 127.0.0.1:9191",
           "`./_zavkagents`",
           "--name MyController",
           "--bin /path/to/controller/files/\n",
           "./controller --config /path/to/config.yml\n",
           "name: MyController\nbin: /path/to/controller/files/\n",
           "debug: true\n",
       }) {
    // Fragments that end in "\n" also pin that the line ends right there.
    EXPECT_NE(UserDocs.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace docs
