/*
 * Parses the Lua assignments of a saved-variables file and draws from them the exports, the outbox
 * and its hashes. ParseLua moves one parser forward through the text: value() picks a reader by
 * the first byte, and table() calls fieldKey() and value() in turn for its entries, so nesting is
 * recursion bounded by enter(). scanSaved reads a file within the size limit, parses it and hands
 * the globals to collect and outboxOf. The hashes are taken over the JSON form, not the file's own
 * text, so layout and comments don't affect them. Cache keeps each path's result, or its failure,
 * until the file's time or size changes.
 */
#include "companion/internal/addon/savedvars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "companion/internal/addon/lua_reader.h"

namespace addon {
namespace {

// Latin-1 letters besides ASCII: ª µ º and À-Ö Ø-ö ø-ÿ.
constexpr std::array<bool, 256> kLetter = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (unsigned c = 'A'; c <= 'Z'; ++c) t[c] = true;
  t[0xAA] = t[0xB5] = t[0xBA] = true;
  // 0xD7 and 0xF7 are the multiplication and division signs, which Latin-1 places among the
  // letters.
  for (unsigned c = 0xC0; c <= 0xFF; ++c) t[c] = c != 0xD7 && c != 0xF7;
  return t;
}();

// Where char is signed, a byte such as 0xE9 is negative and would index before the table without
// the cast.
bool isLetter(char c) { return kLetter[static_cast<unsigned char>(c)]; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameByte(char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '.'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isNumberByte(char c) { return isDigit(c) || c == '.' || c == 'e' || c == 'E'; }

// For a number run that the float reader found out of range: whether it lies above the largest float
// (true) or below the smallest (false, it reads as zero). The run's decimal magnitude tells: the place
// of its first non-zero digit plus its exponent.
bool overflows(std::string_view run) {
  if (!run.empty() && run[0] == '-') run.remove_prefix(1);
  const size_t e = run.find_first_of("eE");
  const std::string_view mant = run.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = run.substr(e + 1);
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      // Growth stops once the exponent reaches 1e9, so a run with hundreds of exponent digits
      // can't overflow the integer, while the sign of the result below stays right.
      if (exp < 1'000'000'000) exp = exp * 10 + (c - '0');
    }
    if (neg) exp = -exp;
  }
  const size_t point = mant.find('.');
  const int64_t int_digits = static_cast<int64_t>(point == std::string_view::npos ? mant.size() : point);
  int64_t first = 0;  // the index of the first non-zero digit among the digits
  for (char c : mant) {
    if (c == '.') continue;
    if (c != '0') break;
    ++first;
  }
  // For "1e400" this is 1 - 0 + 400 = 401, too large; for "0.001e-400" it is 1 - 3 - 400 = -402,
  // too small. Out-of-range runs lie hundreds of places from zero, so the sign is enough.
  return int_digits - first + exp > 0;
}

void writeJSON(base::json::Writer& w, const Value& v);

// Calls writeJSON for each value inside, which calls back here for nested tables. A table with
// neither items nor fields gives [].
void writeTableJSON(base::json::Writer& w, const Table& t) {
  if (t.Fields.empty()) {
    w.BeginArray();
    for (const Value& item : t.Items) writeJSON(w, item);
    w.EndArray();
    return;
  }
  if (isSequence(t)) {
    std::vector<const Value*> order(t.Fields.size());
    for (const auto& [k, v] : t.Fields) {
      size_t i = 0;
      std::from_chars(k.data(), k.data() + k.size(), i);
      // Placed by number, since in text order "10" comes before "2". isSequence has proved that
      // the keys are 1 to n, so the index stays in range and no slot is left null.
      order[i - 1] = &v;
    }
    w.BeginArray();
    for (const Value* v : order) writeJSON(w, *v);
    w.EndArray();
    return;
  }
  std::map<std::string, const Value*> members;
  for (size_t i = 0; i < t.Items.size(); ++i) members[std::to_string(i + 1)] = &t.Items[i];
  // Runs after the items so that a field wins over an item: { "a", ["1"] = "b", x = true } gives
  // {"1":"b","x":true}.
  for (const auto& [k, v] : t.Fields) members[k] = &v;
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    writeJSON(w, *v);
  }
  w.EndObject();
}

void writeJSON(base::json::Writer& w, const Value& v) {
  if (const bool* b = v.Bool()) {
    w.Bool(*b);
  } else if (const double* d = v.Number()) {
    w.Double(*d);
  } else if (const std::string* s = v.Text()) {
    w.String(*s);
  } else if (const Table* t = v.AsTable()) {
    writeTableJSON(w, *t);
  } else {
    w.Null();
  }
}

// Goes through the whole tree and doesn't stop at a match, so an export inside another is found
// too. Only a non-empty text under "export" counts: the outbox's own "export" is a table, for
// which Get gives the empty text.
void walk(const Value& v, std::vector<Export>* out) {
  const Table* t = v.AsTable();
  if (t == nullptr) return;
  if (std::string code = t->Get("export"); !code.empty()) {
    std::string ruleset = t->Get("ruleset");
    if (ruleset.empty()) ruleset = t->Get("realm");
    out->push_back(Export{t->Get("name"), std::move(ruleset), t->Get("region"), std::move(code)});
  }
  for (const auto& [k, field] : t->Fields) walk(field, out);
  for (const Value& item : t->Items) walk(item, out);
}

std::string shortHash(std::string_view json) { return base::crypto::Sha256Hex(json).substr(0, 16); }

}  // namespace

