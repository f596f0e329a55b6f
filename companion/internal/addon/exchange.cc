#include "companion/internal/addon/exchange.h"

#include "base/json.h"

namespace addon {
namespace {

constexpr base::json::FieldReader kRead("addon");

base::Result<base::json::Value> ParseObject(std::string_view data) {
  base::json::Value v = base::json::Value::parse(data, nullptr, false);
  if (v.is_discarded()) return base::Fail("addon: not valid JSON");
  if (v.is_null()) return base::json::Value::object();
  if (!v.is_object()) return base::Fail("addon: not a JSON object");
  return v;
}

base::json::Value Member(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? base::json::Value() : *it;
}

}  // namespace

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
