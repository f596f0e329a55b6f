/*
 * Builds the JSON body of an exports upload and turns the service's answer into typed results and
 * log lines. Reading is strict about the outer shape, the stored count and the outbox status, but
 * keeps the other outbox verdicts as raw JSON. Those are interpreted only when Lines, RaidAnswers
 * or Dropped is called, where a value of the wrong type becomes an empty word, a 0 or a skipped
 * entry instead of an error.
 */
#include "companion/internal/addon/exchange.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"

namespace addon {
namespace {

constexpr base::json::FieldReader kRead("addon");

// Parses without exceptions: bad syntax comes back as a discarded value, which is tested before
// the type. A JSON null counts as an empty object, so an answer of null reads as nothing stored
// and no outbox.
base::Result<base::json::Value> ParseObject(std::string_view data) {
  base::json::Value v = base::json::Value::parse(data, nullptr, false);
  if (v.is_discarded()) return base::Fail("addon: not valid JSON");
  if (v.is_null()) return base::json::Value::object();
  if (!v.is_object()) return base::Fail("addon: not a JSON object");
  return v;
}

// Returns a copy, and null for a missing key, so callers can't tell an absent key from an explicit
// null.
base::json::Value Member(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? base::json::Value() : *it;
}

// A whole number that fits 64 bits, else 0.
int64_t Whole(const base::json::Value& v) {
  // The parser stores non-negative integers as unsigned, so the upper bound is checked before the
  // cast: 9223372036854775808 gives 0. A float such as 2.0 passes neither test and also gives 0.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return 0;
}

}  // namespace

std::string OutboxResult::Word(const base::json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

int64_t OutboxResult::Dropped() const { return std::max<int64_t>(0, Whole(DroppedMembers)); }

std::vector<RaidAnswerResult> OutboxResult::RaidAnswers() const {
  std::vector<RaidAnswerResult> out;
  if (!RaidAnswer.is_array()) return out;
  for (const base::json::Value& e : RaidAnswer) {
    if (!e.is_object()) continue;
    RaidAnswerResult r;
    r.Character = Word(Member(e, "character"));
    r.RaidID = Whole(Member(e, "raid_id"));
    r.AnsweredAt = Whole(Member(e, "answered_at"));
    r.Status = Word(Member(e, "status"));
    r.Reason = Word(Member(e, "reason"));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> OutboxResult::Lines() const {
  if (Status == "ignored") return {"The site does not read this outbox format, so it was ignored"};
  std::vector<std::string> out;
  if (const std::string w = Word(Export); w == "stored") {
    out.emplace_back("Export stored");
  } else if (w == "unknown_character") {
    out.emplace_back("Export not stored, the site has not seen this character yet");
  } else if (!w.empty()) {
    out.push_back("Export answered: " + w);
  }
  static constexpr std::pair<std::string_view, std::string_view> kSim[] = {
      {"queued", "Sim request queued"},
      {"premium_required", "Sim request needs a premium account"},
      {"duplicate", "Sim request already running this hour"},
      {"invalid", "Sim request invalid, the site could not sim it"},
      {"unknown_character", "Sim request not taken, the site has not seen this character yet"},
      {"unavailable", "Sim request not taken, server sims are switched off"},
      {"not_started", "Sim request not started"},
  };
  if (const std::string w = Word(SimRequest); !w.empty()) {
    // This text stands unless the table knows the word, so an unlisted verdict such as "paused" is
    // logged as "Sim request answered: paused".
    std::string line = "Sim request answered: " + w;
    for (const auto& [word, text] : kSim) {
      if (word == w) line = std::string(text);
    }
    out.push_back(std::move(line));
  }
  static constexpr std::pair<std::string_view, std::string_view> kRoster[] = {
      {"stored", "Roster snapshot stored"},
      {"not_in_guild", "Roster snapshot not stored, the character is not in that guild"},
      {"invalid", "Roster snapshot invalid, nothing in it could be stored"},
      {"unknown_character", "Roster snapshot not stored, the site has not seen this character yet"},
  };
  if (const std::string w = Word(RosterSnapshot); !w.empty()) {
    std::string line = "Roster snapshot answered: " + w;
    for (const auto& [word, text] : kRoster) {
      if (word == w) line = std::string(text);
    }
    // The dropped count is tied to the roster line, so it is not shown without a roster verdict. A
    // count of 1 adds ", 1 member dropped".
    if (const int64_t n = Dropped(); n > 0) line += fmt::format(", {} {} dropped", n, n == 1 ? "member" : "members");
    out.push_back(std::move(line));
  }
  const std::vector<RaidAnswerResult> answers = RaidAnswers();
  if (!answers.empty()) {
    int64_t taken = 0, refused = 0;
    for (const RaidAnswerResult& a : answers) {
      if (a.Status == "accepted") ++taken;
      else if (a.Status == "refused") ++refused;
    }
    // Whatever is neither accepted nor refused, an empty status included, counts as to be sent
    // again: 5 answers with 3 accepted and 1 refused leave 1.
    const int64_t again = static_cast<int64_t>(answers.size()) - taken - refused;
    out.push_back(fmt::format("Raid answers: {} taken, {} refused, {} to send again", taken, refused, again));
  }
  return out;
}

base::Result<std::string> ExportsBody(const std::vector<Export>& exports, const std::optional<Outbox>& outbox) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject().Key("characters").BeginArray();
  for (const Export& e : exports) {
    w.BeginObject();
    w.Key("name").String(e.Name);
    w.Key("ruleset").String(e.Ruleset);
    w.Key("region").String(e.Region);
    w.Key("export").String(e.Code);
    w.EndObject();
  }
  w.EndArray();
  if (outbox && !outbox->Body.empty()) {
    // The parsed value serves only as a syntax check; the original text is what gets spliced into
    // the body. On failure the half-written output is dropped with the return.
    const base::json::Value body = base::json::Value::parse(outbox->Body, nullptr, false);
    if (body.is_discarded()) return base::Fail("addon: outbox: the body is not valid JSON");
    w.Key("outbox").Raw(outbox->Body);
  }
  w.EndObject();
  return out;
}

base::Result<ExportsResult> ExportsResultFromJSON(std::string_view data) {
  auto obj = ParseObject(data);
  if (!obj) return base::Fail(obj.error());
  ExportsResult r;
  if (auto st = kRead.Int(*obj, "stored", &r.Stored); !st) return base::Fail(st.error());
  auto it = obj->find("outbox");
  // An outbox of null is treated like a missing one and leaves r.Outbox unset.
  if (it != obj->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("addon: outbox: not a JSON object");
    OutboxResult o;
    if (auto st = kRead.String(*it, "status", &o.Status); !st) return base::Fail(st.error());
    o.Export = Member(*it, "export");
    o.SimRequest = Member(*it, "sim_request");
    o.RosterSnapshot = Member(*it, "roster_snapshot");
    o.DroppedMembers = Member(*it, "dropped_members");
    o.RaidAnswer = Member(*it, "raid_answer");
    r.Outbox = std::move(o);
  }
  return r;
}

}  // namespace addon