std::optional<double> readFloat(std::string_view run) {
  double d = 0;
  const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), d, std::chars_format::general);
  // from_chars stops at the first byte it can't use, so "1.2.3" or "1e" ends early and is refused
  // here. This also keeps run[0] below valid.
  if (run.empty() || end != run.data() + run.size()) return std::nullopt;
  // from_chars reports too large and too small with the same code and leaves d unset, so
  // overflows() has to tell them apart: "1e400" gives none, "-1e-400" gives -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(run)) return std::nullopt;
    return run[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

// The table stays owned by the value's shared_ptr; the pointer is good only while a value still
// holds it.
const Table* Value::AsTable() const {
  const auto* p = std::get_if<std::shared_ptr<Table>>(&v);
  return p != nullptr ? p->get() : nullptr;
}

Table* Value::AsTable() {
  auto* p = std::get_if<std::shared_ptr<Table>>(&v);
  return p != nullptr ? p->get() : nullptr;
}

// A missing field and one that isn't a text both give the empty text; a number is not converted.
std::string Table::Get(std::string_view key) const {
  auto it = Fields.find(std::string(key));
  if (it == Fields.end()) return {};
  const std::string* s = it->second.Text();
  return s != nullptr ? *s : std::string();
}

const Table* Table::Sub(std::string_view key) const {
  auto it = Fields.find(std::string(key));
  return it == Fields.end() ? nullptr : it->second.AsTable();
}

// Taking null lets a call be chained on Sub(), which gives null for a missing field or one that
// isn't a table.
std::string Get(const Table* t, std::string_view key) { return t != nullptr ? t->Get(key) : std::string(); }

// ---- The reader.

base::Error parser::fail(std::string_view what) const {
  // The clamp keeps the count inside the text even for a parser started past its end.
  const size_t at = std::min(pos_, text_.size());
  const auto lines = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  return base::Errorf("lua line {}: {}", lines + 1, what);
}

void parser::skipBlanks() {
  const size_t n = text_.size();
  while (pos_ < n) {
    const char c = text_[pos_];
    if (isBlank(c)) {
      ++pos_;
      continue;
    }
    // A single "-" is left in place, since it starts a negative number.
    if (c != '-' || pos_ + 1 >= n || text_[pos_ + 1] != '-') return;
    if (text_.substr(pos_, 4) == "--[[") {
      const size_t end = text_.find("]]", pos_ + 4);
      // A block comment that is never closed runs to the end of the text. That is no failure here;
      // the caller then finds itself at the end and decides.
      pos_ = end == std::string_view::npos ? n : end + 2;
    } else {
      const size_t end = text_.find('\n', pos_ + 2);
      pos_ = end == std::string_view::npos ? n : end + 1;
    }
  }
}

// A leading digit is accepted here; value() has already sent digits to number(). On failure the
// position hasn't moved.
base::Result<std::string> parser::name() {
  const size_t start = pos_;
  while (pos_ < text_.size() && isNameByte(text_[pos_])) ++pos_;
  if (pos_ == start) return base::Fail(fail("expected a name"));
  return std::string(text_.substr(start, pos_ - start));
}

base::Status parser::expect(char c) {
  if (atEnd() || text_[pos_] != c) return base::Fail(fail(fmt::format("expected {}", base::Quote(std::string(1, c)))));
  ++pos_;
  return base::Ok();
}

base::Status parser::enter() {
  // Tested before counting up, so the depth never passes the limit, and with it the recursion of
  // value() and table(). A failed parse doesn't count back down, so the parser shouldn't be used
  // further after a failure.
  if (depth_ >= kMaxLuaDepth)
    return base::Fail(fail(fmt::format("tables are nested deeper than {} levels", kMaxLuaDepth)));
  ++depth_;
  return base::Ok();
}

base::Result<Value> parser::value() {
  skipBlanks();
  if (atEnd()) return base::Fail(fail("expected a value"));
  // Tables, nil and the values inside bracketed keys count as well, and the count runs over the
  // parser's whole life.
  if (++values_ > kMaxLuaValues)
    return base::Fail(fail(fmt::format("the file holds more than {} values", kMaxLuaValues)));
  const char c = text_[pos_];
  if (c == '"' || c == '\'') return text();
  // A "-" here can't start a comment, because skipBlanks() has consumed those.
  if (c == '-' || isDigit(c)) return number();
  if (c == '{') return table();
  auto word = name();
  if (!word) return base::Fail(word.error());
  if (*word == "true") return Value{true};
  if (*word == "false") return Value{false};
  if (*word == "nil") return Value{};
  return base::Fail(fail(fmt::format("unexpected word {}", base::Quote(*word))));
}

base::Result<Value> parser::text() {
  const char quote = text_[pos_++];
  std::string out;
  const size_t n = text_.size();
  for (;;) {
    // Jumps to the next closing quote or backslash and copies everything before it as one piece,
    // so raw line feeds and the other kind of quote pass through.
    const size_t stop = text_.find_first_of(quote == '"' ? std::string_view("\"\\") : std::string_view("'\\"), pos_);
    if (stop == std::string_view::npos) {
      pos_ = n;
      return base::Fail(fail("the file ends inside a string"));
    }
    out.append(text_.substr(pos_, stop - pos_));
    pos_ = stop + 1;
    if (text_[stop] == quote) return Value{std::move(out)};
    if (pos_ >= n) return base::Fail(fail("the file ends inside a string"));
    const char e = text_[pos_];
    if (isDigit(e)) {
      int byte = 0;
      // Takes at most three digits, so "\0651" is byte 65 ("A") followed by the text "1". A value
      // such as 256 fits no byte and fails.
      for (int i = 0; i < 3 && pos_ < n && isDigit(text_[pos_]); ++i) byte = byte * 10 + (text_[pos_++] - '0');
      if (byte > 255) return base::Fail(fail("bad escape"));
      out.push_back(static_cast<char>(static_cast<unsigned char>(byte)));
      continue;
    }
    // Any other escaped byte stands for itself, which covers quotes, the backslash and a line feed
    // after a backslash.
    out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
    ++pos_;
  }
}

base::Result<Value> parser::number() {
  const size_t start = pos_;
  if (text_[pos_] == '-') ++pos_;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // A sign belongs to the run only right after the exponent letter: "1e-5" is one run, while in
    // "5-- note" the run ends at 5 and the comment stays for skipBlanks().
    const bool sign = (c == '+' || c == '-') && pos_ > start && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
    if (!isNumberByte(c) && !sign) break;
    ++pos_;
  }
  const std::string_view run = text_.substr(start, pos_ - start);
  const std::optional<double> d = readFloat(run);
  if (!d) return base::Fail(fail(fmt::format("bad number {}", base::Quote(run))));
  return Value{*d};
}

