#include "companion/internal/addon/inbox.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "companion/internal/addon/lua_reader.h"

namespace addon {
namespace {

using json = nlohmann::json;

constexpr std::string_view kKnownTypes[] = {"upgrade",     "weights", "sim_result", "last_raid",
                                            "loot_values", "guild",   "ack",        "raid_roster"};

bool known(std::string_view type) {
  for (std::string_view t : kKnownTypes) {
    if (t == type) return true;
  }
  return false;
}

// ---- A syntax check of JSON text that finds where each value lies without converting its numbers, so a
// number no float can hold costs only the message that holds it.

class rawJSON {
 public:
  explicit rawJSON(std::string_view text, size_t pos = 0) : t_(text), pos_(pos) {}

  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= t_.size(); }
  char peek() const { return t_[pos_]; }
  void ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }
  bool take(char c) {
    ws();
    if (atEnd() || t_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool string() {
    if (atEnd() || t_[pos_] != '"') return false;
    for (++pos_; pos_ < t_.size(); ++pos_) {
      const unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++pos_ >= t_.size()) return false;
      const char e = t_[pos_];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (++pos_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[pos_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < t_.size() && t_[pos_] == '-') ++pos_;
    if (pos_ < t_.size() && t_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return pos_ > start;
  }

  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // One whole value; nesting is followed with a stack of its own, not by recursion.
  bool value() {
    std::vector<char> open;
    for (;;) {
      ws();
      if (atEnd()) return false;
      const char c = t_[pos_];
      bool done = false;  // a whole value was read
      if (c == '{' || c == '[') {
        ++pos_;
        const char close = c == '{' ? '}' : ']';
        if (take(close)) {
          done = true;
        } else {
          open.push_back(c);
          if (c == '{' && !memberKey()) return false;
        }
      } else if (c == '"') {
        if (!string()) return false;
        done = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
        done = true;
      } else {
        if (!literal("true") && !literal("false") && !literal("null")) return false;
        done = true;
      }
      if (!done) continue;
      for (;;) {
        if (open.empty()) return true;
        ws();
        if (atEnd()) return false;
        const char n = t_[pos_++];
        if (n == ',') {
          if (open.back() == '{' && !memberKey()) return false;
          break;
        }
        if (n != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A whole document: one value and nothing after it.
  bool document() {
    if (!value()) return false;
    ws();
    return atEnd();
  }

 private:
  bool memberKey() {
    ws();
    if (!string()) return false;
    return take(':');
  }

  std::string_view t_;
  size_t pos_;
};

// Each member of a JSON object whose syntax was checked: f(key token, value text).
template <typename F>
void forMembers(std::string_view obj, F&& f) {
  rawJSON r(obj);
  r.take('{');
  r.ws();
  if (r.take('}')) return;
  for (;;) {
    r.ws();
    const size_t k = r.pos();
    r.string();
    const std::string_view key = obj.substr(k, r.pos() - k);
    r.take(':');
    r.ws();
    const size_t v = r.pos();
    r.value();
    if (!f(key, obj.substr(v, r.pos() - v))) return;
    if (!r.take(',')) return;
  }
}

// Each element of a JSON array whose syntax was checked.
template <typename F>
void forElements(std::string_view arr, F&& f) {
  rawJSON r(arr);
  r.take('[');
  r.ws();
  if (r.take(']')) return;
  for (;;) {
    r.ws();
    const size_t v = r.pos();
    r.value();
    f(arr.substr(v, r.pos() - v));
    if (!r.take(',')) return;
  }
}

base::Result<json> parseJSON(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail("{}", e.what());
  }
}

// A string token's text.
std::optional<std::string> stringOf(std::string_view token) {
  if (token.empty() || token[0] != '"') return std::nullopt;
  auto v = parseJSON(token);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string_view trimmed(std::string_view s) { return base::TrimSpace(s); }

// The message's "type" when it is an object holding a text one (the last one when the key repeats).
std::string typeOf(std::string_view raw) {
  std::string type;
  if (trimmed(raw).empty() || trimmed(raw)[0] != '{') return type;
  forMembers(trimmed(raw), [&](std::string_view key, std::string_view value) {
    if (stringOf(key) == "type") type = stringOf(value).value_or("");
    return true;
  });
  return type;
}

// ---- Decoding a message of a known type: the first field of the wrong kind is the failure.

class fields {
 public:
  std::string err;

  bool ok() const { return err.empty(); }
  void fail(std::string_view key, std::string_view what) {
    if (err.empty()) err = fmt::format("{}: {}", key, what);
  }
  static const json* at(const json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  }

  void text(const json& o, const char* k, std::string* out) {
    if (const json* v = at(o, k)) textOf(*v, k, out);
  }
  void textOf(const json& v, const char* k, std::string* out) {
    if (v.is_null()) return;
    if (!v.is_string()) return fail(k, "not a text");
    *out = v.get<std::string>();
  }
  void whole(const json& o, const char* k, int64_t* out) {
    if (const json* v = at(o, k)) wholeOf(*v, k, out);
  }
  void wholeOf(const json& v, const char* k, int64_t* out) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(k, "out of range");
      *out = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
      *out = v.get<int64_t>();
    } else {
      fail(k, "not a whole number");
    }
  }
  void wholeOpt(const json& o, const char* k, std::optional<int64_t>* out) {
    if (const json* v = at(o, k)) {
      int64_t n = 0;
      wholeOf(*v, k, &n);
      *out = n;
    }
  }
  void number(const json& o, const char* k, double* out) {
    if (const json* v = at(o, k)) {
      if (!v->is_number()) return fail(k, "not a number");
      *out = v->get<double>();
    }
  }
  void numberOpt(const json& o, const char* k, std::optional<double>* out) {
    if (at(o, k) != nullptr) {
      double d = 0;
      number(o, k, &d);
      *out = d;
    }
  }
  void flag(const json& o, const char* k, bool* out) {
    if (const json* v = at(o, k)) {
      if (!v->is_boolean()) return fail(k, "not a boolean");
      *out = v->get<bool>();
    }
  }
  void texts(const json& o, const char* k, std::vector<std::string>* out) {
    list(o, k, out, [&](const json& e, std::string* s) { textOf(e, k, s); });
  }
  // A list of records; each element is read by `one` (null elements stay empty).
  template <typename T, typename F>
  void list(const json& o, const char* k, std::vector<T>* out, F&& one) {
    const json* v = at(o, k);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(k, "not a list");
    out->clear();
    for (const json& e : *v) {
      T item{};
      if (!e.is_null()) one(e, &item);
      out->push_back(std::move(item));
    }
  }
  template <typename T, typename F>
  void listOpt(const json& o, const char* k, std::optional<std::vector<T>>* out, F&& one) {
    if (at(o, k) == nullptr) return;
    std::vector<T> items;
    list(o, k, &items, one);
    *out = std::move(items);
  }
  // A record: `one` reads it when it is an object.
  template <typename F>
  bool record(const json& v, const char* k, F&& one) {
    if (!v.is_object()) {
      fail(k, "not an object");
      return false;
    }
    one(v);
    return true;
  }
};

std::string decodeKnown(const json& o, Message* m) {
  fields f;
  f.text(o, "character", &m->Character);
  f.text(o, "slot", &m->Slot);
  f.whole(o, "item_id", &m->ItemID);
  f.text(o, "item_name", &m->ItemName);
  f.text(o, "source", &m->Source);
  f.number(o, "delta", &m->Delta);
  f.text(o, "unit", &m->Unit);
  f.text(o, "spec", &m->Spec);
  f.list(o, "weights", &m->Weights, [&](const json& e, WeightEntry* w) {
    f.record(e, "weights", [&](const json& r) {
      f.text(r, "stat", &w->Stat);
      f.number(r, "weight", &w->Weight);
    });
  });
  f.texts(o, "caps", &m->Caps);
  f.numberOpt(o, "dps_per_point", &m->DPSPerPoint);
  f.numberOpt(o, "dps", &m->DPS);
  f.numberOpt(o, "error", &m->Error);
  f.text(o, "generated_at", &m->GeneratedAt);
  f.listOpt(o, "slots", &m->Slots, [&](const json& e, SimSlot* s) {
    f.record(e, "slots", [&](const json& r) {
      f.text(r, "slot", &s->Slot);
      f.whole(r, "item_id", &s->ItemID);
      f.number(r, "delta", &s->Delta);
    });
  });
  f.text(o, "report_id", &m->ReportID);
  f.text(o, "date", &m->Date);
  f.text(o, "zone", &m->Zone);
  f.text(o, "zone_key", &m->ZoneKey);
  f.list(o, "bosses", &m->Bosses, [&](const json& e, LastRaidBoss* b) {
    f.record(e, "bosses", [&](const json& r) {
      f.text(r, "name", &b->Name);
      f.whole(r, "percentile", &b->Percentile);
      f.text(r, "biggest_loss", &b->BiggestLoss);
      f.whole(r, "loss_seconds", &b->LossSeconds);
      f.whole(r, "deaths", &b->Deaths);
      f.texts(r, "consumables_missed", &b->ConsumablesMissed);
    });
  });
  f.text(o, "raid", &m->Raid);
  if (const json* items = fields::at(o, "items")) {
    f.record(*items, "items", [&](const json& r) {
      for (const auto& [key, v] : r.items()) {
        std::string_view digits = key;
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        int64_t id = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
          return f.fail("items", fmt::format("the key {} is not a whole number", base::Quote(key)));
        }
        LootItemValue item;
        if (!v.is_null()) {
          f.record(v, "items", [&](const json& iv) {
            f.number(iv, "value", &item.Value);
            f.text(iv, "unit", &item.Unit);
            f.flag(iv, "planned", &item.Planned);
          });
        }
        m->Items[id] = std::move(item);
      }
    });
  }
  f.text(o, "guild_name", &m->GuildName);
  f.text(o, "claim_state", &m->ClaimState);
  f.whole(o, "pending_approvals", &m->PendingApprovals);
  f.text(o, "rank", &m->Rank);
  f.whole(o, "raid_id", &m->RaidID);
  f.text(o, "title", &m->Title);
  f.text(o, "starts_at", &m->StartsAt);
  f.wholeOpt(o, "size", &m->Size);
  if (const json* v = fields::at(o, "signups")) {
    RosterSignups s;
    if (f.record(*v, "signups", [&](const json& r) {
          f.whole(r, "in", &s.In);
          f.whole(r, "late", &s.Late);
          f.whole(r, "bench", &s.Bench);
          f.whole(r, "maybe", &s.Maybe);
          f.whole(r, "out", &s.Out);
          f.whole(r, "none", &s.NotSigned);
        })) {
      m->Signups = s;
    }
  }
  f.list(o, "roles", &m->Roles, [&](const json& e, RosterRole* role) {
    f.record(e, "roles", [&](const json& r) {
      f.text(r, "role", &role->Role);
      f.whole(r, "coming", &role->Coming);
      f.whole(r, "late", &role->Late);
      f.wholeOpt(r, "wanted", &role->Wanted);
    });
  });
  if (const json* v = fields::at(o, "jobs")) {
    RosterJobs j;
    if (f.record(*v, "jobs", [&](const json& r) {
          f.whole(r, "held", &j.Held);
          f.whole(r, "total", &j.Total);
        })) {
      m->Jobs = j;
    }
  }
  f.listOpt(o, "members", &m->Members, [&](const json& e, RosterMember* member) {
    f.record(e, "members", [&](const json& r) {
      f.text(r, "name", &member->Name);
      f.text(r, "class", &member->Class);
      f.text(r, "answer", &member->Answer);
      f.text(r, "role", &member->Role);
    });
  });
  f.listOpt(o, "assignments", &m->Assignments, [&](const json& e, RosterAssignment* a) {
    f.record(e, "assignments", [&](const json& r) {
      f.text(r, "encounter", &a->Encounter);
      f.text(r, "label", &a->Label);
      f.whole(r, "count", &a->Count);
      f.texts(r, "holders", &a->Holders);
    });
  });
  f.text(o, "export_seen_at", &m->ExportSeenAt);
  f.text(o, "sim_request_state", &m->SimRequestState);
  f.text(o, "requested_at", &m->RequestedAt);
  return f.err;
}

// A message of a type this build does not know: its texts and numbers, kept as they are.
std::string decodeOther(std::string_view raw, const std::string& type, Message* m) {
  std::string why;
  forMembers(trimmed(raw), [&](std::string_view key_token, std::string_view value) {
    const std::optional<std::string> key = stringOf(key_token);
    if (!key) {
      why = fmt::format("a {} message that cannot be read: a key is not valid text", base::Quote(type));
      return false;
    }
    if (*key == "type") return true;
    const char c = value.empty() ? '\0' : value[0];
    if (c == '"') {
      std::optional<std::string> s = stringOf(value);
      if (!s) {
        why = fmt::format("a {} message that cannot be read: the value of {} is not valid text", base::Quote(type),
                          base::Quote(*key));
        return false;
      }
      if (*key == "character") {
        m->Character = std::move(*s);
      } else {
        m->Extra[*key] = std::move(*s);
      }
      return true;
    }
    if (*key == "character") {
      why = fmt::format("a {} message whose character is not text", base::Quote(type));
      return false;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::optional<double> d = readFloat(value);
      if (!d) {
        why = fmt::format("a {} message with a number ({}) out of range", base::Quote(type), *key);
        return false;
      }
      m->Extra[*key] = *d;
      return true;
    }
    why = fmt::format("a {} message, a type this build does not know, whose {} field is not text or a number",
                      base::Quote(type), base::Quote(*key));
    return false;
  });
  return why;
}

// The reason a raw message cannot be used, or empty.
std::string decodeMessage(std::string_view raw, Message* m) {
  const std::string type = typeOf(raw);
  if (type.empty()) return "a message with no type";
  m->Type = type;
  if (!known(type)) return decodeOther(raw, type, m);
  auto o = parseJSON(raw);
  if (!o) return fmt::format("a {} message that cannot be read: {}", base::Quote(type), o.error().message());
  const std::string why = decodeKnown(*o, m);
  if (!why.empty()) return fmt::format("a {} message that cannot be read: {}", base::Quote(type), why);
  return {};
}

// ---- The inbox file.

void line(std::string& out, int tabs, std::string_view s) {
  out.append(static_cast<size_t>(tabs), '\t');
  out += s;
  out += '\n';
}

void field(std::string& out, int tabs, std::string_view key, std::string_view value) {
  line(out, tabs, fmt::format("[{}] = {},", quote(key), value));
}

std::string whole(int64_t v) { return std::to_string(v); }

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(texts[i]);
  }
  return out;
}

template <typename T, typename F>
void listLines(std::string& out, std::string_view key, const std::vector<T>& items, F&& entry) {
  line(out, 3, fmt::format("[{}] = {{", quote(key)));
  for (const T& item : items) line(out, 4, entry(item));
  line(out, 3, "},");
}

void renderBoss(std::string& out, const LastRaidBoss& b) {
  line(out, 4, "{");
  field(out, 5, "name", quote(b.Name));
  field(out, 5, "percentile", whole(b.Percentile));
  if (!b.BiggestLoss.empty()) field(out, 5, "biggest_loss", quote(b.BiggestLoss));
  field(out, 5, "loss_seconds", whole(b.LossSeconds));
  field(out, 5, "deaths", whole(b.Deaths));
  field(out, 5, "consumables_missed",
        b.ConsumablesMissed.empty() ? std::string("{}") : "{ " + joined(b.ConsumablesMissed) + " }");
  line(out, 4, "},");
}

void renderMessage(std::string& out, const Message& m) {
  line(out, 2, "{");
  field(out, 3, "type", quote(m.Type));
  if (!m.Character.empty()) field(out, 3, "character", quote(m.Character));
  const std::string& t = m.Type;
  if (t == "ack") {
    field(out, 3, "export_seen_at", quote(m.ExportSeenAt));
    if (!m.SimRequestState.empty()) field(out, 3, "sim_request_state", quote(m.SimRequestState));
    if (!m.RequestedAt.empty()) field(out, 3, "requested_at", quote(m.RequestedAt));
  } else if (t == "guild") {
    field(out, 3, "guild_name", quote(m.GuildName));
    field(out, 3, "claim_state", quote(m.ClaimState));
    field(out, 3, "pending_approvals", whole(m.PendingApprovals));
    field(out, 3, "rank", quote(m.Rank));
  } else if (t == "upgrade") {
    field(out, 3, "slot", quote(m.Slot));
    field(out, 3, "item_id", whole(m.ItemID));
    field(out, 3, "item_name", quote(m.ItemName));
    field(out, 3, "source", quote(m.Source));
    field(out, 3, "delta", formatFloat(m.Delta));
    if (!m.Unit.empty()) field(out, 3, "unit", quote(m.Unit));
  } else if (t == "weights") {
    field(out, 3, "spec", quote(m.Spec));
    listLines(out, "weights", m.Weights, [](const WeightEntry& w) {
      return fmt::format("{{ [\"stat\"] = {}, [\"weight\"] = {} }},", quote(w.Stat), formatFloat(w.Weight));
    });
    listLines(out, "caps", m.Caps, [](const std::string& c) { return quote(c) + ","; });
    if (m.DPSPerPoint) field(out, 3, "dps_per_point", formatFloat(*m.DPSPerPoint));
  } else if (t == "last_raid") {
    field(out, 3, "report_id", quote(m.ReportID));
    field(out, 3, "date", quote(m.Date));
    if (!m.Zone.empty()) field(out, 3, "zone", quote(m.Zone));
    if (!m.ZoneKey.empty()) field(out, 3, "zone_key", quote(m.ZoneKey));
    line(out, 3, "[\"bosses\"] = {");
    for (const LastRaidBoss& b : m.Bosses) renderBoss(out, b);
    line(out, 3, "},");
  } else if (t == "sim_result") {
    field(out, 3, "spec", quote(m.Spec));
    if (m.DPS) field(out, 3, "dps", formatFloat(*m.DPS));
    if (m.Error) field(out, 3, "error", formatFloat(*m.Error));
    if (!m.GeneratedAt.empty()) field(out, 3, "generated_at", quote(m.GeneratedAt));
    listLines(out, "slots", m.Slots.value_or(std::vector<SimSlot>{}), [](const SimSlot& s) {
      return fmt::format("{{ [\"slot\"] = {}, [\"item_id\"] = {}, [\"delta\"] = {} }},", quote(s.Slot), s.ItemID,
                         formatFloat(s.Delta));
    });
  } else if (t == "loot_values") {
    field(out, 3, "raid", quote(m.Raid));
    line(out, 3, "[\"items\"] = {");
    for (const auto& [id, v] : m.Items) {
      line(out, 4,
           fmt::format("[{}] = {{ [\"value\"] = {}, [\"unit\"] = {}, [\"planned\"] = {} }},", id, formatFloat(v.Value),
                       quote(v.Unit), v.Planned ? "true" : "false"));
    }
    line(out, 3, "},");
  } else if (t == "raid_roster") {
    field(out, 3, "raid_id", whole(m.RaidID));
    field(out, 3, "raid", quote(m.Raid));
    field(out, 3, "title", quote(m.Title));
    field(out, 3, "starts_at", quote(m.StartsAt));
    if (m.Size) field(out, 3, "size", whole(*m.Size));
    if (const auto& s = m.Signups) {
      field(out, 3, "signups",
            fmt::format("{{ [\"in\"] = {}, [\"late\"] = {}, [\"bench\"] = {}, [\"maybe\"] = {}, [\"out\"] = {}, "
                        "[\"none\"] = {} }}",
                        s->In, s->Late, s->Bench, s->Maybe, s->Out, s->NotSigned));
    }
    listLines(out, "roles", m.Roles, [](const RosterRole& r) {
      const std::string wanted = r.Wanted ? fmt::format(", [\"wanted\"] = {}", *r.Wanted) : std::string();
      return fmt::format("{{ [\"role\"] = {}, [\"coming\"] = {}, [\"late\"] = {}{} }},", quote(r.Role), r.Coming,
                         r.Late, wanted);
    });
    if (m.Jobs)
      field(out, 3, "jobs", fmt::format("{{ [\"held\"] = {}, [\"total\"] = {} }}", m.Jobs->Held, m.Jobs->Total));
    if (m.Members) {
      listLines(out, "members", *m.Members, [](const RosterMember& r) {
        return fmt::format("{{ [\"name\"] = {}, [\"class\"] = {}, [\"answer\"] = {}, [\"role\"] = {} }},",
                           quote(r.Name), quote(r.Class), quote(r.Answer), quote(r.Role));
      });
    }
    if (m.Assignments) {
      listLines(out, "assignments", *m.Assignments, [](const RosterAssignment& a) {
        return fmt::format("{{ [\"encounter\"] = {}, [\"label\"] = {}, [\"count\"] = {}, [\"holders\"] = {{ {} }} }},",
                           quote(a.Encounter), quote(a.Label), a.Count, joined(a.Holders));
      });
    }
  } else {
    for (const auto& [key, v] : m.Extra) {
      const std::string* s = std::get_if<std::string>(&v);
      field(out, 3, key, s != nullptr ? quote(*s) : formatFloat(std::get<double>(v)));
    }
  }
  line(out, 2, "},");
}

// The outbox sections the companion handles, as the file's "accepts" table.
const std::string& acceptsBlock() {
  static const std::string block = [] {
    std::string out;
    line(out, 1, "[\"accepts\"] = {");
    for (std::string_view section : {"raid_answer"}) line(out, 2, quote(section) + ",");
    line(out, 1, "},");
    return out;
  }();
  return block;
}

// ---- The JSON form of a message: every field but "type" left out when empty or absent.

void writeMessageJSON(base::json::Writer& w, const Message& m) {
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) w.Key(k).String(v);
  };
  auto integer = [&](const char* k, int64_t v) {
    if (v != 0) w.Key(k).Int(v);
  };
  auto number = [&](const char* k, double v) {
    if (v != 0) w.Key(k).Double(v);
  };
  auto texts = [&](const char* k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(k).BeginArray();
    for (const std::string& s : v) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("type").String(m.Type);
  text("character", m.Character);
  text("slot", m.Slot);
  integer("item_id", m.ItemID);
  text("item_name", m.ItemName);
  text("source", m.Source);
  number("delta", m.Delta);
  text("unit", m.Unit);
  text("spec", m.Spec);
  if (!m.Weights.empty()) {
    w.Key("weights").BeginArray();
    for (const WeightEntry& e : m.Weights)
      w.BeginObject().Key("stat").String(e.Stat).Key("weight").Double(e.Weight).EndObject();
    w.EndArray();
  }
  texts("caps", m.Caps);
  if (m.DPSPerPoint) w.Key("dps_per_point").Double(*m.DPSPerPoint);
  if (m.DPS) w.Key("dps").Double(*m.DPS);
  if (m.Error) w.Key("error").Double(*m.Error);
  text("generated_at", m.GeneratedAt);
  if (m.Slots) {
    w.Key("slots").BeginArray();
    for (const SimSlot& s : *m.Slots) {
      w.BeginObject().Key("slot").String(s.Slot).Key("item_id").Int(s.ItemID).Key("delta").Double(s.Delta).EndObject();
    }
    w.EndArray();
  }
  text("report_id", m.ReportID);
  text("date", m.Date);
  text("zone", m.Zone);
  text("zone_key", m.ZoneKey);
  if (!m.Bosses.empty()) {
    w.Key("bosses").BeginArray();
    for (const LastRaidBoss& b : m.Bosses) {
      w.BeginObject().Key("name").String(b.Name).Key("percentile").Int(b.Percentile);
      if (!b.BiggestLoss.empty()) w.Key("biggest_loss").String(b.BiggestLoss);
      w.Key("loss_seconds").Int(b.LossSeconds).Key("deaths").Int(b.Deaths).Key("consumables_missed").BeginArray();
      for (const std::string& c : b.ConsumablesMissed) w.String(c);
      w.EndArray().EndObject();
    }
    w.EndArray();
  }
  text("raid", m.Raid);
  if (!m.Items.empty()) {
    w.Key("items").BeginObject();
    for (const auto& [id, v] : m.Items) {
      w.Key(std::to_string(id)).BeginObject().Key("value").Double(v.Value).Key("unit").String(v.Unit);
      w.Key("planned").Bool(v.Planned).EndObject();
    }
    w.EndObject();
  }
  text("guild_name", m.GuildName);
  text("claim_state", m.ClaimState);
  integer("pending_approvals", m.PendingApprovals);
  text("rank", m.Rank);
  integer("raid_id", m.RaidID);
  text("title", m.Title);
  text("starts_at", m.StartsAt);
  if (m.Size) w.Key("size").Int(*m.Size);
  if (const auto& s = m.Signups) {
    w.Key("signups").BeginObject().Key("in").Int(s->In).Key("late").Int(s->Late).Key("bench").Int(s->Bench);
    w.Key("maybe").Int(s->Maybe).Key("out").Int(s->Out).Key("none").Int(s->NotSigned).EndObject();
  }
  if (!m.Roles.empty()) {
    w.Key("roles").BeginArray();
    for (const RosterRole& r : m.Roles) {
      w.BeginObject().Key("role").String(r.Role).Key("coming").Int(r.Coming).Key("late").Int(r.Late);
      if (r.Wanted) w.Key("wanted").Int(*r.Wanted);
      w.EndObject();
    }
    w.EndArray();
  }
  if (m.Jobs) w.Key("jobs").BeginObject().Key("held").Int(m.Jobs->Held).Key("total").Int(m.Jobs->Total).EndObject();
  if (m.Members) {
    w.Key("members").BeginArray();
    for (const RosterMember& r : *m.Members) {
      w.BeginObject().Key("name").String(r.Name).Key("class").String(r.Class).Key("answer").String(r.Answer);
      w.Key("role").String(r.Role).EndObject();
    }
    w.EndArray();
  }
  if (m.Assignments) {
    w.Key("assignments").BeginArray();
    for (const RosterAssignment& a : *m.Assignments) {
      w.BeginObject().Key("encounter").String(a.Encounter).Key("label").String(a.Label).Key("count").Int(a.Count);
      w.Key("holders").BeginArray();
      for (const std::string& h : a.Holders) w.String(h);
      w.EndArray().EndObject();
    }
    w.EndArray();
  }
  text("export_seen_at", m.ExportSeenAt);
  text("sim_request_state", m.SimRequestState);
  text("requested_at", m.RequestedAt);
  w.EndObject();
}

}  // namespace

base::Result<Inbox> Inbox::FromJSON(std::string_view data) {
  rawJSON doc(data);
  if (!doc.document()) return base::Fail("addon: not valid JSON");
  const std::string_view body = trimmed(data);
  if (body == "null") return Inbox{};
  if (body[0] != '{') return base::Fail("addon: not a JSON object");

  Inbox in;
  std::optional<base::Error> err;
  std::string_view messages;
  forMembers(body, [&](std::string_view key_token, std::string_view value) {
    const std::optional<std::string> key = stringOf(key_token);
    if (key == "messages") {
      messages = value == "null" ? std::string_view() : value;
      return true;
    }
    if (key != "format" && key != "generated_at") return true;
    auto v = parseJSON(value);
    if (!v) {
      err = base::Errorf("addon: {}: {}", *key, v.error().message());
      return false;
    }
    fields f;
    if (key == "format") {
      if (!v->is_null()) f.wholeOf(*v, "format", &in.Format);
    } else {
      f.textOf(*v, "generated_at", &in.GeneratedAt);
    }
    if (!f.ok()) err = base::Errorf("addon: {}", f.err);
    return f.ok();
  });
  if (err) return base::Fail(*err);
  if (!messages.empty()) {
    if (messages[0] != '[') return base::Fail("addon: messages: not a list");
    int64_t position = 0;
    forElements(messages, [&](std::string_view raw) {
      ++position;
      Message m;
      const std::string why = decodeMessage(raw, &m);
      if (why.empty()) {
        in.Messages.push_back(std::move(m));
      } else {
        in.Skipped.push_back(SkippedMessage{position, typeOf(raw), why});
      }
    });
  }
  return in;
}

std::string Inbox::ToJSON() const {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject().Key("format").Int(Format).Key("generated_at").String(GeneratedAt);
  if (!Messages.empty()) {
    w.Key("messages").BeginArray();
    for (const Message& m : Messages) writeMessageJSON(w, m);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b < 0x20) {
          out += fmt::format("\\{:03d}", b);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string formatFloat(double v) {
  if (std::fabs(v) < 1e15) v = std::round(v * 1000) / 1000;
  if (v == 0) return "0";
  char buf[512];  // the longest fixed form of a double has fewer than 330 characters
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string RenderInbox(const Inbox& inbox, base::Time at) {
  const base::Time::Civil c = at.UTC().ToCivil();
  std::string out;
  line(out, 0, "-- Written by the Lumivar Wexal companion. Do not edit:");
  line(out, 0, "-- this file is replaced every ten minutes.");
  out += fmt::format("{} = {{\n", kInboxName);
  field(out, 1, "format", "2");
  field(out, 1, "generated_at",
        quote(fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour, c.minute,
                          c.second)));
  out += acceptsBlock();
  line(out, 1, "[\"messages\"] = {");
  for (const Message& m : inbox.Messages) renderMessage(out, m);
  line(out, 1, "},");
  line(out, 0, "}");
  return out;
}

std::string InboxPath(std::string_view saved_variables_path) {
  return (std::filesystem::path(saved_variables_path).parent_path() / kInboxFile).string();
}

base::Result<bool> WriteInbox(const std::string& path, std::string_view data) {
  const std::filesystem::path p(path);
  if (p.filename() != kInboxFile) {
    return base::Fail("addon: refusing to write {}: the companion writes only {}.lua", path, kInboxName);
  }
  if (auto old = readSavedFile(path); old && *old == data) return false;
  if (p.has_parent_path()) {
    if (auto st = base::file::MakeDirs(p.parent_path(), 0755); !st) return base::Fail(st.error());
  }
  base::file::WriteOptions options;
  options.temp_pattern = std::string(kInboxFile) + ".*.tmp";
  options.mode = 0644;
  if (auto st = base::file::WriteAtomic(p, data, options); !st) return base::Fail(st.error());
  return true;
}

}  // namespace addon
