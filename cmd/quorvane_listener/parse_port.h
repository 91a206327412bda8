// SPDX-License-Identifier: BSD-2-Clause
// The strict reading of the port argument: a free function of the
// command's module, main, whose functions live at global scope beside
// main itself (a namespace named main could not stand beside it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Returns the value of text if it is an optional single '+' or '-' followed
// by one or more ASCII digits and nothing else, within the signed 64-bit
// range; nullopt otherwise. Range checks on ports belong to the listener.
std::optional<std::int64_t> ParsePort(std::string_view text);
