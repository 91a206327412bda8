// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/command.h"

#include <cstdlib>
#include <sstream>

namespace testing_support {

// Builds the argument vector for the command under test from two environment variables, read
// afresh on each call: the wrapper's words, then the command's path, then the caller's arguments.
std::string CommandPath() {
  const char* other = std::getenv("QUORVANE_TEST_COMMAND");
  return other && *other ? other : QUORVANE_LISTENER_BIN;
}

std::vector<std::string> WrapperWords() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("QUORVANE_TEST_WRAPPER");
  std::istringstream split(wrapper != nullptr ? wrapper : "");
  // Splits on whitespace alone, with no quoting: `valgrind -q` gives two words.
  for (std::string word; split >> word;) words.push_back(word);
  return words;
}

bool Wrapped() { return !WrapperWords().empty(); }

std::vector<std::string> CommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> line = WrapperWords();
  line.push_back(CommandPath());
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

}  // namespace testing_support
