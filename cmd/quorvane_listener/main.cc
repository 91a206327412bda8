// SPDX-License-Identifier: BSD-2-Clause
// quorvane_listener: copies the UDP datagrams that reach one IPv4 port to
// standard output.
#include <optional>
#include <string_view>

#include "cmd/quorvane_listener/parse_port.h"
#include "pkg/listener/listener.h"
#include "pkg/listener/output.h"
#include "pkg/listener/signals.h"

namespace {

constexpr std::string_view kUsage = "usage: quorvane_listener <udpport>\n";
constexpr std::string_view kBadPort = "please provide a valid udpport\n";

}  // namespace

int main(int argc, char** argv) {
  listener::SetUpSignals();

  if (argc != 2) {
    listener::WriteStdout(kUsage);
    return 0;
  }
  const std::optional<std::int64_t> port = ParsePort(argv[1]);
  if (!port) {
    listener::WriteStdout(kBadPort);
    return 0;
  }
  listener::RunListener(*port);
  return 0;
}
