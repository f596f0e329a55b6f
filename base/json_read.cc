/*
 * Turns JSON text into an ordered document and copies single fields into typed variables. Each
 * reader treats an absent key or null as success and checks the type before storing. Because find
 * on a non-object yields end(), a value of another kind reads as if the key were missing.
 */
#include "base/json_read.h"

namespace base::json {

Value Parse(std::string_view text) {
  // nlohmann::json keeps objects in a sorted map; the conversion copies each object's keys in order
  // without looking them up again.
  return Value(nlohmann::json::parse(text));
}

Status FieldReader::String(const Value& obj, const char* key, std::string* out) const {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail("{}: {}: not a string", component_, key);
  *out = it->get_ref<const std::string&>();
  return Ok();
}

Status FieldReader::Bool(const Value& obj, const char* key, bool* out) const {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail("{}: {}: not a boolean", component_, key);
  *out = it->get<bool>();
  return Ok();
}

// Whole numbers pass too: 3 is stored as 3.0, and integers beyond 2^53 may be rounded.
Status FieldReader::Double(const Value& obj, const char* key, double* out) const {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_number()) return Fail("{}: {}: not a number", component_, key);
  *out = it->get<double>();
  return Ok();
}

Status FieldReader::Time(const Value& obj, const char* key, base::Time* out) const {
  // Starts empty, so a missing key, a null and "" all take the same early return and keep *out.
  std::string text;
  if (auto st = String(obj, key, &text); !st) return st;
  if (text.empty()) return Ok();
  auto t = base::Time::ParseRFC3339(text);
  if (!t) return Fail(Wrapf(t.error(), "{}: {}", component_, key));
  *out = *t;
  return Ok();
}

Status FieldReader::Strings(const Value& obj, const char* key, std::vector<std::string>* out) const {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail("{}: {}: not a list", component_, key);
  // Cleared only once a list is found: null keeps the old entries, [] empties them, and ["a", 1]
  // fails with "a" already stored.
  out->clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail("{}: {}: not a list of strings", component_, key);
    out->push_back(v.get<std::string>());
  }
  return Ok();
}

}  // namespace base::json