// Looks ahead without moving, so that { true } is read as an entry and { true = 1 } as a field.
// Narrower than name(): no ".", and only spaces or tabs may stand before the "=".
bool parser::assignmentAhead() const {
  size_t i = pos_;
  const size_t n = text_.size();
  while (i < n && (isLetter(text_[i]) || isDigit(text_[i]) || text_[i] == '_')) ++i;
  while (i < n && (text_[i] == ' ' || text_[i] == '\t')) ++i;
  return i < n && text_[i] == '=';
}

// The caller must have skipped blanks and checked that the text isn't at its end. A nil or table
// key gives an empty text, which still differs from no key at all.
base::Result<std::optional<std::string>> parser::fieldKey() {
  const char c = text_[pos_];
  if (c == '[') {
    ++pos_;
    auto key = value();
    if (!key) return base::Fail(key.error());
    skipBlanks();
    if (auto st = expect(']'); !st) return base::Fail(st.error());
    skipBlanks();
    if (auto st = expect('='); !st) return base::Fail(st.error());
    // keyOf makes [1] and ["1"] the same key "1".
    return std::optional<std::string>(keyOf(*key));
  }
  if ((c == '_' || isLetter(c)) && assignmentAhead()) {
    auto key = name();
    if (!key) return base::Fail(key.error());
    skipBlanks();
    if (auto st = expect('='); !st) return base::Fail(st.error());
    return std::optional<std::string>(std::move(*key));
  }
  return std::optional<std::string>();
}

