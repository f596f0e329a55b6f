// A small Apache Parquet encoder: typed rows in, one document out.
//
// A document has one row group holding every row written before Close (none when no row was written).
// Each column chunk is cut into data pages (format v1) of about `page_bytes` of encoded values and at
// most `page_values` values, so no page size or count field of the format can overflow; every page,
// the dictionary page included, is compressed with zstd. A size the format still cannot express (a
// single value or a dictionary past 2 GiB) is an error, never a corrupt document.
//
// Rows are described by fields: a column name, its options and a pointer to the row's member. The
// member's type gives the column's type: int64_t, double, bool or std::string_view (any bytes, written
// as they are), or std::optional of one of these for an optional (nullable) column.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace logs::engine::parquet::internal {

enum class Type : uint8_t { kBoolean, kInt64, kDouble, kText };

enum class Encoding : uint8_t {
  kPlain,
  kDelta,       // DELTA_BINARY_PACKED; int64 columns only
  kDictionary,  // RLE_DICTIONARY data pages over a PLAIN dictionary page; text columns only
};

struct ColumnSpec {
  std::string name;
  Type type = Type::kInt64;
  bool optional = false;
  Encoding encoding = Encoding::kPlain;
};

struct WriterOptions {
  std::string created_by;
  int zstd_level = 0;  // 0 is zstd's default level
  size_t page_bytes = size_t{1} << 20;
  size_t page_values = 20'000;
  // The largest page or value the format's 32-bit size fields can state; lower only to test the limit.
  size_t size_limit = 0x7fff'ffff;
  // Compresses pages on a thread of the writer's own while the caller goes on; the same document.
  bool compress_aside = false;
  // Told by Close, before it gives the sink anything, the size of the document but for its footer, so
  // that a sink in memory can make room for it at once.
  std::function<void(size_t)> on_size;
};

// Receives the document's bytes in order; a failure stops the writer.
using Sink = std::function<base::Status(std::string_view bytes)>;

class ColumnChunkWriter;
class PageCompressor;

// `size` values of type T in memory, the first at `first` and each next one `stride` bytes on: one
// member of every row of an array.
template <class T>
struct Strided {
  const std::byte* first = nullptr;
  size_t stride = 0;
  size_t size = 0;

  const T& operator[](size_t i) const { return *reinterpret_cast<const T*>(first + i * stride); }
};

class Writer {
 public:
  // Checks the schema (names present and distinct, encodings that fit the types).
  static base::Result<std::unique_ptr<Writer>> Open(Sink sink, std::vector<ColumnSpec> columns,
                                                    WriterOptions options);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const std::vector<ColumnSpec>& Columns() const { return columns_; }

  // Values are given column by column: after `n` new values in every column, EndRows(n) checks them
  // and gives the first failure of the writer, if any. The appends themselves never fail on the spot.
  // With compress_aside, a page that fails to compress may fail a later call (or Close) instead.
  void AppendNull(size_t column);
  void Append(size_t column, int64_t v);
  void Append(size_t column, double v);
  void Append(size_t column, bool v);
  void Append(size_t column, std::string_view v);
  // Many values of one column at once: values[i] is the column's next value, or a null where `present`
  // is given and present[i] is false (values[i] is then ignored). The document is the same as with the
  // values appended one at a time.
  void AppendValues(size_t column, std::span<const int64_t> values, std::span<const bool> present = {});
  void AppendValues(size_t column, std::span<const double> values, std::span<const bool> present = {});
  void AppendValues(size_t column, std::span<const bool> values, std::span<const bool> present = {});
  void AppendValues(size_t column, std::span<const std::string_view> values,
                    std::span<const bool> present = {});
  // Many values of one column read where they stand, one member of each row: values[i] is the
  // column's next value, a null when it is an empty std::optional. T is one of the member types of a
  // Field. The document is the same as with the values appended one at a time.
  template <class T>
  void AppendColumn(size_t column, Strided<T> values);
  base::Status EndRows(int64_t n);

  // Writes the row group (if any rows), the footer and the closing magic. The last call.
  base::Status Close();

 private:
  Writer(Sink sink, std::vector<ColumnSpec> columns, WriterOptions options);
  base::Status emit(std::string_view bytes);
  void fail(base::Error error);
  bool endsCleanly(int64_t n) const;
  void settleAside(int64_t calls);

  Sink sink_;
  std::vector<ColumnSpec> columns_;
  WriterOptions options_;
  std::vector<std::unique_ptr<ColumnChunkWriter>> chunks_;
  std::shared_ptr<void> zstd_;  // the compression context shared by the column chunks
  std::unique_ptr<PageCompressor> aside_;  // with compress_aside; stopped before the chunks go
  std::optional<base::Error> error_;
  int64_t rows_ = 0;
  int64_t offset_ = 0;  // bytes given to the sink
  bool closed_ = false;
};

// --- Typed rows ---------------------------------------------------------------------------------

template <class R>
using Member =
    std::variant<int64_t R::*, double R::*, bool R::*, std::string_view R::*, std::optional<int64_t> R::*,
                 std::optional<double> R::*, std::optional<bool> R::*, std::optional<std::string_view> R::*>;

template <class R>
struct Field {
  std::string_view name;
  Encoding encoding = Encoding::kPlain;
  Member<R> member;
};

namespace detail {
template <class T>
struct ColumnTypeOf;
template <>
struct ColumnTypeOf<int64_t> {
  static constexpr Type kType = Type::kInt64;
};
template <>
struct ColumnTypeOf<double> {
  static constexpr Type kType = Type::kDouble;
};
template <>
struct ColumnTypeOf<bool> {
  static constexpr Type kType = Type::kBoolean;
};
template <>
struct ColumnTypeOf<std::string_view> {
  static constexpr Type kType = Type::kText;
};
template <class T>
struct ColumnTypeOf<std::optional<T>> : ColumnTypeOf<T> {};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

// The column specs that `fields` describe, in their order.
template <class R>
std::vector<ColumnSpec> SchemaOf(std::span<const Field<R>> fields) {
  std::vector<ColumnSpec> specs;
  specs.reserve(fields.size());
  for (const Field<R>& f : fields) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(std::declval<const R&>().*member)>;
          specs.push_back(
              {std::string(f.name), detail::ColumnTypeOf<T>::kType, detail::kIsOptional<T>, f.encoding});
        },
        f.member);
  }
  return specs;
}

// Appends `rows` through `fields` (the fields the writer was opened with), column by column, each
// column's values read in place from the rows.
template <class R>
base::Status WriteRows(Writer& writer, std::span<const Field<R>> fields, std::span<const R> rows) {
  for (size_t c = 0; c < fields.size(); ++c) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(std::declval<const R&>().*member)>;
          Strided<T> values;
          if (!rows.empty()) {
            values = {reinterpret_cast<const std::byte*>(&(rows.front().*member)), sizeof(R), rows.size()};
          }
          writer.AppendColumn(c, values);
        },
        fields[c].member);
  }
  return writer.EndRows(static_cast<int64_t>(rows.size()));
}

}  // namespace logs::engine::parquet::internal
