// The line lexer: turns the byte stream of a combat log into numbered lines.
//
// A Lexer is fed chunks of bytes with their stream offset. It keeps the unterminated tail until its
// line end arrives and hands every complete, non-empty line to a handler as a Line: its offset, its
// number, the timestamp text and the comma-separated fields. It never fails on bad text.
//
//   lexer::Lexer lx;
//   auto st = lx.Feed(chunk, offset, [&](lexer::Line&& line) -> base::Status { ...; return base::Ok(); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace logs::engine::lexer {

// Returned (wrapped with the offsets) when a chunk begins after the end of what was received.
inline const base::Error kErrChunkPastEnd = base::Error("lexer: chunk starts past the end of the stream");

// An over-long unterminated remainder beyond this many bytes is discarded.
inline constexpr size_t kMaxPending = 1 << 20;

// One log line. A Line made by the lexer (or by ParseLine) holds one immutable buffer with its text;
// Stamp, Params and Raw are views into it. Copies share that buffer, so a Line and its copies stay valid
// after the lexer's own buffer is reused. A Line may also be put together by hand with views of text the
// caller keeps alive (handy in tests): Line{.Params = {"UNIT_DIED", ...}}.
struct Line {
  int64_t Offset = 0;  // stream offset of the line's first byte
  int64_t Number = 0;  // line number from 1, counting only the non-empty lines handed on
  std::string_view Stamp;                // timestamp part; empty when the line has none
  std::vector<std::string_view> Params;  // fields after the timestamp; field 0 is the event name
  std::string_view Raw;                  // the whole line without its line end and one trailing CR

  // Internal: the buffer the views point into (null for a Line put together by hand).
  std::shared_ptr<const char[]> storage;
};

// Splits one line's text (without its line end) into a Line as the lexer does: timestamp, fields and
// Raw, with the given offset and number.
Line ParseLine(std::string_view text, int64_t offset = 0, int64_t number = 1);
// The same into `line`, whose field list keeps its room, so a caller that parses line after line into
// one Line allocates no list per line. Copies of the line made before keep its old text, and `text` may
// be a view of that text.
void ParseLineInto(std::string_view text, int64_t offset, int64_t number, Line* line);

// The lexer's saved state: "pending" (standard Base64, null when empty), "offset", "number".
struct State {
  std::optional<std::string> Pending;  // pending bytes; nullopt when there are none
  int64_t Offset = 0;
  int64_t Number = 0;

  bool operator==(const State&) const = default;
};

// JSON form of State: {"pending":...,"offset":...,"number":...}.
std::string ToJSON(const State& state);
base::Result<State> StateFromJSON(std::string_view json);
base::Result<State> StateFromJSONValue(const nlohmann::ordered_json& json);

// Called for every complete line in stream order. The first error stops the lexer and is returned.
using Handler = std::function<base::Status(Line&&)>;

class Lexer {
 public:
  Lexer() = default;  // empty: nothing pending, offset 0, number 0
  static Lexer New() { return Lexer(); }
  // A lexer holding a copy of the saved pending bytes, offset and number; not skipping, nothing dropped.
  static Lexer Restore(const lexer::State& state);

  // Takes a chunk that begins at stream offset `offset`. Bytes already received are skipped; a chunk
  // that starts past the end of the stream fails with kErrChunkPastEnd and changes nothing.
  base::Status Feed(std::string_view chunk, int64_t offset, const Handler& handler);
  // Ends the stream: hands on the complete lines still pending, then the unterminated tail.
  base::Status Flush(const Handler& handler);

  lexer::State State() const;
  // Offset just past everything received so far.
  int64_t NextOffset() const { return offset_ + static_cast<int64_t>(pending_.size() - start_ + unfed_.size()); }
  uint64_t Dropped() const { return dropped_; }
  // The number of the last line handed on, and the offset just past it (where pending bytes begin).
  int64_t Number() const { return number_; }
  int64_t Offset() const { return offset_; }

 private:
  base::Status lineLoop(bool final, const Handler& handler);
  base::Status feedLines(std::string_view chunk, const Handler& handler);
  base::Status emit(std::string_view bytes, int64_t offset, const Handler& handler);
  void compact();

  // pending_[start_, size) holds the bytes not yet handed on; consumed lines advance start_ so the rest
  // is not moved per line.
  std::string pending_;
  size_t start_ = 0;
  size_t scanned_ = 0;  // bytes from start_ on already known to hold no line feed
  int64_t offset_ = 0;  // stream offset of pending_[start_]
  int64_t number_ = 0;
  bool skipping_ = false;
  uint64_t dropped_ = 0;
  // While a handler runs on a line cut straight from the chunk being fed: the rest of that chunk, which
  // counts as pending (it is copied in only if the handler fails).
  std::string_view unfed_;
  // The line handed to the handler, filled in place for each line; between lines it holds only the
  // room of its field list (its views are stale and its buffer is let go).
  Line line_;
};

// The fields of a text split on top-level commas: double quotes group (and are dropped), a backslash
// inside quotes escapes the next byte, and commas inside () or [] do not split.
std::vector<std::string> SplitParams(std::string_view text);

// As SplitParams, for callers that keep the text alive: fields without quotes are views of `text`,
// unquoted fields are written into `scratch` (which is cleared first and must outlive the views).
void SplitParamsInto(std::string_view text, std::string* scratch, std::vector<std::string_view>* out);

}  // namespace logs::engine::lexer