// The separator is optional, so { 1 2 } reads as two items. Only one is taken: in { 1,, 2 } the
// second comma reaches value() and fails.
void parser::separator() {
  skipBlanks();
  if (!atEnd() && (text_[pos_] == ',' || text_[pos_] == ';')) ++pos_;
}

base::Result<Value> parser::table() {
  if (auto st = enter(); !st) return base::Fail(st.error());
  auto t = std::make_shared<Table>();
  ++pos_;  // the "{" that value() saw
  for (;;) {
    skipBlanks();
    if (atEnd()) return base::Fail(fail("the file ends inside a table"));
    if (text_[pos_] == '}') {
      ++pos_;
      break;
    }
    auto key = fieldKey();
    if (!key) return base::Fail(key.error());
    auto v = value();
    if (!v) return base::Fail(v.error());
    if (*key) {
      // A later field with the same key replaces the earlier one, so a second "outbox" hides the
      // first.
      t->Fields.insert_or_assign(std::move(**key), std::move(*v));
    } else {
      // nil is kept as an item, so { 1, nil, 2 } has three and later positions don't shift.
      t->Items.push_back(std::move(*v));
    }
    separator();
  }
  leave();
  return Value{std::move(t)};
}

// Reads "name = value" again and again until only blanks remain; an empty text gives no globals. A
// name assigned twice keeps its last value, and a failure gives none of the values read so far.
base::Result<Globals> ParseLua(std::string_view text) {
  parser p(text);
  Globals out;
  for (;;) {
    p.skipBlanks();
    if (p.atEnd()) return out;
    auto name = p.name();
    if (!name) return base::Fail(name.error());
    p.skipBlanks();
    if (auto st = p.expect('='); !st) return base::Fail(st.error());
    auto v = p.value();
    if (!v) return base::Fail(v.error());
    out.insert_or_assign(std::move(*name), std::move(*v));
  }
}

