/*
 * Feeds typed rows to a Writer and checks the documents and errors that come back. The two helpers
 * take the same rows by different paths: encode goes through WriteRows and its bulk column
 * appends, encodeOneByOne calls Append or AppendNull for each value, and both gather the sink's
 * bytes in a string. Some tests have a separate reader turn the document into JSON and compare it
 * with wanted values; others compare two documents, or two error messages, with each other. Rows
 * hold views of text, so the strings behind them must live until encoding ends. A lowered
 * size_limit brings the size errors within reach of small inputs.
 */
#include "logs/engine/parquet/encoder.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logs/engine/parquet/testing_reader.h"

namespace logs::engine::parquet::internal {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Has a member for each of the eight types a Field can point at, with int64 both delta and plain,
// and text both plain and dictionary. The text members own nothing, so their strings must outlive
// the row.
struct TestRow {
  int64_t id = 0;
  std::optional<int64_t> step;
  int64_t plain = 0;
  std::optional<int64_t> maybe;
  double d = 0;
  std::optional<double> maybe_d;
  bool b = false;
  std::optional<bool> maybe_b;
  std::string_view text;
  std::string_view tag;
  std::optional<std::string_view> maybe_tag;
};

// A field's place here is its column index: WriteRows and encodeOneByOne append by it, and tests
// name columns by it, 0 being id and 1 being step. Moving or adding a field means changing those
// tests and the wanted JSON too.
const std::vector<Field<TestRow>> kFields = {
    {"id", Encoding::kDelta, &TestRow::id},
    {"step", Encoding::kDelta, &TestRow::step},
    {"plain", Encoding::kPlain, &TestRow::plain},
    {"maybe", Encoding::kPlain, &TestRow::maybe},
    {"d", Encoding::kPlain, &TestRow::d},
    {"maybe_d", Encoding::kPlain, &TestRow::maybe_d},
    {"b", Encoding::kPlain, &TestRow::b},
    {"maybe_b", Encoding::kPlain, &TestRow::maybe_b},
    {"text", Encoding::kPlain, &TestRow::text},
    {"tag", Encoding::kDictionary, &TestRow::tag},
    {"maybe_tag", Encoding::kDictionary, &TestRow::maybe_tag},
};

// The values come through kFields whatever `columns` says, so a caller may change a column's
// options but must keep the order and the types. The first failure of Open, WriteRows or Close is
// returned in place of the document.
base::Result<std::string> encode(const std::vector<TestRow>& rows, WriterOptions options = {},
                                 std::vector<ColumnSpec> columns = SchemaOf<TestRow>(kFields)) {
  std::string out;
  // Replaces whatever the caller set. The text ends up in the document, so both helpers must use
  // the same one for their results to match byte for byte.
  options.created_by = "test version 1(build x)";
  auto w = Writer::Open(
      [&](std::string_view b) {
        out.append(b);
        return base::Ok();
      },
      std::move(columns), options);
  if (!w) return std::unexpected(w.error());
  // With no rows just Open and Close run, while encodeOneByOne still calls EndRows(0). The "no
  // rows" case below compares the two.
  if (!rows.empty()) {
    if (auto s = WriteRows<TestRow>(**w, kFields, rows); !s) return std::unexpected(s.error());
  }
  if (auto s = (*w)->Close(); !s) return std::unexpected(s.error());
  return out;
}

// The same document with every value appended on its own: what the bulk appends of WriteRows must
// give byte for byte.
base::Result<std::string> encodeOneByOne(const std::vector<TestRow>& rows, WriterOptions options = {},
                                         std::vector<ColumnSpec> columns = SchemaOf<TestRow>(kFields)) {
  std::string out;
  options.created_by = "test version 1(build x)";
  auto w = Writer::Open(
      [&](std::string_view b) {
        out.append(b);
        return base::Ok();
      },
      std::move(columns), options);
  if (!w) return std::unexpected(w.error());
  // Fills one whole column after another, as WriteRows does, so the columns hold equal counts only
  // once the loop is done. EndRows must therefore wait until after it.
  for (size_t c = 0; c < kFields.size(); ++c) {
    std::visit(
        [&](auto member) {
          for (const TestRow& r : rows) {
            const auto& v = r.*member;
            // `v` is a const reference, and kIsOptional is true only for a bare std::optional, so
            // the type has to be stripped first. Without that the optional members would take the
            // branch for plain values.
            if constexpr (detail::kIsOptional<std::remove_cvref_t<decltype(v)>>) {
              if (v) {
                (*w)->Append(c, *v);
              } else {
                (*w)->AppendNull(c);
              }
            } else {
              (*w)->Append(c, v);
            }
          }
        },
        kFields[c].member);
  }
  if (auto s = (*w)->EndRows(static_cast<int64_t>(rows.size())); !s) return std::unexpected(s.error());
  if (auto s = (*w)->Close(); !s) return std::unexpected(s.error());
  return out;
}

// The i-th of texts of 17 to 64 bytes with the same first and last 8 bytes (so the quick hash of
// recent dictionary entries gives the texts of one length one slot) that differ in one byte: dots
// between the ends, and one letter among them, nearer the start or the end by turns. Distinct for i
// below 48 * 26.
std::string alikeText(size_t i) {
  // The length depends on i % 48 alone, so texts i and i + 48 have the same length: 0 and 48 both
  // give 17 bytes. That length leaves exactly one byte between the two fixed ends.
  std::string t(17 + i % 48, '.');
  t.replace(0, 8, 8, '<');
  t.replace(t.size() - 8, 8, 8, '>');
  // Counts the texts of this length that came before. It picks both the place and the letter, and
  // as the letter repeats only after 26 steps, texts of one length stay distinct up to there.
  const size_t k = i / 48;
  const size_t middle = t.size() - 16;
  // The index stays between 8 and size - 9, clear of both ends. For i = 146 the length is 19,
  // middle is 3 and k is 3; k is odd, so the index is 19 - 9 - 1 = 9 and the letter is D.
  t[k % 2 == 0 ? 8 + (k / 2) % middle : t.size() - 9 - (k / 2) % middle] = static_cast<char>('A' + k % 26);
  return t;
}

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The wanted values are written out by hand and checked in turn: the schema, the pages of each
// chunk, then the rows. Three rows under the default options fit one data page a column, so a
// dictionary column has two pages and any other has one.
TEST(EncoderTest, EveryTypeAndOptionReadsBackInAnIndependentReader) {
  SKIP_WITHOUT_PARQUET_READER();
  // Extremes wrap the delta differences; the invalid UTF-8 text is kept byte for byte.
  const std::vector<TestRow> rows = {
      {kMax, kMin, kMin, 0, -1.5, 2.25, true, false, "", "a", "x"},
      {kMin, std::nullopt, kMax, std::nullopt, 0, std::nullopt, false, std::nullopt, "\xff\xfe", "b",
       std::nullopt},
      {0, kMax, -1, -7, 1e300, 0, true, true, "héllo", "a", ""},
  };
  auto doc = encode(rows);
  ASSERT_TRUE(doc) << doc.error().message();
  json got = testing::ReadDocument(*doc);
  ASSERT_FALSE(got.is_null());

  EXPECT_EQ(got["created_by"], "test version 1(build x)");
  EXPECT_EQ(got["num_rows"], 3);
  const json want_schema = json::parse(R"([
    {"name":"id","type":"INT64","repetition":"REQUIRED","logical_type":null},
    {"name":"step","type":"INT64","repetition":"OPTIONAL","logical_type":null},
    {"name":"plain","type":"INT64","repetition":"REQUIRED","logical_type":null},
    {"name":"maybe","type":"INT64","repetition":"OPTIONAL","logical_type":null},
    {"name":"d","type":"DOUBLE","repetition":"REQUIRED","logical_type":null},
    {"name":"maybe_d","type":"DOUBLE","repetition":"OPTIONAL","logical_type":null},
    {"name":"b","type":"BOOLEAN","repetition":"REQUIRED","logical_type":null},
    {"name":"maybe_b","type":"BOOLEAN","repetition":"OPTIONAL","logical_type":null},
    {"name":"text","type":"BYTE_ARRAY","repetition":"REQUIRED","logical_type":"STRING"},
    {"name":"tag","type":"BYTE_ARRAY","repetition":"REQUIRED","logical_type":"STRING"},
    {"name":"maybe_tag","type":"BYTE_ARRAY","repetition":"OPTIONAL","logical_type":"STRING"}])");
  EXPECT_EQ(got["schema"], want_schema);

