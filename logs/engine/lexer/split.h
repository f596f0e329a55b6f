// Internal to the lexer: the fast field splitter and the timestamp finder it runs on each line.
//
// Both read a line from a buffer padded past its end (see PaddedSize), so they load whole blocks of
// bytes and never look at memory they do not own. The splitter takes only the common shape of a line
// (brackets only inside quotes, backslashes only outside them, every quoted field quoted whole) and
// declines the rest, which the full splitter in lexer.cc reads. Exposed here so tests can run each
// kernel against the plain rules.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace logs::engine::lexer::internal {

inline constexpr size_t kPadUnit = 16;
inline constexpr size_t kPadBlock = 64;

// The bytes a buffer for a text of n bytes must have: n rounded up to whole 16-byte units, and at
// least one 64-byte block. The bytes from n on must be zero.
inline size_t PaddedSize(size_t n) { return std::max(kPadBlock, (n + kPadUnit - 1) / kPadUnit * kPadUnit); }

// Zeroes what PaddedSize(n) adds to a buffer; the caller copies the n bytes of text in after.
inline void ZeroPadding(char* buf, size_t n) {
  const size_t padded = PaddedSize(n);
  std::memset(buf + padded - kPadUnit, 0, kPadUnit);
  if (padded == kPadBlock) std::memset(buf, 0, kPadBlock);
}

// Bit i set when an odd number of bits at or below i are set: with the quote bits of a block, the bytes
// inside quotes (the opening quote included, the closing one not).
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Where a line's timestamp ends and its fields begin: the timestamp ends at the first pair of spaces,
// else at the first tab, and the blanks after it are skipped. No timestamp: both are 0.
struct StampEnd {
  size_t stamp_len = 0;
  size_t rest_pos = 0;
};
StampEnd FindStamp(const char* p, size_t n);

// The ways the splitter can look at a block of bytes: one byte at a time, or with vector instructions.
enum class Kernel { kPortable, kSse2, kAvx2 };

// The kernels this build can run on this machine; the last is the one SplitLine uses.
std::span<const Kernel> Kernels();

// The fields of p[rest, n) as views of the text, when it has the common shape (and is at most 4 KiB:
// longer lines go to the full splitter); false otherwise, with
// `fields` holding junk. `fields` is overwritten in place and grows only when it is too short, so a
// list handed back by the previous line is refilled without allocating.
bool SplitPlainWith(Kernel kernel, const char* p, size_t rest, size_t n, std::vector<std::string_view>* fields);

// Copies the n bytes of a line's `text` into `p` (PaddedSize(n) bytes, padding included), then finds its
// timestamp and its fields as SplitPlainWith does with the best kernel. Returns false when the fields
// need the full splitter; the copy and *stamp are made either way.
bool SplitLine(const char* text, char* p, size_t n, StampEnd* stamp, std::vector<std::string_view>* fields);

// Finds the first line feed of p[0, n) as memchr does (null when there is none), reading no byte
// past p + n.
using LineFeedFn = const char* (*)(const char* p, size_t n);

// The line feed finder for this machine: with AVX2 where there is the AVX2 kernel, else memchr.
LineFeedFn LineFeedFinder();

}  // namespace logs::engine::lexer::internal