std::string keyOf(const Value& v) {
  if (const std::string* s = v.Text()) return *s;
  if (const bool* b = v.Bool()) return *b ? "true" : "false";
  if (const double* d = v.Number()) {
    char buf[512];  // the longest fixed form of a double has fewer than 330 characters
    // The fixed form never has an exponent, so 1e3 gives "1000", the plain decimal that isSequence
    // looks for.
    const auto r = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  return {};
}

// ---- JSON form: scalars as they are (nil as null); a table without fields is the array of its items;
// one whose only fields are "1" to "n" is the array of those; any other table is an object of its items
// under "1", "2", ... and then its fields (a field replacing an item of the same key), keys in byte
// order. Texts are written with the JSON writer's escapes, invalid UTF-8 as U+FFFD.

bool isSequence(const Table& t) {
  if (!t.Items.empty() || t.Fields.empty()) return false;
  const size_t n = t.Fields.size();
  for (const auto& [k, v] : t.Fields) {
    // from_chars would read "01" as 1, so without this test two different keys could stand for one
    // number. Twenty digits are enough for the largest 64-bit count.
    if (k.empty() || k[0] == '0' || k.size() > 20) return false;
    size_t i = 0;
    const auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), i);
    // With the keys "1" and "3", n is 2 and 3 lies above it, so a gap always shows as a key out of
    // range.
    if (ec != std::errc() || end != k.data() + k.size() || i < 1 || i > n) return false;
  }
  return true;  // n distinct keys, each within 1..n
}

// The outbox's Body and the hashes are made from this text, so any change to its form changes them
// for the same data.
std::string luaJSON(const Value& v) {
  std::string out;
  base::json::Writer w(&out);
  writeJSON(w, v);
  return out;
}

bool sameValue(const Value& a, const Value& b) {
  if (a.v.index() != b.v.index()) return false;
  const Table* ta = a.AsTable();
  const Table* tb = b.AsTable();
  // Comparing two tables this way would compare their shared_ptr addresses, so tables are walked
  // below instead.
  if (ta == nullptr) return a.v == b.v;
  if (ta->Items.size() != tb->Items.size() || ta->Fields.size() != tb->Fields.size()) return false;
  for (size_t i = 0; i < ta->Items.size(); ++i) {
    if (!sameValue(ta->Items[i], tb->Items[i])) return false;
  }
  // Both sets of fields are walked side by side, which relies on their being sorted by key; the
  // equal sizes checked above keep ib from running past its end.
  for (auto ia = ta->Fields.begin(), ib = tb->Fields.begin(); ia != ta->Fields.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !sameValue(ia->second, ib->second)) return false;
  }
  return true;
}

// ---- What a file yields.

std::vector<Export> collect(const Globals& globals) {
  std::vector<Export> out;
  for (const auto& [name, v] : globals) walk(v, &out);
  // The sort is stable, so exports with equal Name and Ruleset stay in the order in which walk()
  // met them.
  std::stable_sort(out.begin(), out.end(), [](const Export& a, const Export& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Ruleset < b.Ruleset;
  });
  return out;
}

std::string raidAnswerHash(const Value& v) { return shortHash(luaJSON(v)); }

std::optional<Outbox> outboxOf(const Globals& globals) {
  auto db = globals.find("LumivarWexalDB");
  if (db == globals.end() || db->second.AsTable() == nullptr) return std::nullopt;
  auto field = db->second.AsTable()->Fields.find("outbox");
  if (field == db->second.AsTable()->Fields.end() || field->second.AsTable() == nullptr) return std::nullopt;
  const Table& box = *field->second.AsTable();
  auto format = box.Fields.find("format");
  // Only the number 1 will do; a text "1" gives no outbox.
  if (format == box.Fields.end() || format->second.Number() == nullptr || *format->second.Number() != 1) {
    return std::nullopt;
  }
  const Table* exp = box.Sub("export");
  if (exp == nullptr || exp->Get("code").empty()) return std::nullopt;

  Outbox out;
  // The whole outbox table goes into the body, including fields that aren't looked at here.
  out.Body = luaJSON(field->second);
  out.Character = exp->Get("character");
  out.SavedAt = exp->Get("saved_at");
  out.RequestedAt = Get(box.Sub("sim_request"), "requested_at");
  if (auto it = box.Fields.find("roster_snapshot"); it != box.Fields.end() && it->second.AsTable() != nullptr) {
    out.RosterHash = shortHash(luaJSON(it->second));
  }
  if (auto it = box.Fields.find("raid_answer"); it != box.Fields.end()) {
    const Table* list = it->second.AsTable();
    // An empty list, such as ClearRaidAnswers leaves after taking every entry, keeps the hash
    // empty although its JSON "[]" could be hashed.
    if (list != nullptr && (!list->Items.empty() || !list->Fields.empty()))
      out.RaidAnswerHash = raidAnswerHash(it->second);
  }
  return out;
}

