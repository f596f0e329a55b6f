/*
 * Pins what a coded failure carries through wrapping, which status and sentence each code has, and
 * how the service's answers become codes. The table test compares the rows with a second list
 * written out by hand, so a new or changed code has to be edited in both places. Everything works
 * on values in memory, with no server and no files.
 */
#include "companion/internal/app/fault.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "companion/internal/copygen/copygen.h"

namespace app {
namespace {

TEST(Fault, TextAndWhatItCarries) {
  const base::Error plain = fault(kCodeNotPaired);
  EXPECT_EQ(plain.message(), "not_paired");
  ASSERT_NE(plain.As<Fault>(), nullptr);
  EXPECT_EQ(plain.As<Fault>()->Code, "not_paired");
  // No cause was given, so Err stays empty and the text is the code without a colon.
  EXPECT_FALSE(plain.As<Fault>()->Err.has_value());

  // A type local to this test, so finding it later shows that As searches by type down into the
  // joined causes.
  struct Detail {
    int n;
  };
  const base::Error named("the named cause");
  // Join puts the two texts on separate lines and Wrap sets "inner: " before them, hence the
  // newline in the message expected below.
  const base::Error inner = base::Wrap(base::Join({named, base::Error::WithDetail("detail", Detail{7})}), "inner");
  const base::Error f = fault(kCodeSettings, inner);
  EXPECT_EQ(f.message(), "settings: inner: the named cause\ndetail");
  EXPECT_TRUE(f.Is(named));
  ASSERT_NE(f.As<Detail>(), nullptr);
  EXPECT_EQ(f.As<Detail>()->n, 7);
  ASSERT_TRUE(f.As<Fault>()->Err.has_value());
  EXPECT_TRUE(f.As<Fault>()->Err->Is(named));

  // The outermost Fault decides, also under further wrapping.
  const base::Error outer = base::Wrap(fault(kCodeBadRequest, fault(kCodeSave, named)), "route");
  // The inner Fault reads "save: the named cause", the outer one adds "bad_request: " and Wrap
  // adds "route: ".
  EXPECT_EQ(outer.message(), "route: bad_request: save: the named cause");
  EXPECT_EQ(codeOf(outer, "internal"), "bad_request");
  EXPECT_EQ(codeOf(named, "fallback"), "fallback");
}

TEST(FailureTable, StatusesAndSentences) {
  // The statuses as the rules group them.
  const std::map<std::string_view, int> want = {
      {"save", 500},          {"internal", 500},       {"settings", 500},         {"server", 502},
      {"offline", 502},       {"addon_download", 502}, {"no_picker", 503},        {"no_browser", 503},
      {"not_added", 409},     {"no_connect", 409},     {"game_running", 409},     {"known_folder", 409},
      {"already_connected", 409}, {"bad_code", 400},   {"empty_code", 400},       {"not_wow_folder", 400},
      {"bad_character", 400}, {"bad_url", 400},        {"bad_request", 400},      {"not_paired", 400},
      {"addon_install", 400},
  };
  ASSERT_EQ(FailureCodes().size(), want.size());
  std::set<std::string_view> sentences;
  for (const FailureCode& row : FailureCodes()) {
    SCOPED_TRACE(row.code);
    // Has to stop the test here, because want.at() below throws for a code the list lacks.
    ASSERT_TRUE(want.contains(row.code));
    EXPECT_EQ(row.status, want.at(row.code));
    EXPECT_EQ(statusOf(fault(row.code)), row.status);
    EXPECT_EQ(statusOf(base::Wrap(fault(row.code, base::Error("x")), "wrapped")), row.status);
    EXPECT_EQ(Message(row.code), row.sentence);
    sentences.insert(row.sentence);
  }
  // Every failure sentence of the copy table belongs to exactly one code.
  size_t failure_entries = 0;
  for (const copygen::Entry& e : copygen::kEntries) {
    if (!e.key.starts_with("failure")) continue;
    ++failure_entries;
    EXPECT_TRUE(sentences.contains(e.text)) << e.key;
  }
  // The loop showed that each entry is used by a row. As long as the entries' texts differ, equal
  // counts also mean that no row has a sentence from outside them.
  EXPECT_EQ(failure_entries, sentences.size());

  EXPECT_EQ(Message("bad_code"),
            "That code is not valid. A code works once and expires after 10 minutes. Get a new one on the site.");
  EXPECT_EQ(Message("no_such_code"), copygen::kFailureInternal);
  EXPECT_EQ(statusOf(fault("no_such_code")), 400);
  EXPECT_EQ(statusOf(base::Error("a plain failure")), 500);
}

struct Answer {
  int Status;
};

TEST(NetCode, ByTheServiceAnswer) {
  // Covers both edges of the range: 399 and 500 are "server", 400 and 499 take the fallback, and
  // 408 and 429 are the exceptions within it.
  const std::pair<int, std::string_view> answered[] = {
      {500, "server"},   {503, "server"},   {599, "server"},   {408, "server"},   {429, "server"},
      {200, "server"},   {399, "server"},   {400, "bad_code"}, {401, "bad_code"}, {403, "bad_code"},
      {404, "bad_code"}, {409, "bad_code"}, {499, "bad_code"},
  };
  for (const auto& [status, code] : answered) {
    const base::Error err = base::Error::WithDetail("api: answered", Answer{status});
    EXPECT_EQ(netCode<Answer>(err, "bad_code"), code) << status;
    // The answer must be found under a wrapper too, or a wrapped 404 would pass for "offline".
    EXPECT_EQ(netCode<Answer>(base::Wrap(err, "pair"), "bad_code"), code) << status;
  }
  // No answer came: a transport failure, a time-out, a cancellation or any plain failure.
  EXPECT_EQ(netCode<Answer>(base::Error("connection refused"), "bad_code"), "offline");
  EXPECT_EQ(netCode<Answer>(base::Wrap(base::Error("deadline exceeded"), "claim"), "bad_code"), "offline");
  EXPECT_EQ(netCodeForStatus(std::nullopt, "bad_code"), "offline");
}

}  // namespace
}  // namespace app
