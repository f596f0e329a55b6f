// Inside the addon package only: the reader's steps, shared by the saved-variables reader and the
// raid-answer edit, and the JSON form of parsed values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/internal/addon/savedvars.h"

namespace addon {

// A reader over the bytes of a saved-variables text: a position, the number of tables it stands in and
// the count of values read so far. Every failure reads "lua line <n>: <what>", n counted at the position
// where the reader stood.
class parser {
 public:
  explicit parser(std::string_view text, size_t pos = 0, int depth = 0) : text_(text), pos_(pos), depth_(depth) {}

  size_t pos() const { return pos_; }
  int depth() const { return depth_; }
  bool atEnd() const { return pos_ >= text_.size(); }
  // The byte at the position; only when not at the end.
  char peek() const { return text_[pos_]; }

  // Skips any mix of blanks and comments.
  void skipBlanks();
  // A name: letters (ASCII and Latin-1), digits, "_" and ".".
  base::Result<std::string> name();
  // The byte `c`, or "expected <c>".
  base::Status expect(char c);
  // One value of any kind, blanks before it skipped.
  base::Result<Value> value();
  // A field's key: "[value] =" gives the value's key text, "name =" (an assignment ahead) gives the
  // name, each with its "=" consumed; anything else is a positional entry and gives none.
  base::Result<std::optional<std::string>> fieldKey();
  // Blanks, then one "," or ";" when it stands there.
  void separator();

  // Enters or leaves a table that the caller opens itself; entering fails past kMaxLuaDepth.
  base::Status enter();
  void leave() { --depth_; }

  base::Error fail(std::string_view what) const;

 private:
  base::Result<Value> text();
  base::Result<Value> number();
  base::Result<Value> table();
  bool assignmentAhead() const;

  std::string_view text_;
  size_t pos_;
  int depth_;
  size_t values_ = 0;
};

// A decimal run ("-1.5e3") as a 64-bit float: none when it does not read whole as one or lies beyond the
// largest float; a run too small for a float reads as zero.
std::optional<double> readFloat(std::string_view run);

// The text a bracketed key stands for: a text itself, a number in its shortest fixed-point form, "true"
// or "false"; nil and tables give the empty text.
std::string keyOf(const Value& v);

// The compact JSON form of a value (see savedvars.cc for its rules).
std::string luaJSON(const Value& v);

// Whether the table's field keys are exactly "1" to "n" in plain decimal, with no items.
bool isSequence(const Table& t);

// Deep equality of two values: the same kinds, equal scalars, tables with the same fields and items.
bool sameValue(const Value& a, const Value& b);

// Reads a saved-variables file whole, refusing one longer than kMaxSavedVariablesBytes. Failures name
// the path.
base::Result<std::string> readSavedFile(const std::string& path);

// Reads and parses one file: its exports and outbox. A read failure is given unchanged, a parse or
// outbox failure as "<path>: <cause>".
base::Result<SavedVariables> scanSaved(const std::string& path);

// The exports found in any table at any depth, sorted by Name, then Ruleset.
std::vector<Export> collect(const Globals& globals);

// The outbox of LumivarWexalDB, or none.
std::optional<Outbox> outboxOf(const Globals& globals);

// The first 8 bytes of SHA-256 of the value's JSON form, in lower-case hex.
std::string raidAnswerHash(const Value& v);

}  // namespace addon
