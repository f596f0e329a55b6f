// Every closed fight of the real logs encodes, and the independent reader gives back its rows.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/testdata.h"
#include "base/text.h"
#include "logs/engine/event/event.h"
#include "logs/engine/parquet/parquet.h"
#include "logs/engine/parquet/row_fields.h"
#include "logs/engine/parquet/testing_reader.h"
#include "logs/engine/session/session.h"

namespace logs::engine::parquet {
namespace {

using event::Event;
using nlohmann::json;

// Every closed fight's events of one log, read by a session as the report pipeline drives it.
std::vector<std::vector<Event>> fightsOf(const std::string& bytes) {
  // Infer reads a log with no recognised header through a layout worked out from its first lines.
  // Documents has an effect only together with KeepEvents: the session builds a document only for
  // fights whose events it keeps.
  session::Options options;
  options.Infer = true;
  options.KeepEvents = true;
  options.Documents = true;
  // Stamps without a year take it from the clock the decoder starts from, as a report start gives it.
  options.Base = *base::Time::FromCivil({2024, 1, 1}, 0);
  session::Session s(std::move(options));
  std::vector<std::vector<Event>> fights;
  auto take = [&](session::Output& out) {
    for (session::Closed& c : out.Closed) {
      // A document made while the fight was read is the document of its kept events.
      if (c.Document) {
        // Document is unset when the session gave it up, as after a layout change inside the
        // fight. The comparison must come before the move below, which empties the events.
        auto want = Marshal(c.Events);
        EXPECT_TRUE(want && *c.Document == *want) << "fight " << c.Fight.Index;
      }
      fights.push_back(std::move(c.Events));
    }
  };
  // Chunks of 4 MiB make lines and fights straddle calls: a 10 MiB log goes in at offsets 0,
  // 4194304 and 8388608, the last chunk being shorter.
  constexpr size_t kChunk = 4 << 20;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    auto out = s.Feed(std::string_view(bytes).substr(at, kChunk), static_cast<int64_t>(at));
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(out) << out.error().message();
    if (out) take(*out);
  }
  // Close reads a last line without a newline and can hand back the fight still open at the end of
  // the log.
  auto out = s.Close();
  EXPECT_TRUE(out) << out.error().message();
  if (out) take(*out);
  return fights;
}

// JSON strings must be UTF-8, so other bytes become an object that matches the reader's form: the
// bytes ff 0a give {"bytes_hex": "ff0a"}.
json textJSON(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // Unsigned, as a negative char would index before the start of the digits.
  for (unsigned char c : s) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return {{"bytes_hex", hex}};
}

// A row as the reader prints it.
json rowJSON(const Row& row) {
  json out = json::object();
  for (const internal::Field<Row>& f : internal::RowFields()) {
    // Each column holds a pointer to a member of its own type, so the visit compiles this body
    // once per type.
    std::visit(
        [&](auto member) {
          const auto& v = row.*member;
          using T = std::remove_cvref_t<decltype(v)>;
          auto one = [](const auto& x) -> json {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(x)>, std::string_view>) {
              return textJSON(x);
            } else {
              return json(x);
            }
          };
          if constexpr (internal::detail::kIsOptional<T>) {
            // An empty optional stays in the object as null, so both sides of the comparison have
            // the same keys.
            out[std::string(f.name)] = v ? one(*v) : json(nullptr);
          } else {
            out[std::string(f.name)] = one(v);
          }
        },
        f.member);
  }
  return out;
}

TEST(ParquetRealLogsTest, EveryFightEncodesAndReadsBackInAnIndependentReader) {
  if (!base::testing::RealLogsDir()) LW_SKIP_UNLESS_CI("no real logs");
  SKIP_WITHOUT_PARQUET_READER();
  int fights_seen = 0;
  for (const auto& path : base::testing::RealLogs()) {
    const std::vector<std::vector<Event>> fights = fightsOf(base::testing::ReadFile(path));
    // These four lists run in parallel: index f is the same fight in each. The pointers in sorted
    // point into fights, which must stay unchanged until the comparison.
    std::vector<std::string> documents;
    std::vector<std::string> args;
    std::vector<std::vector<size_t>> samples;
    std::vector<std::vector<const Event*>> sorted;
    for (const std::vector<Event>& events : fights) {
      auto doc = Marshal(events);
      ASSERT_TRUE(doc) << path << ": " << doc.error().message();
      documents.push_back(std::move(*doc));

      std::vector<const Event*> order;
      for (const Event& e : events) order.push_back(&e);
      // The row order expected of the document: by time, then by line for events of the same
      // instant.
      std::stable_sort(order.begin(), order.end(), [](const Event* a, const Event* b) {
        if (a->Time.UnixNanos() != b->Time.UnixNanos()) return a->Time.UnixNanos() < b->Time.UnixNanos();
        return a->Line < b->Line;
      });
      std::vector<size_t> sample;
      // About 25 rows spread over the fight, plus the last. 1000 events give step 40, rows 0 to
      // 960 and then 999; 10 events give step 1, and row 9 is asked for twice, which the size
      // check below counts twice too.
      const size_t step = std::max<size_t>(1, order.size() / 25);
      for (size_t i = 0; i < order.size(); i += step) sample.push_back(i);
      if (!order.empty()) sample.push_back(order.size() - 1);
      std::string rows = "--rows=";
      for (size_t i : sample) rows += std::to_string(i) + ",";
      args.push_back(rows);
      samples.push_back(std::move(sample));
      sorted.push_back(std::move(order));
    }
    if (documents.empty()) continue;
    const std::vector<json> got = testing::ReadDocuments(documents, args);
    // A failed read gives an empty list, so the size must hold before the answers are indexed.
    ASSERT_EQ(got.size(), documents.size()) << path;
    for (size_t f = 0; f < got.size(); ++f) {
      ++fights_seen;
      // Counts the whole document, although only the sampled rows were printed.
      EXPECT_EQ(got[f]["num_rows"], sorted[f].size()) << path << " fight " << f;
      ASSERT_EQ(got[f]["rows"].size(), samples[f].size()) << path << " fight " << f;
      for (size_t k = 0; k < samples[f].size(); ++k) {
        const json want = rowJSON(RowOf(*sorted[f][samples[f][k]]));
        EXPECT_EQ(got[f]["rows"][k], want) << path << " fight " << f << " row " << samples[f][k];
      }
    }
  }
  // Keeps the test from passing when no log closed a fight.
  EXPECT_GT(fights_seen, 0);
}

}  // namespace
}  // namespace logs::engine::parquet
