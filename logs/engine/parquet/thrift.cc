/*
 * Appends structs in Thrift compact form to the caller's string. Field headers depend on last_,
 * the previous field id in the current struct; opening a nested struct saves it on stack_ and
 * EndStruct restores it.
 */
#include "logs/engine/parquet/thrift.h"

namespace logs::engine::parquet::internal {

void ThriftWriter::fieldHeader(int16_t id, ThriftType type) {
  // After field 3, an I32 field 5 is the one byte 0x25; field 20 is too far (delta 17) and takes
  // 0x05, then zigzag 40.
  int delta = int{id} - int{last_};
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | static_cast<int>(type)));
  } else {
    out_.push_back(static_cast<char>(type));
    AppendUvarint(out_, ZigZag(id));
  }
  last_ = id;
}

void ThriftWriter::I32(int16_t id, int32_t v) {
  fieldHeader(id, ThriftType::kI32);
  AppendUvarint(out_, ZigZag(v));
}

void ThriftWriter::I64(int16_t id, int64_t v) {
  fieldHeader(id, ThriftType::kI64);
  AppendUvarint(out_, ZigZag(v));
}

// The type code is the value; no byte follows.
void ThriftWriter::Bool(int16_t id, bool v) { fieldHeader(id, v ? ThriftType::kTrue : ThriftType::kFalse); }

void ThriftWriter::Binary(int16_t id, std::string_view v) {
  fieldHeader(id, ThriftType::kBinary);
  AppendUvarint(out_, v.size());
  out_.append(v);
}

void ThriftWriter::BeginStruct(int16_t id) {
  fieldHeader(id, ThriftType::kStruct);
  // Saved after the header, so the next sibling's delta counts from this field.
  stack_.push_back(last_);
  last_ = 0;
}

void ThriftWriter::BeginList(int16_t id, ThriftType element, size_t size) {
  fieldHeader(id, ThriftType::kList);
  // Three I32 elements give 0x35; twenty give 0xf5 0x14.
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | static_cast<size_t>(element)));
  } else {
    out_.push_back(static_cast<char>(0xf0 | static_cast<int>(element)));
    AppendUvarint(out_, size);
  }
}

void ThriftWriter::ElementI32(int32_t v) { AppendUvarint(out_, ZigZag(v)); }

void ThriftWriter::ElementBinary(std::string_view v) {
  AppendUvarint(out_, v.size());
  out_.append(v);
}

void ThriftWriter::BeginElementStruct() {
  stack_.push_back(last_);
  last_ = 0;
}

void ThriftWriter::EndStruct() {
  out_.push_back(0);
  last_ = stack_.back();
  stack_.pop_back();
}

void ThriftWriter::Finish() {
  // The stop byte; resetting last_ lets another struct follow.
  out_.push_back(0);
  last_ = 0;
}

}  // namespace logs::engine::parquet::internal
