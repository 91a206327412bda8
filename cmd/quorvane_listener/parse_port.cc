// SPDX-License-Identifier: BSD-2-Clause
#include "cmd/quorvane_listener/parse_port.h"

#include <algorithm>
#include <charconv>
#include <system_error>

std::optional<std::int64_t> ParsePort(std::string_view text) {
  std::string_view digits = text;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (!digits.empty() && (plus || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  const auto is_ascii_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  // from_chars takes a '-' but not a '+', and reports out-of-range values.
  const char* first = text.data() + (plus ? 1 : 0);
  const char* last = text.data() + text.size();
  std::int64_t value = 0;
  // Every character is a digit now: all of them are read, so only the
  // range can fail.
  if (std::from_chars(first, last, value).ec != std::errc{}) {
    return std::nullopt;
  }
  return value;
}
