// SPDX-License-Identifier: BSD-2-Clause
// Standard output: each write request is carried out in full, or ended by
// an error that the caller may ignore, and a vanished reader ends the
// process by SIGPIPE.
#pragma once

#include <string_view>

namespace listener {

// Writes text to standard output in full, as one request. A vanished reader
// ends the process by SIGPIPE. Any other failure ends the request and goes
// no further: every caller carries on the same way whether or not the
// bytes arrived, so there is nothing to return.
void WriteStdout(std::string_view text);

}  // namespace listener