  const json want_encodings = json::parse(R"({
    "id":["DELTA_BINARY_PACKED"], "step":["RLE","DELTA_BINARY_PACKED"], "plain":["PLAIN"],
    "maybe":["PLAIN","RLE"], "d":["PLAIN"], "maybe_d":["PLAIN","RLE"], "b":["PLAIN"],
    "maybe_b":["PLAIN","RLE"], "text":["PLAIN"], "tag":["PLAIN","RLE_DICTIONARY"],
    "maybe_tag":["PLAIN","RLE","RLE_DICTIONARY"]})");
  ASSERT_EQ(got["row_groups"].size(), 1u);
  for (const json& chunk : got["row_groups"][0]["columns"]) {
    const std::string name = chunk["name"];
    EXPECT_EQ(chunk["codec"], "ZSTD") << name;
    EXPECT_EQ(chunk["encodings"], want_encodings[name]) << name;
    EXPECT_EQ(chunk["num_values"], 3) << name;
    const json& pages = chunk["pages"];
    // Where RLE_DICTIONARY occurs in the wanted lists it comes last, so the last entry tells
    // whether a dictionary page must stand before the data page.
    const bool dict = chunk["encodings"].back() == "RLE_DICTIONARY";
    ASSERT_EQ(pages.size(), dict ? 2u : 1u) << name;
    if (dict) {
      EXPECT_EQ(pages[0]["type"], "DICTIONARY_PAGE") << name;
    }
    EXPECT_EQ(pages.back()["type"], "DATA_PAGE") << name;
    std::string data_encoding;  // what the data pages use: the chunk's encodings less the levels' RLE
    // The last name other than RLE wins. For tag that is RLE_DICTIONARY, because the PLAIN in its
    // list belongs to the dictionary page.
    for (const json& e : want_encodings[name]) {
      if (e != "RLE") data_encoding = e;
    }
    EXPECT_EQ(pages.back()["encoding"], data_encoding) << name;
  }
  // Column 1 is step, which is empty in the second row only.
  EXPECT_EQ(got["row_groups"][0]["columns"][1]["null_count"], 1);

  // The reader shows text that is not valid UTF-8 as an object with its bytes in hex. An empty
  // text and a null must stay apart: maybe_tag is null in the second row and "" in the third.
  const json want_rows = json::parse(R"([
    {"id":9223372036854775807,"step":-9223372036854775808,"plain":-9223372036854775808,"maybe":0,
     "d":-1.5,"maybe_d":2.25,"b":true,"maybe_b":false,"text":"","tag":"a","maybe_tag":"x"},
    {"id":-9223372036854775808,"step":null,"plain":9223372036854775807,"maybe":null,
     "d":0,"maybe_d":null,"b":false,"maybe_b":null,"text":{"bytes_hex":"fffe"},"tag":"b","maybe_tag":null},
    {"id":0,"step":9223372036854775807,"plain":-1,"maybe":-7,
     "d":1e300,"maybe_d":0,"b":true,"maybe_b":true,"text":"héllo","tag":"a","maybe_tag":""}])");
  EXPECT_EQ(got["rows"], want_rows);
}

