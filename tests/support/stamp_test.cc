// SPDX-License-Identifier: BSD-2-Clause
// The checker that judges the listener's output, judged itself: streams
// built by hand with a known fault each give exactly the counts they must,
// whether they are fed whole or in pieces of any size.
#include "tests/support/stamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {
namespace {

// The size of datagram seq: the smallest, short ones, each size at the cut
// and the largest, so that every kind of record is in each stream.
std::size_t SizeOf(std::uint32_t seq) {
  static constexpr std::size_t kSizes[] = {kStampHeader, 100,  1023, 1024,          1025,
                                           1500,         2000, 500,  kMaxUdpPayload};
  return kSizes[(seq - 1) % std::size(kSizes)];
}

// Records as the listener writes them: each datagram cut to kCut bytes.
std::string Records(const Stamper& stamper, const std::vector<std::uint32_t>& seqs) {
  std::string stream;
  for (const std::uint32_t seq : seqs) stream += stamper.Whole(seq, SizeOf(seq)).substr(0, kCut);
  return stream;
}

// Where record `index` of Records(stamper, seqs) starts.
std::size_t Offset(const Stamper& stamper, const std::vector<std::uint32_t>& seqs,
                   std::size_t index) {
  return Records(stamper, std::vector<std::uint32_t>(seqs.begin(), seqs.begin() + index)).size();
}

const std::vector<std::uint32_t> kSeqs = {1, 2, 3, 4, 5, 6, 7, 8, 9};

struct CheckerCase {
  const char* name;
  std::function<std::string(const Stamper&)> stream;
  StreamStats want;
};

StreamStats Stats(std::uint64_t records, std::uint64_t dropped, std::uint64_t corrupted,
                  std::uint64_t reordered, std::uint64_t partial, std::uint32_t last_seq) {
  return StreamStats{records, dropped, corrupted, reordered, partial, last_seq};
}

const CheckerCase kCases[] = {
    {"WholeRecords", [](const Stamper& s) { return Records(s, kSeqs); }, Stats(9, 0, 0, 0, 0, 9)},
    {"RecordCutAtTheEnd",
     [](const Stamper& s) {
       const std::string all = Records(s, kSeqs);
       return all.substr(0, all.size() - 1);
     },
     Stats(8, 0, 0, 0, 1, 8)},
    // Seq 3 loses its last byte: its check takes in the first byte of seq
    // 4 and fails, and the checker, one byte into seq 4, finds its framing
    // again at seq 5.
    {"RecordCutInTheMiddle",
     [](const Stamper& s) {
       std::string all = Records(s, kSeqs);
       all.erase(Offset(s, kSeqs, 3) - 1, 1);
       return all;
     },
     Stats(7, 2, 2, 0, 0, 9)},
    {"FlippedBodyByte",
     [](const Stamper& s) {
       std::string all = Records(s, kSeqs);
       all[Offset(s, kSeqs, 4) + kStampHeader + 3] ^= 0x20;
       return all;
     },
     Stats(8, 1, 1, 0, 0, 9)},
    // The last byte of a record cut at 1024 is still checked.
    {"FlippedLastByteBeforeTheCut",
     [](const Stamper& s) {
       std::string all = Records(s, kSeqs);
       all[Offset(s, kSeqs, 5) - 1] ^= 0x01;  // seq 5 is 1025 bytes, cut
       return all;
     },
     Stats(8, 1, 1, 0, 0, 9)},
    {"FlippedSequenceNumber",
     [](const Stamper& s) {
       std::string all = Records(s, kSeqs);
       all[Offset(s, kSeqs, 4) + 4] ^= 0x01;  // seq 5 reads as seq 4
       return all;
     },
     Stats(8, 1, 1, 0, 0, 9)},
    {"TwoRecordsSwapped",
     [](const Stamper& s) {
       return Records(s, {1, 2, 4, 3, 5});
     },
     Stats(4, 1, 0, 1, 0, 5)},
    {"RecordRepeated",
     [](const Stamper& s) {
       return Records(s, {1, 2, 2, 3});
     },
     Stats(3, 0, 0, 1, 0, 3)},
    {"RecordMissing",
     [](const Stamper& s) {
       return Records(s, {1, 2, 5, 6});
     },
     Stats(4, 2, 0, 0, 0, 6)},
    {"JunkBeforeTheFirstRecord",
     [](const Stamper& s) { return std::string("not a record at all\n") + Records(s, kSeqs); },
     Stats(9, 0, 1, 0, 0, 9)},
    {"NothingButJunk", [](const Stamper&) { return std::string(100, 'j'); },
     Stats(0, 0, 1, 0, 0, 0)},
};

class StreamCheckerTest : public testing::TestWithParam<CheckerCase> {};

bool operator==(const StreamStats& a, const StreamStats& b) {
  return a.records == b.records && a.dropped == b.dropped && a.corrupted == b.corrupted &&
         a.reordered == b.reordered && a.partial == b.partial && a.last_seq == b.last_seq;
}

// Feeds the stream in pieces of `piece` bytes (0: all at once).
StreamStats Check(const Stamper& stamper, const std::string& stream, std::size_t piece) {
  StreamChecker checker(stamper);
  if (piece == 0) piece = stream.size();
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    checker.Feed(std::string_view(stream).substr(at, piece));
  }
  checker.Finish();
  return checker.Stats();
}

TEST_P(StreamCheckerTest, CountsWhatTheStreamHolds) {
  const Stamper stamper;
  const std::string stream = GetParam().stream(stamper);
  const StreamStats& want = GetParam().want;
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, kCut}) {
    const StreamStats got = Check(stamper, stream, piece);
    EXPECT_TRUE(got == want) << "fed in pieces of " << piece << ": " << Describe(got)
                             << ", last seq " << got.last_seq << "; want " << Describe(want)
                             << ", last seq " << want.last_seq;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamCheckerTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_support
