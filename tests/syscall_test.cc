// SPDX-License-Identifier: BSD-2-Clause
// In steady state the command makes one receive and one write per datagram
// and no other system call: counted by strace over a few thousand datagrams.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/child.h"
#include "tests/net.h"
#include "tests/tool.h"

namespace testing_support {
namespace {

// Calls per system call from the table that `strace -c` writes.
std::map<std::string, long> ReadCallCounts(const std::string& path) {
  std::map<std::string, long> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string percent, seconds, per_call;
    long count = 0;
    if (!(fields >> percent >> seconds >> per_call >> count)) continue;
    std::string errors_or_name, name;
    fields >> errors_or_name;
    name = (fields >> name) ? name : errors_or_name;
    if (name != "total") calls[name] = count;
  }
  return calls;
}

TEST(Syscalls, OneReceiveAndOneWritePerDatagram) {
  QUORVANE_NEEDS_TOOL("strace");
  if (std::getenv("QUORVANE_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "wrapped already";
  char path[] = "/tmp/quorvane-strace-XXXXXX";
  const UniqueFd log(mkstemp(path));
  ASSERT_TRUE(log);

  const int port = FreeUdpPort();
  FdPair out = MakePipe();
  SpawnSpec spec;
  spec.argv = {"strace", "-f", "-c", "-o", path, CommandPath(), std::to_string(port)};
  spec.stdout_fd = out.write.Get();
  Child child(spec);
  out.write.Reset();
  ASSERT_TRUE(WaitForPortTaken(port, std::chrono::seconds(10)));

  constexpr long kDatagrams = 3000;
  const UniqueFd sender = UdpSocket(AF_INET);
  const std::string payload(100, 'x');
  for (long i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(SendTo(sender.Get(), port, payload));
    ASSERT_EQ(ReadBytes(out.read.Get(), payload.size(), std::chrono::seconds(10)), payload);
  }
  // One more datagram into a closed pipe ends the command, and strace with it.
  out.read.Reset();
  ASSERT_TRUE(SendTo(sender.Get(), port, payload));
  ASSERT_TRUE(child.Wait(std::chrono::seconds(20)));

  std::map<std::string, long> calls = ReadCallCounts(path);
  unlink(path);
  EXPECT_EQ(calls["recvfrom"], kDatagrams + 1);
  EXPECT_EQ(calls["write"], kDatagrams + 1);
  EXPECT_EQ(calls["poll"], 0);
  // Start-up (a sanitizer runtime's included) and the ending add a fixed
  // number; a call made per datagram would add thousands.
  long others = 0;
  for (const auto& [name, count] : calls) {
    if (name != "recvfrom" && name != "write") others += count;
  }
  EXPECT_LT(others, kDatagrams / 4) << "a call other than recvfrom and write per datagram";
}

// A receive that fails (here the first, made to fail with ENOMEM by strace)
// counts as an empty datagram: one empty write, which a datagram socket on
// standard output shows, and the listener goes on with the next receive.
TEST(Syscalls, FailedReceiveIsAnEmptyDatagram) {
  QUORVANE_NEEDS_TOOL("strace");
  if (std::getenv("QUORVANE_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "wrapped already";
  const int port = FreeUdpPort();
  FdPair out = MakeDatagramPair();
  SpawnSpec spec;
  spec.argv = {"strace",
               "-f",
               "-qq",
               "-o",
               "/dev/null",
               "-e",
               "inject=recvfrom:error=ENOMEM:when=1",
               CommandPath(),
               std::to_string(port)};
  spec.stdout_fd = out.write.Get();
  Child child(spec);
  out.write.Reset();
  ASSERT_TRUE(WaitForPortTaken(port, std::chrono::seconds(10)));

  EXPECT_EQ(ReceiveOne(out.read.Get(), std::chrono::seconds(10)), "") << "no empty write";
  const UniqueFd sender = UdpSocket(AF_INET);
  ASSERT_TRUE(SendTo(sender.Get(), port, "next"));
  EXPECT_EQ(ReceiveOne(out.read.Get(), std::chrono::seconds(10)), "next");
  EXPECT_TRUE(child.Running());
}

}  // namespace
}  // namespace testing_support
