// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/stamp.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace testing_support {
namespace {

// Opens every stamped datagram; the checker looks for it to regain framing.
constexpr std::string_view kMagic = "QVL1";
// Offsets fall below this span and the table is twice as long, so even the largest body stays
// inside it: 65535 + 65491 is 131026, under 131072.
constexpr std::size_t kTableSpan = 65536;

std::uint32_t Checksum(std::string_view bytes) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

void Put32(char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

std::uint32_t Get32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// The fixed seed gives each Stamper the same table, so a sender and a checker holding separate
// ones still agree.
Stamper::Stamper() : table_(2 * kTableSpan, '\0') {
  std::mt19937 random(20261215);
  for (char& c : table_) c = static_cast<char>(random());
}

// The view points into table_ and lives only as long as the Stamper. A size below kStampHeader
// would wrap the length round and give the rest of the table.
std::string_view Stamper::Body(std::uint32_t seq, std::size_t size) const {
  const std::size_t offset = (seq * 7919u) % kTableSpan;
  return std::string_view(table_).substr(offset, size - kStampHeader);
}

std::string Stamper::Header(std::uint32_t seq, std::size_t size) const {
  std::string header(kStampHeader, '\0');
  const std::string_view kept = Body(seq, size).substr(0, kCut - kStampHeader);
  kMagic.copy(header.data(), kMagic.size());
  Put32(header.data() + 4, seq);
  Put32(header.data() + 8, static_cast<std::uint32_t>(size));
  Put32(header.data() + 12, Checksum(kept) ^ seq);
  return header;
}

std::string Stamper::Whole(std::uint32_t seq, std::size_t size) const {
  return Header(seq, size) + std::string(Body(seq, size));
}

void StreamChecker::Feed(std::string_view bytes) {
  pending_.append(bytes);
  while (TakeRecord()) {
  }
  // Erased once per call, since erasing after each record would move the tail every time.
  if (start_ > 0) {
    pending_.erase(0, start_);
    start_ = 0;
  }
}

// True tells Feed to call again, not that the record was good: bad ones return it too.
bool StreamChecker::TakeRecord() {
  std::string_view rest = std::string_view(pending_).substr(start_);
  if (lost_) {
    const std::size_t next = rest.find(kMagic);
    if (next == std::string_view::npos) {
      // Kept: the start of a magic word that the next piece completes.
      start_ += rest.size() - std::min(rest.size(), kMagic.size() - 1);
      return false;
    }
    start_ += next;
    rest.remove_prefix(next);
    lost_ = false;
  }
  if (rest.size() < kStampHeader) return false;
  const std::uint32_t seq = Get32(rest.data() + 4);
  const std::uint32_t size = Get32(rest.data() + 8);
  if (!rest.starts_with(kMagic) || size < kStampHeader || size > kMaxUdpPayload) {
    // Lost framing: counted once, however the bytes up to the next header
    // are split into pieces.
    ++stats_.corrupted;
    lost_ = true;
    // One byte on, the search cannot find this same magic word again when only the size was bad.
    start_ += 1;
    return true;
  }
  const std::size_t length = std::min<std::size_t>(size, kCut);
  if (rest.size() < length) return false;
  if (rest.substr(0, kStampHeader) != stamper_.Header(seq, size) ||
      rest.substr(kStampHeader, length - kStampHeader) !=
          stamper_.Body(seq, size).substr(0, length - kStampHeader)) {
    // The size was plausible, so framing holds and the whole record is stepped over. last_seq
    // stays, so the next good record also counts this one as dropped: 4, a bad 5, then 6 adds 6 -
    // 4 - 1 = 1.
    ++stats_.corrupted;
  } else if (seq <= stats_.last_seq) {
    // last_seq starts at 0, so streams have to number from 1: seq 0 would land here.
    ++stats_.reordered;
  } else {
    stats_.dropped += seq - stats_.last_seq - 1;
    stats_.last_seq = seq;
    ++stats_.records;
  }
  start_ += length;
  return true;
}

void StreamChecker::Finish() {
  // Bytes kept while framing was lost belong to a corruption counted already.
  if (pending_.size() > start_ && !lost_) ++stats_.partial;
  pending_.clear();
  start_ = 0;
  lost_ = false;
}

std::string Describe(const StreamStats& s) {
  return "records " + std::to_string(s.records) + ", dropped " + std::to_string(s.dropped) +
         ", corrupted " + std::to_string(s.corrupted) + ", reordered " +
         std::to_string(s.reordered) + ", partial " + std::to_string(s.partial);
}

std::size_t MixedSize(std::uint32_t seq) {
  static constexpr std::size_t kAtTheCut[] = {16, 1023, 1024, 1025, 1500, kMaxUdpPayload};
  // Multiples of 8 walk the list in turn: seq 8 gives 1023, and 48 wraps round to 16.
  if (seq % 8 == 0) return kAtTheCut[(seq / 8) % std::size(kAtTheCut)];
  const std::uint32_t h = seq * 2654435761u;
  if (seq % 61 == 0) return kStampHeader + h % (kMaxUdpPayload - kStampHeader + 1);
  return kStampHeader + h % 2000;
}

}  // namespace testing_support
