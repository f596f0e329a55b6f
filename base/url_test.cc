/*
 * Checks how addresses are split, tested and unescaped, using short literal inputs and exact
 * expected strings. Refusals are compared by message, with an empty string meaning success, so one
 * table holds both outcomes. SplitURL and ParseURL get the same inputs, which shows which refusals
 * concern the shape and which concern characters or escapes.
 */
#include "base/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Gives "" for a success and the error's text otherwise, so an error with an empty message would
// pass for a success.
template <typename T>
std::string Message(const Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(URL, ParseSplitsTheParts) {
  auto u = ParseURL("HTTPS://me:pw@Host.Example:8443/a%20b?x=1&y#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_FALSE(u->opaque);
  EXPECT_TRUE(u->hasAuthority);
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->userinfo, "me:pw");
  // Only the scheme is lowered; the host keeps its capitals and its port.
  EXPECT_EQ(u->host, "Host.Example:8443");
  EXPECT_EQ(u->path, "/a%20b");
  EXPECT_TRUE(u->hasQuery);
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_TRUE(u->hasFragment);
  EXPECT_EQ(u->fragment, "frag");

  auto opaque = ParseURL("mailto:someone?subject=x#%zz");  // an opaque address has only its scheme tested
  ASSERT_TRUE(opaque) << opaque.error().message();
  EXPECT_TRUE(opaque->opaque);
  // The query is cut off before this part is taken, so "?subject=x" is not in it.
  EXPECT_EQ(opaque->opaqueText, "someone");
  EXPECT_FALSE(opaque->hasAuthority);

  auto relative = ParseURL("///only/path");  // no scheme and three slashes: a path, not an authority
  ASSERT_TRUE(relative);
  EXPECT_FALSE(relative->hasAuthority);
  EXPECT_EQ(relative->path, "///only/path");

  auto empty = ParseURL("https:///path");
  ASSERT_TRUE(empty);
  // After a scheme, two slashes open an authority even with nothing in it, so an empty host does
  // not mean that hasAuthority is false.
  EXPECT_TRUE(empty->hasAuthority);
  EXPECT_EQ(empty->host, "");
  EXPECT_EQ(empty->path, "/path");
}

TEST(URL, ParseRefusals) {
  struct Case {
    std::string raw;
    std::string want;  // empty: parses
  };
  // In a host, the escapes of non-ASCII bytes (%C3%A4) and the %25 before an IPv6 zone pass, while
  // %41, a plain "A", is refused.
  const std::vector<Case> cases = {
      {"http://[::1]:80/", ""},
      {"http://h%C3%A4.example/", ""},
      {"http://[fe80::1%25en0]/", ""},
      {"http://h\n", "net/url: invalid control character in URL"},
      {"http://h\x7f", "net/url: invalid control character in URL"},
      {"://h", "missing protocol scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://[::1", "missing ']' in host"},
      {"http://[::1]x/", R"(invalid port "x" after host)"},
      {"http://h:abc", R"(invalid port ":abc" after host)"},
      {"http://a b", R"(invalid character " " in host name)"},
      {"http://h%41/", R"(invalid URL escape "%41")"},
      {"http://h%4", R"(invalid URL escape "%4")"},
      {"http://a b:x/", R"(invalid port ":x" after host)"},  // the port is looked at before the name
      {"http://u{@h/", "net/url: invalid userinfo"},
      {"http://u%zz@h/", R"(invalid URL escape "%zz")"},
      {"http://u{@a b/", R"(invalid character " " in host name)"},  // the host before the userinfo
      {"http://h/%zz", R"(invalid URL escape "%zz")"},
      {"http://h/#%z", R"(invalid URL escape "%z")"},
      {"http://h/%zz#%yy", R"(invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(ParseURL(c.raw)), c.want) << c.raw;
  }
  EXPECT_TRUE(ParseURL("http://h\n").error().Is(kErrURLControl));
}

TEST(URL, SplitLooksOnlyAtTheShape) {
  // What ParseURL refuses for its characters or escapes, SplitURL leaves to its caller.
  for (const char* raw : {"http://a b/", "http://h%41/", "http://u{@h/", "http://h/%zz", "http://h/#%z"}) {
    EXPECT_TRUE(SplitURL(raw)) << raw;
    EXPECT_FALSE(ParseURL(raw)) << raw;
  }
  // Its own refusals are the same as ParseURL's.
  for (const char* raw : {"http://h\t", "://h", "1a:b", "http://[::1", "http://h:abc"}) {
    EXPECT_EQ(Message(SplitURL(raw)), Message(ParseURL(raw))) << raw;
    // Two successes would also give equal messages, both empty, so the failure is asserted on its
    // own.
    EXPECT_FALSE(SplitURL(raw)) << raw;
  }
}

TEST(URL, Unescape) {
  EXPECT_EQ(URLUnescape("a%20b%C3%a4").value(), "a b\xc3\xa4");
  EXPECT_EQ(URLUnescape("").value(), "");
  EXPECT_EQ(Message(URLUnescape("a%2")), R"(invalid URL escape "%2")");
  // The message quotes three characters from the percent sign on, so "tail" is left out; a cut-off
  // escape is quoted as far as it goes.
  EXPECT_EQ(Message(URLUnescape("%g0tail")), R"(invalid URL escape "%g0")");
  EXPECT_EQ(Message(URLUnescape("%")), R"(invalid URL escape "%")");
}

TEST(URL, ValidOptionalPort) {
  EXPECT_TRUE(ValidOptionalPort(""));
  EXPECT_TRUE(ValidOptionalPort(":"));
  EXPECT_TRUE(ValidOptionalPort(":8080"));
  EXPECT_FALSE(ValidOptionalPort("8080"));
  EXPECT_FALSE(ValidOptionalPort(":80a"));
}

}  // namespace
}  // namespace base