base::Result<std::string> readSavedFile(const std::string& path) {
  // Without O_NONBLOCK a FIFO put in place of the file would block the open, and every reader with it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::file::SysError("open", path, errno));
  struct stat st {};
  // Asks about the open descriptor, so the type and size belong to the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may change errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::file::SysError("read", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return base::Fail(base::file::SysError("read", path, EISDIR));
    return base::Fail("read {}: not a regular file", path);
  }
  auto tooLarge = [&] {
    return base::Fail("read {}: the file is larger than {} bytes", path, kMaxSavedVariablesBytes);
  };
  // Tested before reading, so an oversized file costs no memory.
  if (st.st_size > kMaxSavedVariablesBytes) {
    ::close(fd);
    return tooLarge();
  }
  // A file that grows while it is read is refused the same way.
  auto out = base::file::ReadFd(fd, path, static_cast<size_t>(st.st_size), static_cast<size_t>(kMaxSavedVariablesBytes));
  ::close(fd);
  if (!out && out.error().Is(base::file::kTooLarge)) return tooLarge();
  return out;
}

base::Result<SavedVariables> scanSaved(const std::string& path) {
  auto text = readSavedFile(path);
  if (!text) return base::Fail(text.error());
  auto globals = ParseLua(*text);
  if (!globals) return base::Fail(base::Wrapf(globals.error(), "{}", path));
  SavedVariables out;
  out.Exports = collect(*globals);
  out.Outbox = outboxOf(*globals);
  return out;
}

// ---- The cache.

base::Result<SavedFile> Cache::Saved(const std::string& path) {
  struct stat st {};
  // The stamp is taken before the scan. If the file changes in between, newer content is stored
  // under the older stamp and the next call scans again; the other order could keep old content
  // under the new stamp.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::file::SysError("stat", path, errno));
  int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(st.st_mtim.tv_sec), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(st.st_mtim.tv_nsec), &ns)) {
    // Seconds beyond about 9.2 billion either way don't fit as nanoseconds in 64 bits, so the time
    // is held at the nearer end.
    ns = st.st_mtim.tv_sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  const Stamp at{base::Time::FromUnixNanos(ns), static_cast<int64_t>(st.st_size)};

  // Held through the scan too, so callers asking for the same changed file wait for one parse
  // instead of each doing their own.
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  // Any difference counts, not just a newer time, so an older copy put back is scanned again.
  if (it == entries_.end() || !(it->second.at == at)) {
    cached entry{at, nullptr, std::nullopt};
    if (auto scanned = scanSaved(path)) {
      entry.saved = std::make_shared<const SavedVariables>(std::move(*scanned));
    } else {
      entry.saved = std::make_shared<const SavedVariables>();
      // A failure is kept under its stamp like a result, so a broken file isn't parsed again until
      // it changes. A failed stat returns earlier and is not kept.
      entry.err = scanned.error();
    }
    it = entries_.insert_or_assign(path, std::move(entry)).first;
  }
  if (it->second.err) return base::Fail(*it->second.err);
  // The result is shared and const, so a caller can go on using it after the entry has been
  // replaced.
  return SavedFile{it->second.saved, at};
}

base::Result<std::vector<Export>> Cache::Exports(const std::string& path) {
  auto saved = Saved(path);
  if (!saved) return base::Fail(saved.error());
  // Gives the caller its own copy of the list, since the shared result can't be changed.
  return saved->Saved->Exports;
}

}  // namespace addon