TEST(EncoderTest, DictionaryTextsAlikeButInOneByteReadBack) {
  SKIP_WITHOUT_PARQUET_READER();
  // Each text comes back as itself, though its quick hash and its length match others'.
  std::vector<std::string> tags;
  // 480 texts are ten for each of the 48 lengths, so every text has nine others that share its
  // length and its ends.
  for (size_t i = 0; i < 480; ++i) tags.push_back(alikeText(i));
  std::mt19937_64 rng(11);
  std::vector<size_t> which(2000);
  std::vector<TestRow> rows(which.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // A third of the rows repeat the tag of the row before, which mixes repeats with jumps between
    // entries. The test for i > 0 keeps the first row from reading before the start.
    which[i] = i % 3 == 0 && i > 0 ? which[i - 1] : rng() % tags.size();
    rows[i].tag = tags[which[i]];
    // Adding 48 keeps i % 48 and so the length, also past the end, since 480 is a multiple of 48:
    // 470 becomes 518 % 480 = 38, and 470 % 48 is 38 as well.
    rows[i].maybe_tag = tags[(which[i] + 48) % tags.size()];  // a text of the same length
  }
  auto doc = encode(rows);
  ASSERT_TRUE(doc) << doc.error().message();
  json got = testing::ReadDocument(*doc, "--columns=tag,maybe_tag");
  ASSERT_EQ(got["rows"].size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(got["rows"][i]["tag"], tags[which[i]]) << "row " << i;
    ASSERT_EQ(got["rows"][i]["maybe_tag"], tags[(which[i] + 48) % tags.size()]) << "row " << i;
  }
}

