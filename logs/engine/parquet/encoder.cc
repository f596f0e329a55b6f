#include "logs/engine/parquet/encoder.h"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "logs/engine/parquet/encoding.h"
#include "logs/engine/parquet/thrift.h"

namespace logs::engine::parquet::internal {
namespace {

// Numbers of the format's Thrift enums.
constexpr int32_t kTypeBoolean = 0;
constexpr int32_t kTypeInt64 = 2;
constexpr int32_t kTypeDouble = 5;
constexpr int32_t kTypeByteArray = 6;
constexpr int32_t kRequired = 0;
constexpr int32_t kOptional = 1;
constexpr int32_t kConvertedUTF8 = 0;
constexpr int32_t kEncodingPlain = 0;
constexpr int32_t kEncodingRle = 3;
constexpr int32_t kEncodingDelta = 5;
constexpr int32_t kEncodingRleDictionary = 8;
constexpr int32_t kCodecZstd = 6;
constexpr int32_t kPageData = 0;
constexpr int32_t kPageDictionary = 2;

constexpr std::string_view kMagic = "PAR1";
constexpr size_t kMaxI32 = std::numeric_limits<int32_t>::max();

int32_t physicalType(Type t) {
  switch (t) {
    case Type::kBoolean: return kTypeBoolean;
    case Type::kInt64: return kTypeInt64;
    case Type::kDouble: return kTypeDouble;
    case Type::kText: return kTypeByteArray;
  }
  return kTypeByteArray;
}

std::string_view typeName(Type t) {
  switch (t) {
    case Type::kBoolean: return "boolean";
    case Type::kInt64: return "int64";
    case Type::kDouble: return "double";
    case Type::kText: return "text";
  }
  return "?";
}

int32_t dataEncoding(Encoding e) {
  switch (e) {
    case Encoding::kPlain: return kEncodingPlain;
    case Encoding::kDelta: return kEncodingDelta;
    case Encoding::kDictionary: return kEncodingRleDictionary;
  }
  return kEncodingPlain;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// One column's chunk of the row group: the pages made so far and the page being filled.
class ColumnChunkWriter {
 public:
  ColumnChunkWriter(const ColumnSpec& column, const WriterOptions& options, ZSTD_CCtx* zstd)
      : spec_(column), options_(options), zstd_(zstd) {}

  const std::optional<base::Error>& error() const { return error_; }
  int64_t values() const { return values_; }

  void AppendNull() {
    if (!spec_.optional) return fail(base::Errorf("column {} is required but was given a null", spec_.name));
    levels_.push_back(0);
    ++nulls_;
    added(0);
  }

  void Append(int64_t v) {
    if (spec_.type != Type::kInt64) return mismatch(Type::kInt64);
    present();
    if (spec_.encoding == Encoding::kDelta) {
      ints_.push_back(v);
    } else {
      AppendPlainInt64(plain_, v);
    }
    if (!has_range_ || v < min_) min_ = v;
    if (!has_range_ || v > max_) max_ = v;
    has_range_ = true;
    added(8);
  }

  void Append(double v) {
    if (spec_.type != Type::kDouble) return mismatch(Type::kDouble);
    present();
    AppendPlainDouble(plain_, v);
    added(8);
  }

  void Append(bool v) {
    if (spec_.type != Type::kBoolean) return mismatch(Type::kBoolean);
    present();
    bools_.push_back(v ? 1 : 0);
    added(1);
  }

  void Append(std::string_view v) {
    if (spec_.type != Type::kText) return mismatch(Type::kText);
    if (v.size() + 4 > options_.size_limit) {
      return fail(base::Errorf("column {}: a value of {} bytes is longer than a page can hold", spec_.name,
                               v.size()));
    }
    present();
    if (spec_.encoding == Encoding::kDictionary) {
      // Runs of one value are common (a unit's lines follow each other): skip the hash for them.
      if (!last_entry_ || *last_entry_ != v) {
        auto it = dictionary_.find(v);
        if (it == dictionary_.end()) {
          it = dictionary_.emplace(std::string(v), static_cast<uint32_t>(dictionary_.size())).first;
          AppendPlainText(dictionary_page_, v);
        }
        last_entry_ = it->first;  // map nodes never move, so the key's bytes stay put
        last_index_ = it->second;
      }
      indices_.push_back(last_index_);
      added(4);
    } else {
      AppendPlainText(plain_, v);
      added(4 + v.size());
    }
  }

  // Flushes the last page and makes the dictionary page; after it the chunk's bytes are final.
  base::Status Finish() {
    if (page_values_ > 0) flushPage();
    if (!error_ && spec_.encoding == Encoding::kDictionary) {
      std::string body = std::move(dictionary_page_);
      std::string header;
      std::string compressed;
      if (compress(body, compressed)) {
        ThriftWriter t(header);
        t.I32(1, kPageDictionary);
        t.I32(2, static_cast<int32_t>(body.size()));
        t.I32(3, static_cast<int32_t>(compressed.size()));
        t.BeginStruct(7);
        t.I32(1, static_cast<int32_t>(dictionary_.size()));
        t.I32(2, kEncodingPlain);
        t.EndStruct();
        t.Finish();
        dictionary_bytes_ = header + compressed;
        total_uncompressed_ += static_cast<int64_t>(header.size() + body.size());
        total_compressed_ += static_cast<int64_t>(dictionary_bytes_.size());
      }
      dictionary_.clear();
      last_entry_.reset();
    }
    if (error_) return std::unexpected(*error_);
    return base::Ok();
  }

  // The chunk's metadata, for the footer; `start` is the file offset of its first page.
  void WriteMetadata(ThriftWriter& t, int64_t start) const {
    t.I64(2, 0);  // file_offset: no column metadata outside the footer
    t.BeginStruct(3);
    t.I32(1, physicalType(spec_.type));
    std::set<int32_t> encodings;
    if (spec_.encoding == Encoding::kDictionary) encodings.insert(kEncodingPlain);
    if (spec_.optional) encodings.insert(kEncodingRle);
    encodings.insert(dataEncoding(spec_.encoding));
    t.BeginList(2, ThriftType::kI32, encodings.size());
    for (int32_t e : encodings) t.ElementI32(e);
    t.BeginList(3, ThriftType::kBinary, 1);
    t.ElementBinary(spec_.name);
    t.I32(4, kCodecZstd);
    t.I64(5, values_);
    t.I64(6, total_uncompressed_);
    t.I64(7, total_compressed_);
    t.I64(9, start + static_cast<int64_t>(dictionary_bytes_.size()));
    if (!dictionary_bytes_.empty()) t.I64(11, start);
    t.BeginStruct(12);  // statistics
    t.I64(3, nulls_);
    if (has_range_) {
      std::string max;
      std::string min;
      AppendPlainInt64(max, max_);
      AppendPlainInt64(min, min_);
      t.Binary(5, max);
      t.Binary(6, min);
    }
    t.EndStruct();
    const bool dict = !dictionary_bytes_.empty();
    t.BeginList(13, ThriftType::kStruct, dict ? 2 : 1);  // encoding_stats
    if (dict) {
      t.BeginElementStruct();
      t.I32(1, kPageDictionary);
      t.I32(2, kEncodingPlain);
      t.I32(3, 1);
      t.EndStruct();
    }
    t.BeginElementStruct();
    t.I32(1, kPageData);
    t.I32(2, dataEncoding(spec_.encoding));
    t.I32(3, static_cast<int32_t>(std::min<size_t>(data_pages_, kMaxI32)));
    t.EndStruct();
    t.EndStruct();
  }

  std::string_view dictionaryBytes() const { return dictionary_bytes_; }
  std::string_view dataBytes() const { return data_; }
  int64_t totalUncompressed() const { return total_uncompressed_; }
  int64_t totalCompressed() const { return total_compressed_; }

 private:
  void fail(base::Error e) {
    if (!error_) error_ = std::move(e);
  }
  void mismatch(Type given) {
    fail(
        base::Errorf("column {} holds {} values, not {}", spec_.name, typeName(spec_.type), typeName(given)));
  }
  void present() {
    if (spec_.optional) levels_.push_back(1);
  }
  void added(size_t bytes) {
    ++values_;
    ++page_values_;
    page_bytes_ += bytes;
    if (page_values_ >= options_.page_values || page_bytes_ >= options_.page_bytes) flushPage();
  }

  // Compresses `body` into `out`; false (with the error kept) when a size would not fit the format.
  bool compress(std::string_view body, std::string& out) {
    if (body.size() > options_.size_limit) {
      fail(base::Errorf("column {}: a page of {} bytes is larger than the format allows", spec_.name,
                        body.size()));
      return false;
    }
    size_t written = 0;
    out.resize_and_overwrite(ZSTD_compressBound(body.size()), [&](char* p, size_t n) {
      written = ZSTD_compressCCtx(zstd_, p, n, body.data(), body.size(),
                                  options_.zstd_level == 0 ? ZSTD_CLEVEL_DEFAULT : options_.zstd_level);
      return ZSTD_isError(written) ? 0 : written;
    });
    if (ZSTD_isError(written)) {
      fail(base::Errorf("column {}: compress page: {}", spec_.name, ZSTD_getErrorName(written)));
      return false;
    }
    if (out.size() > options_.size_limit) {
      fail(base::Errorf("column {}: a compressed page of {} bytes is larger than the format allows",
                        spec_.name, out.size()));
      return false;
    }
    return true;
  }

  void flushPage() {
    const size_t n = page_values_;
    page_values_ = 0;
    page_bytes_ = 0;
    if (error_) return clearPage();

    body_.clear();
    if (spec_.optional) {
      std::string levels;
      AppendRleHybrid(levels, levels_, 1);
      auto len = static_cast<uint32_t>(levels.size());
      for (int i = 0; i < 4; ++i) body_.push_back(static_cast<char>(static_cast<uint8_t>(len >> (8 * i))));
      body_.append(levels);
    }
    switch (spec_.type) {
      case Type::kBoolean: AppendPlainBooleans(body_, bools_); break;
      case Type::kInt64:
        if (spec_.encoding == Encoding::kDelta) {
          AppendDeltaBinaryPacked(body_, ints_);
        } else {
          body_.append(plain_);
        }
        break;
      case Type::kDouble: body_.append(plain_); break;
      case Type::kText:
        if (spec_.encoding == Encoding::kDictionary) {
          uint32_t max = 0;
          for (uint32_t i : indices_) max = std::max(max, i);
          // Width 0 is legal for a one-entry dictionary, but not every reader takes it.
          const int width = std::max(1, BitWidth(max));
          body_.push_back(static_cast<char>(width));
          AppendRleHybrid(body_, indices_, width);
        } else {
          body_.append(plain_);
        }
        break;
    }
    clearPage();

    // One scratch for every column's pages: its room is reused instead of fresh pages being mapped for
    // each page written.
    thread_local std::string compressed;
    if (!compress(body_, compressed)) return;
    std::string header;
    ThriftWriter t(header);
    t.I32(1, kPageData);
    t.I32(2, static_cast<int32_t>(body_.size()));
    t.I32(3, static_cast<int32_t>(compressed.size()));
    t.BeginStruct(5);
    t.I32(1, static_cast<int32_t>(n));  // at most page_values, checked at Open
    t.I32(2, dataEncoding(spec_.encoding));
    t.I32(3, kEncodingRle);
    t.I32(4, kEncodingRle);
    t.EndStruct();
    t.Finish();
    data_.append(header);
    data_.append(compressed);
    total_uncompressed_ += static_cast<int64_t>(header.size() + body_.size());
    total_compressed_ += static_cast<int64_t>(header.size() + compressed.size());
    ++data_pages_;
  }

  void clearPage() {
    levels_.clear();
    ints_.clear();
    bools_.clear();
    plain_.clear();
    indices_.clear();
  }

  const ColumnSpec& spec_;
  const WriterOptions& options_;
  ZSTD_CCtx* zstd_;
  std::optional<base::Error> error_;

  // The page being filled.
  std::vector<uint32_t> levels_;  // definition levels (optional columns)
  std::vector<int64_t> ints_;     // delta-encoded values
  std::vector<uint8_t> bools_;
  std::string plain_;  // plain-encoded values
  std::vector<uint32_t> indices_;
  size_t page_values_ = 0;
  size_t page_bytes_ = 0;
  std::string body_;  // scratch for the page being compressed

  // The dictionary of a dictionary-encoded column: entry -> index, and its plain-encoded page.
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> dictionary_;
  std::string dictionary_page_;
  std::optional<std::string_view> last_entry_;  // the entry of the last value, and its index
  uint32_t last_index_ = 0;

  // Finished pages and what the footer says of them.
  std::string dictionary_bytes_;
  std::string data_;
  size_t data_pages_ = 0;
  int64_t values_ = 0;
  int64_t nulls_ = 0;
  int64_t total_uncompressed_ = 0;
  int64_t total_compressed_ = 0;
  bool has_range_ = false;
  int64_t min_ = 0;
  int64_t max_ = 0;
};

Writer::Writer(Sink sink, std::vector<ColumnSpec> columns, WriterOptions options)
    : sink_(std::move(sink)), columns_(std::move(columns)), options_(std::move(options)) {}

Writer::~Writer() = default;

base::Result<std::unique_ptr<Writer>> Writer::Open(Sink sink, std::vector<ColumnSpec> columns,
                                                   WriterOptions options) {
  if (columns.empty()) return base::Fail("a document needs at least one column");
  if (options.page_values == 0 || options.page_values > kMaxI32) {
    return base::Fail("page values must lie between 1 and {}", kMaxI32);
  }
  if (options.page_bytes == 0) return base::Fail("page bytes must be above 0");
  if (options.size_limit == 0 || options.size_limit > kMaxI32) {
    return base::Fail("the size limit must lie between 1 and {}", kMaxI32);
  }
  std::set<std::string_view> names;
  for (const ColumnSpec& c : columns) {
    if (c.name.empty()) return base::Fail("a column has no name");
    if (!names.insert(c.name).second) return base::Fail("column {} appears twice", c.name);
    if (c.encoding == Encoding::kDelta && c.type != Type::kInt64) {
      return base::Fail("column {}: delta encoding needs int64 values", c.name);
    }
    if (c.encoding == Encoding::kDictionary && c.type != Type::kText) {
      return base::Fail("column {}: dictionary encoding needs text values", c.name);
    }
  }
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return base::Fail("cannot make a zstd context");

  std::unique_ptr<Writer> w(new Writer(std::move(sink), std::move(columns), std::move(options)));
  w->zstd_ = std::shared_ptr<void>(cctx, [](void* p) { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(p)); });
  for (const ColumnSpec& c : w->columns_) {
    w->chunks_.push_back(std::make_unique<ColumnChunkWriter>(c, w->options_, cctx));
  }
  return w;
}

void Writer::fail(base::Error error) {
  if (!error_) error_ = std::move(error);
}

void Writer::AppendNull(size_t column) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->AppendNull();
}
void Writer::Append(size_t column, int64_t v) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->Append(v);
}
void Writer::Append(size_t column, double v) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->Append(v);
}
void Writer::Append(size_t column, bool v) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->Append(v);
}
void Writer::Append(size_t column, std::string_view v) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->Append(v);
}

