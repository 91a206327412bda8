// SPDX-License-Identifier: BSD-2-Clause
// A temporary file that a test cannot leave behind.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "pkg/listener/unique_fd.h"

namespace testing_support {

// A new, empty file under /tmp, open for writing, removed when the holder
// goes however the test leaves (an assertion that fails included).
class TempFile {
 public:
  TempFile() : fd_(mkostemp(path_, O_CLOEXEC)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_) (void)unlink(path_);
  }

  // Empty if the file could not be made.
  explicit operator bool() const { return static_cast<bool>(fd_); }
  const char* Path() const { return path_; }
  // The descriptor open for writing, for a child to write to; the file is
  // still removed when the holder goes.
  listener::UniqueFd TakeFd() { return listener::UniqueFd(fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0)); }

 private:
  char path_[32] = "/tmp/quorvane-test-XXXXXX";
  listener::UniqueFd fd_;
};

}  // namespace testing_support
