// SPDX-License-Identifier: BSD-2-Clause
// The strict reading of the port argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cli {

// Returns the value of text if it is an optional single '+' or '-' followed
// by one or more ASCII digits and nothing else, within the signed 64-bit
// range; nullopt otherwise. Range checks on ports belong to the listener.
std::optional<std::int64_t> ParsePort(std::string_view text);

}  // namespace cli
