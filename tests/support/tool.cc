// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/tool.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace testing_support {

// Searches the PATH directories in order for an executable tool, and tells whether the run is on
// CI, so that a test can skip or fail. An empty PATH entry means the current directory; an unset
// PATH falls back to /usr/bin:/bin.
bool ToolInstalled(const char* tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + tool;
    if (access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool OnCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace testing_support
