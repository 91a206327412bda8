// SPDX-License-Identifier: BSD-2-Clause
// Stamped datagrams and a checker for the listener's output stream.
//
// Each stamped datagram starts with a 16-byte header: a magic word, its
// sequence number, its full size and a checksum of the bytes that survive
// the 1024-byte cut. The body is taken from a fixed random table at an
// offset that depends on the sequence number, so no two neighbours agree.
// A reader of the concatenated output can then tell a whole record in
// order from a cut, corrupted, repeated or reordered one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

constexpr std::size_t kStampHeader = 16;
constexpr std::size_t kCut = 1024;
constexpr std::size_t kMaxUdpPayload = 65507;

// Builds stamped datagrams without copying their bodies.
class Stamper {
 public:
  Stamper();
  // The header of datagram seq of size bytes (size >= kStampHeader).
  std::string Header(std::uint32_t seq, std::size_t size) const;
  // The size - kStampHeader body bytes that follow it.
  std::string_view Body(std::uint32_t seq, std::size_t size) const;
  // Header and body in one string.
  std::string Whole(std::uint32_t seq, std::size_t size) const;

 private:
  std::string table_;
};

struct StreamStats {
  std::uint64_t records = 0;    // whole, unaltered records in order
  std::uint64_t dropped = 0;    // sequence numbers skipped (kernel drops)
  std::uint64_t corrupted = 0;  // bad header or checksum
  std::uint64_t reordered = 0;  // a sequence number not above the last
  std::uint64_t partial = 0;    // a record cut short at the end
  std::uint32_t last_seq = 0;   // the last good sequence number seen
};

// Checks a stream of cut, stamped records fed to it in pieces of any size;
// the counts do not depend on where the pieces are split.
class StreamChecker {
 public:
  explicit StreamChecker(const Stamper& stamper) : stamper_(stamper) {}
  void Feed(std::string_view bytes);
  // Call at the end of the stream: leftover bytes are a partial record.
  void Finish();
  const StreamStats& Stats() const { return stats_; }

 private:
  // Checks the record at the front of pending_; false if it needs more bytes.
  bool TakeRecord();

  const Stamper& stamper_;
  std::string pending_;
  std::size_t start_ = 0;
  bool lost_ = false;  // between a bad header and the next magic word
  StreamStats stats_;
};

std::string Describe(const StreamStats& stats);

// The size of stamped datagram seq in a mixed stream: mostly small and
// medium, often one of the sizes at the cut, now and then the largest.
std::size_t MixedSize(std::uint32_t seq);

}  // namespace testing_support
