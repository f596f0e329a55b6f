// Writer of the Thrift compact protocol, the wire form of a Parquet document's page headers and footer.
//
// Fields must be written in increasing id order within a struct (the protocol stores id deltas). A
// struct nested as a field or as a list element is opened with BeginStruct/BeginElementStruct and
// closed with EndStruct; the outermost struct is closed with Finish.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace logs::engine::parquet::internal {

// Compact-protocol type codes of a field or list element.
enum class ThriftType : uint8_t {
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

// ULEB-128 and zigzag forms shared with the value encodings.
inline void AppendUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
constexpr uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

class ThriftWriter {
 public:
  explicit ThriftWriter(std::string& out) : out_(out) {}

  void I32(int16_t id, int32_t v);
  void I64(int16_t id, int64_t v);
  void Bool(int16_t id, bool v);
  void Binary(int16_t id, std::string_view v);

  void BeginStruct(int16_t id);
  void BeginList(int16_t id, ThriftType element, size_t size);
  // Elements of an open list.
  void ElementI32(int32_t v);
  void ElementBinary(std::string_view v);
  void BeginElementStruct();
  void EndStruct();

  // Closes the outermost struct.
  void Finish();

 private:
  void fieldHeader(int16_t id, ThriftType type);

  std::string& out_;
  int16_t last_ = 0;
  std::vector<int16_t> stack_;
};

}  // namespace logs::engine::parquet::internal
