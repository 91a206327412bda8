// SPDX-License-Identifier: BSD-2-Clause
// A temporary file that a test cannot leave behind.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

#include "pkg/listener/unique_fd.h"

namespace testing_support {

// A new, empty file under /tmp, open for writing, removed when the holder
// goes however the test leaves (an assertion that fails included).
class TempFile {
 public:
  TempFile() : fd_(mkostemp(path_, O_CLOEXEC)), made_(static_cast<bool>(fd_)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (made_) (void)unlink(path_);
  }

  // Empty if the file could not be made.
  explicit operator bool() const { return made_; }
  const char* Path() const { return path_; }
  // The descriptor open for writing, handed over for a child to write to
  // (once: the holder keeps none); the file is still removed when the
  // holder goes.
  listener::UniqueFd TakeFd() { return std::move(fd_); }

 private:
  char path_[32] = "/tmp/quorvane-test-XXXXXX";
  listener::UniqueFd fd_;
  bool made_;
};

}  // namespace testing_support
