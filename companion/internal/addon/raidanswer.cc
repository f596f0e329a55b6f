// Taking answered raid answers out of the addon's file: only the text of the outbox's raid_answer list is
// rebuilt, from the entries kept, each exactly as it stood; everything else stays byte for byte. The new
// text must read back as the old one without the list, and the list as the kept entries, before it
// replaces the file.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <tuple>

#include "base/file.h"
#include "companion/internal/addon/lua_reader.h"
#include "companion/internal/addon/savedvars.h"

namespace addon {
namespace {

constexpr std::string_view kPath[] = {"LumivarWexalDB", "outbox", "raid_answer"};

// One positional entry of the list: where its text lies, and its value.
struct span {
  size_t start = 0;
  size_t end = 0;
  Value value;
};

struct listSpans {
  bool found = false;
  size_t open = 0;   // the list's "{"
  size_t close = 0;  // just after its "}"
  std::vector<span> entries;
  bool keyed = false;  // the list holds fields with keys as well
};

// The list's "{" stands at the position.
base::Result<listSpans> itemSpans(parser& p) {
  listSpans out;
  out.found = true;
  out.open = p.pos();
  if (auto st = p.enter(); !st) return base::Fail(st.error());
  if (auto st = p.expect('{'); !st) return base::Fail(st.error());
  for (;;) {
    p.skipBlanks();
    if (p.atEnd()) return base::Fail(p.fail("the file ends inside a table"));
    if (p.peek() == '}') {
      (void)p.expect('}');
      out.close = p.pos();
      p.leave();
      return out;
    }
    auto key = p.fieldKey();
    if (!key) return base::Fail(key.error());
    p.skipBlanks();
    const size_t start = p.pos();
    auto v = p.value();
    if (!v) return base::Fail(v.error());
    if (*key) {
      out.keyed = true;
    } else {
      out.entries.push_back(span{start, p.pos(), std::move(*v)});
    }
    p.separator();
  }
}

// Follows kPath[at...] into the value that starts at the position.
base::Result<listSpans> seek(parser& p, size_t at) {
  p.skipBlanks();
  if (p.atEnd() || p.peek() != '{') return listSpans{};
  if (at == std::size(kPath)) return itemSpans(p);
  if (auto st = p.enter(); !st) return base::Fail(st.error());
  (void)p.expect('{');
  for (;;) {
    p.skipBlanks();
    if (p.atEnd()) return base::Fail(p.fail("the file ends inside a table"));
    if (p.peek() == '}') return listSpans{};
    auto key = p.fieldKey();
    if (!key) return base::Fail(key.error());
    if (*key && **key == kPath[at]) return seek(p, at + 1);
    if (auto v = p.value(); !v) return base::Fail(v.error());
    p.separator();
  }
}

base::Result<listSpans> seekTop(std::string_view text) {
  parser p(text);
  for (;;) {
    p.skipBlanks();
    if (p.atEnd()) return listSpans{};
    auto name = p.name();
    if (!name) return base::Fail(name.error());
    p.skipBlanks();
    if (auto st = p.expect('='); !st) return base::Fail(st.error());
    if (*name == kPath[0]) return seek(p, 1);
    if (auto v = p.value(); !v) return base::Fail(v.error());
  }
}

base::Result<listSpans> raidAnswerSpans(std::string_view text) { return seekTop(text); }

int64_t truncated(const Value& v) {
  const double* d = v.Number();
  if (d == nullptr) return 0;
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (*d >= kTop) return std::numeric_limits<int64_t>::max();
  if (*d < -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(*d);
}

RaidAnswerKey keyOfEntry(const Value& v) {
  const Table* t = v.AsTable();
  if (t == nullptr) return {};
  auto field = [&](const char* key) {
    auto it = t->Fields.find(key);
    return it == t->Fields.end() ? Value{} : it->second;
  };
  return RaidAnswerKey{t->Get("character"), truncated(field("raid_id")), truncated(field("answered_at"))};
}

std::string spliceList(std::string_view text, const listSpans& list, const std::vector<const span*>& kept) {
  size_t begin = 0;  // the start of the line that holds the list's "{"
  if (list.open > 0) {
    const size_t line_feed = text.rfind('\n', list.open - 1);
    if (line_feed != std::string_view::npos) begin = line_feed + 1;
  }
  size_t indent_end = begin;
  while (indent_end < list.open && (text[indent_end] == ' ' || text[indent_end] == '\t')) ++indent_end;
  const std::string_view indent = text.substr(begin, indent_end - begin);

  std::string out(text.substr(0, list.open));
  out += "{\n";
  for (const span* e : kept) {
    out += indent;
    out += '\t';
    out += text.substr(e->start, e->end - e->start);
    out += ",\n";
  }
  out += indent;
  out += '}';
  out += text.substr(list.close);
  return out;
}

// Takes LumivarWexalDB.outbox.raid_answer out of the globals, when the two tables are there.
std::optional<Value> takeAnswers(Globals& g) {
  auto db = g.find(std::string(kPath[0]));
  if (db == g.end() || db->second.AsTable() == nullptr) return std::nullopt;
  auto& fields = db->second.AsTable()->Fields;
  auto box = fields.find(std::string(kPath[1]));
  if (box == fields.end() || box->second.AsTable() == nullptr) return std::nullopt;
  auto& inner = box->second.AsTable()->Fields;
  auto list = inner.find(std::string(kPath[2]));
  if (list == inner.end()) return std::nullopt;
  Value v = std::move(list->second);
  inner.erase(list);
  return v;
}

base::Status sameButAnswers(std::string_view old_text, std::string_view new_text,
                            const std::vector<const span*>& kept) {
  auto before = ParseLua(old_text);
  if (!before) return base::Fail(before.error());
  auto after = ParseLua(new_text);
  if (!after) return base::Fail(base::Wrap(after.error(), "addon: the edited saved variables would not read back"));
  takeAnswers(*before);
  const std::optional<Value> list = takeAnswers(*after);

  const auto more = [] {
    return base::Fail("addon: the edit would change more than the raid answers; left the file alone");
  };
  if (before->size() != after->size()) return more();
  for (auto a = before->begin(), b = after->begin(); a != before->end(); ++a, ++b) {
    if (a->first != b->first || !sameValue(a->second, b->second)) return more();
  }
  // The list the game will read must be the kept entries: this catches an edit of a list that a later
  // assignment of the same name hides.
  const Table* t = list ? list->AsTable() : nullptr;
  bool as_kept = t != nullptr && t->Fields.empty() && t->Items.size() == kept.size();
  for (size_t i = 0; as_kept && i < kept.size(); ++i) as_kept = sameValue(t->Items[i], kept[i]->value);
  if (!as_kept) return base::Fail("addon: the edited raid answers would not read back as kept; left the file alone");
  return base::Ok();
}

base::Status replaceFile(const std::string& path, std::string_view text) {
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  base::file::WriteOptions options;
  options.temp_pattern = std::filesystem::path(path).filename().string() + ".*.tmp";
  options.mode = mode;
  return base::file::WriteAtomic(path, text, options);
}

}  // namespace

base::Result<int> ClearRaidAnswers(const std::string& path, const std::vector<RaidAnswerKey>& keys) {
  if (std::filesystem::path(path).filename() != kSavedVariablesFile) {
    return base::Fail("addon: refusing to edit {}: the companion edits only {}.lua", path, kAddonName);
  }
  auto text = readSavedFile(path);
  if (!text) return base::Fail(text.error());
  auto list = raidAnswerSpans(*text);
  if (!list) return base::Fail(list.error());
  if (!list->found || list->entries.empty()) return 0;

  const auto order = [](const RaidAnswerKey& a, const RaidAnswerKey& b) {
    return std::tie(a.Character, a.RaidID, a.AnsweredAt) < std::tie(b.Character, b.RaidID, b.AnsweredAt);
  };
  const std::set<RaidAnswerKey, decltype(order)> answered(keys.begin(), keys.end(), order);
  std::vector<const span*> kept;
  for (const span& e : list->entries) {
    if (!answered.contains(keyOfEntry(e.value))) kept.push_back(&e);
  }
  const int removed = static_cast<int>(list->entries.size() - kept.size());
  if (removed == 0) return 0;
  // The rewrite is built from the positional entries; keyed fields would be lost with it.
  if (list->keyed) return base::Fail("addon: the raid answers hold keyed fields; left the file alone");

  const std::string edited = spliceList(*text, *list, kept);
  if (auto st = sameButAnswers(*text, edited, kept); !st) return base::Fail(st.error());
  if (auto st = replaceFile(path, edited); !st) return base::Fail(st.error());
  return removed;
}

}  // namespace addon