TEST(EncoderTest, ColumnChunksAreCutIntoBoundedPages) {
  SKIP_WITHOUT_PARQUET_READER();
  struct Case {
    const char* name;
    size_t page_values;
    size_t page_bytes;
    size_t text_bytes;
    size_t min_text_pages;
  };
  // By count, 1050 values at 100 a page make 11 pages, the last with 50. By bytes, a plain text
  // takes 4 bytes of length and 500 of text; eight come to 4032 and the ninth reaches 4536, past
  // 4096, so a page holds nine and the column needs 117 pages, well over the 100 asked for.
  const Case cases[] = {
      {"by value count", 100, size_t{1} << 20, 3, 11},
      {"by encoded bytes", 20'000, 4096, 500, 100},
  };
  for (const Case& c : cases) {
    // Must be complete before any row is made and must outlive encode, because text and tag are
    // views into these strings.
    std::vector<std::string> texts;
    for (int i = 0; i < 1050; ++i) {
      texts.push_back(std::string(c.text_bytes, static_cast<char>('a' + i % 26)));
    }
    std::vector<TestRow> rows;
    for (int i = 0; i < 1050; ++i) {
      TestRow r;
      r.id = i * 1000;
      r.step = i % 3 == 0 ? std::nullopt : std::optional<int64_t>(i);
      r.plain = -i;
      r.text = texts[i];
      // The letters start again after 26 texts, so these 40 indexes give 26 distinct dictionary
      // entries.
      r.tag = texts[i % 40];
      r.maybe_b = i % 2 == 0;
      rows.push_back(r);
    }
    WriterOptions options;
    options.page_values = c.page_values;
    options.page_bytes = c.page_bytes;
    auto doc = encode(rows, options);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().message();
    json got = testing::ReadDocument(*doc, "--columns=id,step,text,tag");
    ASSERT_FALSE(got.is_null()) << c.name;
    for (const json& chunk : got["row_groups"][0]["columns"]) {
      size_t data_pages = 0;
      int64_t values = 0;
      for (const json& page : chunk["pages"]) {
        // The dictionary page counts entries, not rows, so adding it in would spoil the sum
        // checked below.
        if (page["type"] != "DATA_PAGE") continue;
        ++data_pages;
        values += page["num_values"].get<int64_t>();
        EXPECT_LE(page["num_values"].get<size_t>(), c.page_values) << c.name << " " << chunk["name"];
        // A page closes at the first value that reaches the bound.
        EXPECT_LE(page["uncompressed_size"].get<size_t>(), c.page_bytes + c.text_bytes + 64)
            << c.name << " " << chunk["name"];
      }
      // The count of a page includes its nulls: step must also come to 1050, though 350 of its
      // rows are null.
      EXPECT_EQ(values, 1050) << c.name << " " << chunk["name"];
      if (chunk["name"] == "text") {
        EXPECT_GE(data_pages, c.min_text_pages) << c.name;
      } else if (chunk["name"] == "id") {
        EXPECT_GE(data_pages, 2u) << c.name;
      }
    }
    ASSERT_EQ(got["rows"].size(), 1050u) << c.name;
    for (int i = 0; i < 1050; ++i) {
      const json& r = got["rows"][i];
      ASSERT_EQ(r["id"], i * 1000) << c.name << " row " << i;
      ASSERT_EQ(r["step"], i % 3 == 0 ? json(nullptr) : json(i)) << c.name << " row " << i;
      ASSERT_EQ(r["text"], texts[i]) << c.name << " row " << i;
      ASSERT_EQ(r["tag"], texts[i % 40]) << c.name << " row " << i;
    }
  }
}

// Documents of many shapes: nulls, pages cut by count and by bytes, dictionaries over many pages.
enum class Nulls { kNone, kAll, kRuns };
// The page settings go into WriterOptions; the other fields steer rowsOf. A case is used with
// several ways of writing, whose documents must agree, so it needs no wanted output of its own.
struct DocumentCase {
  const char* name;
  size_t rows;
  // Governs the optional members alone; the required ones are filled in every row.
  Nulls nulls;
  // Must be at least 1 when there are rows, because rowsOf takes remainders by it.
  size_t tags;  // distinct dictionary entries
  size_t page_values;
  size_t page_bytes;
  // Zero is allowed and makes every text empty.
  size_t text_bytes = 40;  // texts are shorter than this
  enum class Tags { kNumbered, kEmpty, kSameEnds } tag_shape = Tags::kNumbered;  // kSameEnds: alikeText
  bool extremes = false;  // the smallest and largest int64 among the numbers
};

// None of these cases has as many as 20,000 rows, so where page_values is 20,000 a page can only
// be cut by bytes. With 37 values a page, 3000 rows make 82 pages, the last one holding 3.
const DocumentCase kDocumentCases[] = {
    {"one row", 1, Nulls::kRuns, 1, 20'000, size_t{1} << 20},
    {"runs of nulls and values", 3000, Nulls::kRuns, 30, 20'000, size_t{1} << 20},
    {"no nulls", 3000, Nulls::kNone, 30, 20'000, size_t{1} << 20},
    {"optional columns all null", 3000, Nulls::kAll, 30, 20'000, size_t{1} << 20},
    {"pages cut by count inside slices", 3000, Nulls::kRuns, 30, 37, size_t{1} << 20},
    {"pages cut by bytes inside slices", 3000, Nulls::kRuns, 30, 20'000, 300},
    {"a dictionary growing over many pages", 6000, Nulls::kRuns, 5000, 1000, size_t{1} << 20},
    {"empty texts everywhere", 3000, Nulls::kRuns, 1, 20'000, size_t{1} << 20, 0, DocumentCase::Tags::kEmpty},
    {"texts alike but in one byte", 4000, Nulls::kRuns, 480, 20'000, size_t{1} << 20, 40,
     DocumentCase::Tags::kSameEnds},
    {"long texts cutting pages by bytes", 2000, Nulls::kRuns, 30, 20'000, 20'000, 5000},
    {"numbers at the int64 extremes", 3000, Nulls::kRuns, 30, 333, size_t{1} << 20, 40,
     DocumentCase::Tags::kNumbered, true},
};

// The rows of a case, with the texts they point into.
struct CaseRows {
  // Neither this nor `texts` may grow or change once the rows are filled. A short string keeps its
  // bytes inside the string object, so moving it to new storage would leave the views dangling.
  std::vector<std::string> tags;
  std::vector<std::string> texts;
  std::vector<TestRow> rows;
};

// The fixed seed gives a case the same rows on every call. All draws come from one generator, so
// adding or moving a draw changes every value after it. The rows are valid only as long as the
// returned object lives.
std::unique_ptr<CaseRows> rowsOf(const DocumentCase& c) {
  auto out = std::make_unique<CaseRows>();
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < c.tags; ++i) {
    switch (c.tag_shape) {
      case DocumentCase::Tags::kNumbered:
        // The number alone makes each tag distinct; the tail of 0 to 12 letters varies the
        // lengths.
        out->tags.push_back("tag-" + std::to_string(i * 7919) + std::string(i % 13, 'x'));
        break;
      case DocumentCase::Tags::kEmpty: out->tags.emplace_back(); break;
      case DocumentCase::Tags::kSameEnds: out->tags.push_back(alikeText(i)); break;
    }
  }
  for (size_t i = 0; i < c.rows; ++i) {
    // A remainder by zero is undefined, hence the separate case. Otherwise the length runs from 0
    // to text_bytes - 1.
    const size_t bytes = c.text_bytes == 0 ? 0 : rng() % c.text_bytes;
    out->texts.push_back(std::string(bytes, static_cast<char>('a' + i % 26)));
  }
  // Both vectors of strings are complete at this point, so the views taken in the loop below stay
  // good.
  out->rows.resize(c.rows);
  bool present = true;
  size_t tag = 0;
  for (size_t i = 0; i < c.rows; ++i) {
    // Runs of every length up to 20 make both RLE runs and bit-packed groups in the levels.
    if (c.nulls == Nulls::kRuns && rng() % 6 == 0) present = !present;
    // One flag decides for all five optional members of the row, so their nulls fall in the same
    // rows.
    const bool has = c.nulls == Nulls::kNone || (c.nulls == Nulls::kRuns && present);
    if (rng() % 3 == 0) tag = rng() % c.tags;  // runs of one tag, as a unit's lines give
    TestRow& r = out->rows[i];
    // Ids always rise, by 101 to 1899 from one row to the next: at most 899 is added to a base
    // that moves by 1000. That gives the delta encoding differences of uneven size.
    r.id = static_cast<int64_t>(i * 1000 + rng() % 900);
    r.plain = static_cast<int64_t>(rng());
    r.d = static_cast<double>(rng() % 1000) / 8;
    r.b = rng() % 2 == 0;
    r.text = out->texts[i];
    r.tag = out->tags[tag];
    if (has) {
      r.step = static_cast<int64_t>(rng() % 100) - 50;
      r.maybe = static_cast<int64_t>(rng());
      // A d of 0 gives -0.0 here, which differs from 0.0 only in its sign bit. If one way of
      // writing kept the sign and another lost it, comparing bytes would show it.
      r.maybe_d = -r.d;
      r.maybe_b = !r.b;
      // Taking the next tag makes the two dictionary columns meet their entries in a different
      // order. With a single tag the index wraps to the same text.
      r.maybe_tag = out->tags[(tag + 1) % c.tags];
    }
    if (c.extremes && rng() % 4 == 0) {
      const int64_t end = rng() % 2 == 0 ? kMin : kMax;
      r.plain = end;
      // Only a row that already has a value gets the opposite extreme. Assigning without this
      // check would fill in nulls and break up their runs.
      if (r.maybe) r.maybe = end == kMin ? kMax : kMin;
    }
  }
  return out;
}

// Needs no reader, since the two documents only have to equal each other. What the bytes mean is
// checked by the tests that read documents back.
TEST(EncoderTest, BulkAppendsWriteTheDocumentOfAppendsOneByOne) {
  for (const DocumentCase& c : kDocumentCases) {
    const auto rows = rowsOf(c);
    WriterOptions options;
    options.page_values = c.page_values;
    options.page_bytes = c.page_bytes;
    auto bulk = encode(rows->rows, options);
    auto one_by_one = encodeOneByOne(rows->rows, options);
    ASSERT_TRUE(bulk) << c.name << ": " << bulk.error().message();
    ASSERT_TRUE(one_by_one) << c.name << ": " << one_by_one.error().message();
    // Compared inside EXPECT_TRUE, so that a mismatch prints the name of the case and not two
    // binary documents.
    EXPECT_TRUE(*bulk == *one_by_one) << c.name;
  }
}

TEST(EncoderTest, CompressingAsideWritesTheSameDocument) {
  std::vector<DocumentCase> cases(std::begin(kDocumentCases), std::end(kDocumentCases));
  // Some 10 MB of text pages: more than may wait for the compressing thread at once.
  cases.push_back({"more page bodies than may wait at once", 50'000, Nulls::kRuns, 30, 20'000, 65'536, 400});
  // With no rows there are no values to compress, so the writer must also finish when its thread
  // was given nothing to do.
  cases.push_back({"no rows", 0, Nulls::kRuns, 1, 20'000, size_t{1} << 20});
  for (const DocumentCase& c : cases) {
    const auto rows = rowsOf(c);
    WriterOptions options;
    options.page_values = c.page_values;
    options.page_bytes = c.page_bytes;
    auto here = encode(rows->rows, options);
    // The helpers take the options by value, so this is the one setting in which the next two
    // documents differ from the first.
    options.compress_aside = true;
    auto aside = encode(rows->rows, options);
    auto aside_one_by_one = encodeOneByOne(rows->rows, options);
    ASSERT_TRUE(here) << c.name << ": " << here.error().message();
    ASSERT_TRUE(aside) << c.name << ": " << aside.error().message();
    ASSERT_TRUE(aside_one_by_one) << c.name << ": " << aside_one_by_one.error().message();
    EXPECT_TRUE(*here == *aside) << c.name;
    EXPECT_TRUE(*here == *aside_one_by_one) << c.name;
  }
}

TEST(EncoderTest, BulkAppendsRefuseWhatAppendsOneByOneRefuse) {
  // Each case below gives all three columns three entries, so a failure comes from the fault it
  // names and not from columns of unequal length.
  const std::vector<ColumnSpec> columns = {
      {"n", Type::kInt64}, {"t", Type::kText, false, Encoding::kDictionary}, {"p", Type::kText}};
  const std::string long_text(300, 'x');
  struct Case {
    const char* name;
    std::function<void(Writer&)> feed;
    const char* want;
  };
  const std::vector<int64_t> ints = {1, 2, 3};
  const std::vector<std::string_view> texts = {"a", long_text, "b"};
  const std::vector<std::string_view> short_texts = {"a", "b", "c"};
  // A plain array, because std::vector<bool> packs its bits and cannot be seen as a span of bool.
  const bool flags[] = {true, false, true};
  const Case cases[] = {
      {"a null for a required column",
       [&](Writer& w) {
         w.AppendValues(0, ints, flags);
         w.AppendValues(1, short_texts);
         w.AppendValues(2, short_texts);
       },
       "column n is required but was given a null"},
      {"a text too long among others",
       [&](Writer& w) {
         w.AppendValues(0, ints);
         w.AppendValues(1, texts);
         w.AppendValues(2, short_texts);
       },
       "column t: a value of 300 bytes is longer than a page can hold"},
      {"values of another type",
       [&](Writer& w) {
         w.AppendValues(0, short_texts);
         w.AppendValues(1, short_texts);
         w.AppendValues(2, short_texts);
       },
       "column n holds int64 values, not text"},
      {"presence flags of another count",
       [&](Writer& w) {
         w.AppendValues(0, ints, std::span<const bool>(flags, 2));
         w.AppendValues(1, short_texts);
         w.AppendValues(2, short_texts);
       },
       "column n: 2 presence flags for 3 values"},
  };
  for (const Case& c : cases) {
    WriterOptions options;
    // The long text of 300 bytes is past this limit, while the short ones are far below it.
    options.size_limit = 200;
    auto w = Writer::Open([](std::string_view) { return base::Ok(); }, columns, options);
    ASSERT_TRUE(w) << c.name;
    c.feed(**w);
    // The appends return nothing, so this is the first place where a failure can be seen.
    auto s = (*w)->EndRows(3);
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().message(), HasSubstr(c.want)) << c.name;
  }
}

TEST(EncoderTest, WriteRowsRefusesWhatAppendsOneByOneRefuse) {
  // The fault sits inside the second slice of rows, after values the fast paths have taken.
  const std::string long_text(300, 'y');
  struct Case {
    const char* name;
    std::function<void(TestRow&)> spoil;
    const char* required;  // a column opened as required although its member is optional
    const char* want;
  };
  const Case cases[] = {
      {"a plain text too long", [&](TestRow& r) { r.text = long_text; }, nullptr,
       "column text: a value of 300 bytes"},
      {"a dictionary text too long", [&](TestRow& r) { r.tag = long_text; }, nullptr,
       "column tag: a value of 300 bytes"},
      {"an optional dictionary text too long", [&](TestRow& r) { r.maybe_tag = long_text; }, nullptr,
       "column maybe_tag: a value of 300 bytes"},
      {"a null for a column opened as required", [](TestRow& r) { r.maybe = std::nullopt; }, "maybe",
       "column maybe is required but was given a null"},
  };
  for (const Case& c : cases) {
    std::vector<TestRow> rows(700);
    for (size_t i = 0; i < rows.size(); ++i) {
      // Every row gets a value for maybe, so when that column is opened as required, the null put
      // into row 300 is the only fault. Members not named here keep their defaults.
      rows[i] = {.id = static_cast<int64_t>(i), .maybe = static_cast<int64_t>(i), .text = "t", .tag = "g"};
      // Leaves nulls in every third row, row 300 among them, so the overlong maybe_tag replaces a
      // null that has values on both sides.
      if (i % 3 != 0) rows[i].maybe_tag = i % 2 == 0 ? "a" : "b";
    }
    c.spoil(rows[300]);
    std::vector<ColumnSpec> columns = SchemaOf<TestRow>(kFields);
    for (ColumnSpec& col : columns) {
      // Changes only the column's spec. The member is still a std::optional, which is how a null
      // can reach a required column through WriteRows.
      if (c.required != nullptr && col.name == c.required) col.optional = false;
    }
    WriterOptions options;
    options.size_limit = 200;
    auto bulk = encode(rows, options, columns);
    auto one_by_one = encodeOneByOne(rows, options, columns);
    ASSERT_FALSE(bulk) << c.name;
    ASSERT_FALSE(one_by_one) << c.name;
    EXPECT_THAT(bulk.error().message(), HasSubstr(c.want)) << c.name;
    // The whole messages must match, not just the part in `want`, so both paths have to word a
    // failure alike.
    EXPECT_EQ(bulk.error().message(), one_by_one.error().message()) << c.name;
  }
}

// Close has to write the full schema by itself here, with an empty list of row groups and not one
// group of zero rows.
TEST(EncoderTest, NoRowsIsAValidDocumentWithTheSchema) {
  SKIP_WITHOUT_PARQUET_READER();
  auto doc = encode({});
  ASSERT_TRUE(doc) << doc.error().message();
  json got = testing::ReadDocument(*doc);
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["num_rows"], 0);
  EXPECT_EQ(got["schema"].size(), kFields.size());
  EXPECT_EQ(got["row_groups"], json::array());
  EXPECT_EQ(got["rows"], json::array());
}

// Each schema breaks a single rule, and Open must refuse it before any value is given. In "twice"
// the two columns differ in type, so the name alone makes them clash.
TEST(EncoderTest, BadSchemasAreRefusedAtOpen) {
  struct Case {
    const char* name;
    std::vector<ColumnSpec> columns;
    const char* want;
  };
  const Case cases[] = {
      {"no columns", {}, "at least one column"},
      {"unnamed", {{"", Type::kInt64}}, "no name"},
      {"twice", {{"a", Type::kInt64}, {"a", Type::kText}}, "column a appears twice"},
      {"delta text", {{"a", Type::kText, false, Encoding::kDelta}}, "delta encoding needs int64"},
      {"dictionary int",
       {{"a", Type::kInt64, false, Encoding::kDictionary}},
       "dictionary encoding needs text"},
  };
  for (const Case& c : cases) {
    auto w = Writer::Open([](std::string_view) { return base::Ok(); }, c.columns, {});
    ASSERT_FALSE(w) << c.name;
    EXPECT_THAT(w.error().message(), HasSubstr(c.want)) << c.name;
  }
}

TEST(EncoderTest, SizesPastTheFormatsLimitAreErrors) {
  struct Case {
    const char* name;
    std::vector<TestRow> rows;
    size_t limit;
    const char* want;
  };
  const std::string big(300, 'x');
  std::vector<TestRow> many(40);
  // The views share one string and shrink from 300 to 261 bytes, so each fits the limit of 1000 by
  // itself. Together the 40 entries hold 11,220 bytes of text, which only the dictionary page as a
  // whole cannot take.
  for (size_t i = 0; i < many.size(); ++i) many[i].tag = std::string_view(big).substr(i);  // all distinct
  const Case cases[] = {
      {"one value", {TestRow{.text = big}}, 200, "column text: a value of 300 bytes is longer than a page"},
      {"a dictionary", many, 1000, "column tag: a page of "},
  };
  for (const Case& c : cases) {
    WriterOptions options;
    options.size_limit = c.limit;
    auto doc = encode(c.rows, options);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_THAT(doc.error().message(), HasSubstr(c.want)) << c.name;
  }
}

// A page that fails once compressed fails out of the caller's sight with compress_aside: the writer gives
// the failure the writer without it gives, at the same call or later (at Close at the latest).
TEST(EncoderTest, CompressingAsideGivesTheSameFailures) {
  const std::vector<ColumnSpec> columns = {
      {"a", Type::kInt64}, {"t", Type::kText}, {"u", Type::kText, false, Encoding::kDictionary}};
  // One page a value; a page of this text fits the size limit, but not once compressed.
  std::mt19937_64 rng(3);
  // With its 4 bytes of length this text takes 998 of the 1000 bytes allowed. Random bytes do not
  // shrink, and the zstd frame adds more than the 2 bytes left. A shorter text or a higher limit
  // would let the page through.
  std::string noise(994, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  // A second dictionary entry of the same size: two of them make 2 * 998 = 1996 bytes, the number
  // in the message wanted below.
  std::string other_noise = noise;
  std::reverse(other_noise.begin(), other_noise.end());
  // Takes 1004 bytes with its length, so it is over the limit before compression.
  const std::string long_text(1000, 'x');
  auto row = [](Writer& w, std::optional<int64_t> a, std::string_view t, std::string_view u) {
    if (a) {
      w.Append(0, *a);
    } else {
      w.AppendNull(0);
    }
    w.Append(1, t);
    w.Append(2, u);
  };
  struct Case {
    const char* name;
    std::function<void(Writer&, base::Status& first)> feed;  // keeps the first failure in `first`
    const char* want;
    bool sink_fails = false;
  };
  // Keeps the earliest failure and drops the later ones. A case may thus fail at EndRows in one
  // mode and at Close in the other and still compare equal.
  auto keep = [](base::Status& first, base::Status s) {
    if (first && !s) first = std::move(s);
  };
  // Together the cases fix which failure wins. One in rows already ended beats one in later calls,
  // and within the same rows the earlier column beats the later, even if its page is compressed
  // after the other failure is known.
  const Case cases[] = {
      {"a page too large once compressed",
       [&](Writer& w, base::Status& first) {
         row(w, 1, noise, "x");
         keep(first, w.EndRows(1));
         keep(first, w.Close());
       },
       "column t: a compressed page of"},
      {"before a later column's failure in the same rows",
       [&](Writer& w, base::Status& first) {
         row(w, 1, noise, long_text);
         keep(first, w.EndRows(1));
       },
       "column t: a compressed page of"},
      {"after an earlier column's failure in the same rows",
       [&](Writer& w, base::Status& first) {
         row(w, std::nullopt, noise, "x");
         keep(first, w.EndRows(1));
       },
       "column a is required"},
      {"in rows before an earlier column's failure",
       [&](Writer& w, base::Status& first) {
         row(w, 1, noise, "x");
         keep(first, w.EndRows(1));
         row(w, std::nullopt, "x", "x");
         keep(first, w.EndRows(1));
         keep(first, w.Close());
       },
       "column t: a compressed page of"},
      {"in rows before a count that does not match",
       [&](Writer& w, base::Status& first) {
         row(w, 1, noise, "x");
         keep(first, w.EndRows(1));
         // Only column a gets a second value, so the count is wrong for the other two; the page
         // from the first row must still be the failure reported.
         w.Append(0, int64_t{2});
         keep(first, w.EndRows(1));
       },
       "column t: a compressed page of"},
      {"in rows before a negative count",
       [&](Writer& w, base::Status& first) {
         row(w, 1, noise, "x");
         keep(first, w.EndRows(1));
         keep(first, w.EndRows(-1));
       },
       "column t: a compressed page of"},
      {"after the last rows, before Close finds a count that does not match",
       [&](Writer& w, base::Status& first) {
         row(w, 1, "x", "x");
         keep(first, w.EndRows(1));
         // No EndRows follows this value, so it belongs to no row. Close must report the surplus
         // value, not the page that fails to compress.
         w.Append(1, std::string_view(noise));
         keep(first, w.Close());
       },
       "column t holds 2 values for 1 rows"},
      {"the dictionary page once compressed",
       [&](Writer& w, base::Status& first) {
         row(w, 1, "x", noise);
         // The same text again adds no entry, so the dictionary page stays at 998 bytes and fails
         // only once compressed.
         row(w, 2, "y", noise);
         keep(first, w.EndRows(2));
         keep(first, w.Close());
       },
       "column u: a compressed page of"},
      {"the dictionary page before compression",
       [&](Writer& w, base::Status& first) {
         row(w, 1, "x", noise);
         row(w, 2, "y", other_noise);
         keep(first, w.EndRows(2));
         keep(first, w.Close());
       },
       "column u: a page of 1996 bytes is larger than the format allows"},
      {"values after Close",
       [&](Writer& w, base::Status& first) {
         row(w, 1, "x", "x");
         keep(first, w.EndRows(1));
         keep(first, w.Close());
         // This text would fail in compression too, but a closed writer must say that it is
         // closed.
         row(w, 2, noise, "x");
         keep(first, w.EndRows(1));
       },
       "the writer is closed"},
      {"a sink that fails",
       [&](Writer& w, base::Status& first) {
         for (int i = 0; i < 50; ++i) row(w, i, "x", "y");
         keep(first, w.EndRows(50));
         keep(first, w.Close());
       },
       "disk full", true},
  };
  for (const Case& c : cases) {
    // Indexed by the flag `aside`: 0 holds the message without the thread, 1 the message with it.
    std::string got[2];
    for (bool aside : {false, true}) {
      WriterOptions options;
      options.size_limit = 1000;
      options.page_values = 1;
      options.compress_aside = aside;
      auto sink = [&](std::string_view) -> base::Status {
        if (c.sink_fails) return base::Fail("disk full");
        return base::Ok();
      };
      auto w = Writer::Open(sink, columns, options);
      ASSERT_TRUE(w) << c.name;
      base::Status first = base::Ok();
      c.feed(**w, first);
      ASSERT_FALSE(first) << c.name << (aside ? " aside" : "");
      got[aside] = first.error().message();
    }
    // Only the message without the thread is held against `want`; the equality that follows
    // carries the check over to the other mode.
    EXPECT_THAT(got[0], HasSubstr(c.want)) << c.name;
    EXPECT_EQ(got[1], got[0]) << c.name;
  }
}

// A writer dropped without Close, its thread busy or waiting with pages of many columns (under the
// sanitizers: nothing is touched once gone, nothing leaks).
TEST(EncoderTest, CompressingAsideEndsWithAWriterDroppedWithoutClose) {
  struct Case {
    const char* name;
    size_t rows;
    bool fail;  // a failure in the middle
  };
  // Ten rows do not fill a page of 100 values, so no page is ready for the thread. 20,000 rows
  // make at least 200 pages in each column.
  const Case cases[] = {{"no page handed over", 10, false},
                        {"pages waiting", 20'000, false},
                        {"after a failure", 20'000, true}};
  for (const Case& c : cases) {
    std::vector<TestRow> rows(c.rows);
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].id = static_cast<int64_t>(i * i);
      rows[i].plain = static_cast<int64_t>(i * 7);
      rows[i].tag = i % 2 == 0 ? "even" : "odd";
    }
    WriterOptions options;
    options.page_values = 100;
    options.compress_aside = true;
    bool written = false;
    auto w = Writer::Open(
        [&](std::string_view) {
          written = true;
          return base::Ok();
        },
        SchemaOf<TestRow>(kFields), options);
    ASSERT_TRUE(w) << c.name;
    EXPECT_TRUE(WriteRows<TestRow>(**w, kFields, rows)) << c.name;
    // Column 0 is id, which is required, so the null makes EndRows fail and the writer is dropped
    // while it holds an error.
    if (c.fail) {
      (*w)->AppendNull(0);
      EXPECT_FALSE((*w)->EndRows(1)) << c.name;
    }
    // Destroys the writer itself: the arrow reaches through the Result to its unique_ptr. The sink
    // refers to `written`, which is declared earlier and so is still there.
    w->reset();
    // Close must state the document's size before the sink gets any bytes, so a writer that was
    // never closed must not have called the sink.
    EXPECT_FALSE(written) << c.name;
  }
}

TEST(EncoderTest, MisfedValuesAndSinkFailuresAreErrors) {
  const std::vector<ColumnSpec> columns = {{"n", Type::kInt64}, {"t", Type::kText, true}};
  // A null pointer makes a sink that accepts everything. Otherwise the pointed-to error is
  // returned at each call, so it must outlive the writer.
  auto open = [&](base::Error* sink_error) {
    return Writer::Open(
        [sink_error](std::string_view) -> base::Status {
          if (sink_error) return std::unexpected(*sink_error);
          return base::Ok();
        },
        columns, {});
  };
  {
    auto w = open(nullptr);
    ASSERT_TRUE(w);
    (*w)->AppendNull(0);
    (*w)->AppendNull(1);
    auto s = (*w)->EndRows(1);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("column n is required"));
  }
  {
    auto w = open(nullptr);
    ASSERT_TRUE(w);
    (*w)->Append(0, std::string_view("x"));
    (*w)->Append(1, std::string_view("x"));
    auto s = (*w)->EndRows(1);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("column n holds int64 values, not text"));
  }
  {
    auto w = open(nullptr);
    ASSERT_TRUE(w);
    (*w)->Append(0, int64_t{1});
    // Column t was given nothing at all, not even a null. An optional column still needs one entry
    // for every row.
    auto s = (*w)->EndRows(1);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("column t holds 0 values for 1 rows"));
  }
  {
    base::Error full("disk full");
    auto w = open(&full);
    ASSERT_TRUE(w);
    (*w)->Append(0, int64_t{1});
    (*w)->AppendNull(1);
    // Must succeed even with a failing sink, since the sink is not called until Close.
    ASSERT_TRUE((*w)->EndRows(1));
    auto s = (*w)->Close();
    ASSERT_FALSE(s);
    // The sink's own error has to come back from Close so that it can still be recognised with Is,
    // not merely a message with the same words.
    EXPECT_TRUE(s.error().Is(full));
  }
}

}  // namespace
}  // namespace logs::engine::parquet::internal
