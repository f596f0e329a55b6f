#include "base/json.h"
#include "base/json_read.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace base::json {
namespace {

TEST(Json, Doubles) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {800, "800"},
      {0.1, "0.1"},
      {333.3333333333333, "333.3333333333333"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {-2.5e-10, "-2.5e-10"},
      {1.5e300, "1.5e+300"},
      {0, "0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"K\xc3\xa4se \xf0\x9f\x98\x80", "\"K\xc3\xa4se \xf0\x9f\x98\x80\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xc3", R"("cut \ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Json, WriterCompactAndIndented) {
  auto build = [](Writer& w) {
    w.BeginObject()
        .Key("a").Int(-1)
        .Key("list").BeginArray().Uint(18446744073709551615u).Bool(true).Null().EndArray()
        .Key("empty").BeginArray().EndArray()
        .Key("obj").BeginObject().EndObject()
        .Key("nested").BeginObject().Key("x").Double(1.5).EndObject()
        .EndObject();
  };
  std::string compact;
  Writer c(&compact);
  build(c);
  EXPECT_EQ(compact,
            R"({"a":-1,"list":[18446744073709551615,true,null],"empty":[],"obj":{},"nested":{"x":1.5}})");

  std::string indented;
  Writer i(&indented, 2);
  build(i);
  EXPECT_EQ(indented, R"({
  "a": -1,
  "list": [
    18446744073709551615,
    true,
    null
  ],
  "empty": [],
  "obj": {},
  "nested": {
    "x": 1.5
  }
})");
}

TEST(Json, ParseReadsWhatValueParseReads) {
  const std::string text = R"({"b":[1,-2,3.5],"a":{"z":null,"y":true},"b2":{},"c":"last","c":"dup"})";
  const Value got = Parse(text);
  EXPECT_EQ(got.dump(), R"({"a":{"y":true,"z":null},"b":[1,-2,3.5],"b2":{},"c":"dup"})");
  EXPECT_EQ(got["b"][1].get<int64_t>(), -2);
  EXPECT_TRUE(got["b"][0].is_number_unsigned());
  EXPECT_THROW(Parse("{\"a\":"), nlohmann::json::exception);
  // An object of many keys is read whole.
  std::string many = "{";
  for (int i = 0; i < 50000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  many += "}";
  const Value big = Parse(many);
  ASSERT_EQ(big.size(), 50000u);
  EXPECT_EQ(big["k49999"].get<int>(), 49999);
}

}  // namespace
}  // namespace base::json
