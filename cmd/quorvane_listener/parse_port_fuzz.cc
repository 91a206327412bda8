// SPDX-License-Identifier: BSD-2-Clause
// libFuzzer target: ParsePort must agree with a second, independent reading
// of the port rule on every input, so a wrong accept or refusal is a
// finding, not only a crash.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "cmd/quorvane_listener/parse_port.h"

namespace {

__extension__ typedef __int128 Wide;

// The rule read digit by digit into a 128-bit value that saturates just
// past the 64-bit range: an optional single sign, then ASCII digits only.
std::optional<std::int64_t> ModelParse(std::string_view text) {
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  Wide value = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kMax + 1) value = kMax + 2;
  }
  if (negative) value = -value;
  if (value < kMin || value > kMax) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ParsePort(text) != ModelParse(text)) __builtin_trap();
  return 0;
}