base::Status Writer::EndRows(int64_t n) {
  if (closed_) fail(base::Error("the writer is closed"));
  if (n < 0) fail(base::Errorf("a negative row count {}", n));
  for (const auto& chunk : chunks_) {
    if (chunk->error()) fail(*chunk->error());
  }
  if (!error_) {
    rows_ += n;
    for (size_t c = 0; c < chunks_.size(); ++c) {
      if (chunks_[c]->values() != rows_) {
        fail(base::Errorf("column {} holds {} values for {} rows", columns_[c].name, chunks_[c]->values(),
                          rows_));
        break;
      }
    }
  }
  if (error_) return std::unexpected(*error_);
  return base::Ok();
}

base::Status Writer::emit(std::string_view bytes) {
  if (bytes.empty()) return base::Ok();
  if (auto s = sink_(bytes); !s) return s;
  offset_ += static_cast<int64_t>(bytes.size());
  return base::Ok();
}

base::Status Writer::Close() {
  if (closed_) return base::Fail("the writer is closed");
  closed_ = true;
  if (error_) return std::unexpected(*error_);
  for (size_t c = 0; c < chunks_.size(); ++c) {
    if (chunks_[c]->values() != rows_) {
      return base::Fail("column {} holds {} values for {} rows", columns_[c].name, chunks_[c]->values(),
                        rows_);
    }
  }
  if (auto s = emit(kMagic); !s) return s;

  std::vector<int64_t> starts;
  if (rows_ > 0) {
    for (const auto& chunk : chunks_) {
      if (auto s = chunk->Finish(); !s) return s;
      starts.push_back(offset_);
      if (auto s = emit(chunk->dictionaryBytes()); !s) return s;
      if (auto s = emit(chunk->dataBytes()); !s) return s;
    }
  }

  std::string footer;
  ThriftWriter t(footer);
  t.I32(1, 1);  // version
  t.BeginList(2, ThriftType::kStruct, columns_.size() + 1);
  t.BeginElementStruct();
  t.Binary(4, "schema");
  t.I32(5, static_cast<int32_t>(columns_.size()));
  t.EndStruct();
  for (const ColumnSpec& c : columns_) {
    t.BeginElementStruct();
    t.I32(1, physicalType(c.type));
    t.I32(3, c.optional ? kOptional : kRequired);
    t.Binary(4, c.name);
    if (c.type == Type::kText) {
      t.I32(6, kConvertedUTF8);
      t.BeginStruct(10);  // logicalType: STRING
      t.BeginStruct(1);
      t.EndStruct();
      t.EndStruct();
    }
    t.EndStruct();
  }
  t.I64(3, rows_);
  t.BeginList(4, ThriftType::kStruct, rows_ > 0 ? 1 : 0);
  if (rows_ > 0) {
    int64_t uncompressed = 0;
    int64_t compressed = 0;
    t.BeginElementStruct();
    t.BeginList(1, ThriftType::kStruct, chunks_.size());
    for (size_t c = 0; c < chunks_.size(); ++c) {
      t.BeginElementStruct();
      chunks_[c]->WriteMetadata(t, starts[c]);
      t.EndStruct();
      uncompressed += chunks_[c]->totalUncompressed();
      compressed += chunks_[c]->totalCompressed();
    }
    t.I64(2, uncompressed);
    t.I64(3, rows_);
    t.I64(5, starts.front());
    t.I64(6, compressed);
    t.EndStruct();
  }
  t.Binary(6, options_.created_by);
  t.BeginList(7, ThriftType::kStruct, columns_.size());  // column_orders: each by its type
  for (size_t c = 0; c < columns_.size(); ++c) {
    t.BeginElementStruct();
    t.BeginStruct(1);
    t.EndStruct();
    t.EndStruct();
  }
  t.Finish();
  if (footer.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Fail("a footer of {} bytes is larger than the format allows", footer.size());
  }
  auto len = static_cast<uint32_t>(footer.size());
  for (int i = 0; i < 4; ++i) footer.push_back(static_cast<char>(static_cast<uint8_t>(len >> (8 * i))));
  footer.append(kMagic);
  return emit(footer);
}

}  // namespace logs::engine::parquet::internal
