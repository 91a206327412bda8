// SPDX-License-Identifier: BSD-2-Clause
// Strict reading of the bench tools' numeric arguments: a typo must stop
// the tool with a message, not become a port 0 or a count of nothing.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

// Returns the value of text if text is a whole number and nothing else (no
// blanks, no '+', no trailing characters) within [min, max]; nullopt
// otherwise.
template <typename T>
std::optional<T> ParseNumber(const char* text, T min, T max) {
  // A floating type would also need infinity and NaN refused.
  static_assert(std::is_integral_v<T>, "whole numbers only");
  const char* last = text + std::strlen(text);
  T value{};
  const auto [end, error] = std::from_chars(text, last, value);
  if (error != std::errc{} || end != last || end == text) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// ParseNumber for the argument called name of tool; when text is refused,
// says so on standard error, with the range wanted.
template <typename T>
std::optional<T> NumberArg(const char* tool, const char* name, const char* text, T min, T max) {
  const std::optional<T> value = ParseNumber(text, min, max);
  if (!value) {
    std::fprintf(stderr, "%s: %s must be a whole number from %s to %s, not '%s'\n", tool, name,
                 std::to_string(min).c_str(), std::to_string(max).c_str(), text);
  }
  return value;
}
