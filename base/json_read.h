// Reading fields of stored JSON documents (saved states) into typed values.
//
// A missing key or a null leaves the value as it is; a value of the wrong type or out of the target's
// range fails with the component's word and the key: "units: flags: not a whole number".
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace base::json {

using Value = nlohmann::ordered_json;

// The document in `text`, as Value::parse reads it (and throwing as it does), but in time that grows
// with the size of the text: Value::parse looks up every key of an object among the keys before it, so a
// stored document with many keys in one object would cost the square of their count. The keys of each
// object come back in byte order.
Value Parse(std::string_view text);

class FieldReader {
 public:
  explicit constexpr FieldReader(std::string_view component) : component_(component) {}

  Status String(const Value& obj, const char* key, std::string* out) const;
  Status Bool(const Value& obj, const char* key, bool* out) const;
  Status Double(const Value& obj, const char* key, double* out) const;
  // RFC 3339 text; an empty text leaves the value as it is.
  Status Time(const Value& obj, const char* key, base::Time* out) const;
  Status Strings(const Value& obj, const char* key, std::vector<std::string>* out) const;

  template <typename T>
  Status Int(const Value& obj, const char* key, T* out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (it->is_number_unsigned()) {
      const auto v = it->template get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return outOfRange(key, std::to_string(v));
      *out = static_cast<T>(v);
      return Ok();
    }
    if (it->is_number_integer()) {
      const auto v = it->template get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return outOfRange(key, std::to_string(v));
      }
      *out = static_cast<T>(v);
      return Ok();
    }
    return Fail("{}: {}: not a whole number", component_, key);
  }

 private:
  Status outOfRange(const char* key, const std::string& value) const {
    return Fail("{}: {}: {} out of range", component_, key, value);
  }

  std::string_view component_;
};

}  // namespace base::json
