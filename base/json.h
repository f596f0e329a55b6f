// Writing JSON documents the way the service and the stored files expect them.
//
// Strings escape "<", ">", "&", U+2028 and U+2029 as \u escapes and write invalid UTF-8 as \ufffd;
// doubles use the shortest text that reads back to the same value, in fixed notation for
// 1e-6 <= |x| < 1e21 and in exponent notation outside ("1e+21", "1e-7"), without a fraction when whole.
// NaN and infinities have no JSON form and are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {

void AppendString(std::string* out, std::string_view s);
void AppendDouble(std::string* out, double d);

// A streaming writer: commas, colons and (with indent > 0) line breaks are placed for you.
//   Writer w(&out);
//   w.BeginObject().Key("a").Int(1).Key("b").BeginArray().EndArray().EndObject();
// With indent N the layout matches an indented encoder: each member on its own line, nested N spaces
// deeper, and empty objects and arrays as {} and [].
class Writer {
 public:
  explicit Writer(std::string* out, int indent = 0) : out_(out), indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value that is already JSON text (compact), written as it is.
  Writer& Raw(std::string_view json);

  std::string* out() { return out_; }

 private:
  void beforeValue();
  void newline(size_t depth);

  struct Frame {
    bool object;
    bool has_members;
  };
  std::string* out_;
  int indent_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

}  // namespace base::json
