/*
 * Checks flag parsing at two levels: the companion's own flags through ParseFlags, and a
 * hand-built FlagSet for text flags, defaults and the usage layout. Both send output to a string
 * stream, so the tests compare the exact text printed as well as the values and errors.
 */
#include "companion/cmd/lumivarwexal-companion/flags.h"

#include <sstream>

#include <gtest/gtest.h>

#include "companion/cmd/lumivarwexal-companion/launcher.h"

namespace launcher {
namespace {

// In name order, although ParseFlags declares headless first. No default is shown, since all four
// are false.
constexpr const char* kUsage =
    "Usage of lumivarwexal-companion:\n"
    "  -debug\n"
    "    \tlog at debug level\n"
    "  -headless\n"
    "    \trun without a tray icon or a window\n"
    "  -uninstall\n"
    "    \tremove the companion from this Windows account (Apps & Features runs this)\n"
    "  -version\n"
    "    \tprint the version and exit\n";

// Each row is parsed into fresh Flags, and a field left out of `want` has to come back false. In
// the "-headless=T", "-headless=0" row the last value wins.
TEST(Flags, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
    std::string error;   // empty: parses
    bool help = false;   // the failure is kErrHelp and only the usage is printed
  } cases[] = {
      {{}, {}},
      {{"-headless"}, {.headless = true}},
      {{"--headless", "-debug"}, {.headless = true, .debug = true}},
      {{"-headless=false", "--debug=true", "-version=1", "-uninstall=F"}, {.debug = true, .version = true}},
      {{"-headless=T", "-headless=0"}, {}},
      {{"-version", "-uninstall"}, {.version = true, .uninstall = true}},
      {{"-debug", "extra", "-headless"}, {.debug = true}},  // the first non-flag ends the flags
      {{"--", "-headless"}, {}},
      {{"-", "-headless"}, {}},
      {{"-nope"}, {}, "flag provided but not defined: -nope"},
      {{"--nope=3"}, {}, "flag provided but not defined: -nope"},
      {{"-headless", "-Debug"}, {}, "flag provided but not defined: -Debug"},
      {{"-headless=maybe"}, {}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---headless"}, {}, "bad flag syntax: ---headless"},
      {{"-=x"}, {}, "bad flag syntax: -=x"},
      {{"-help"}, {}, "flag: help requested", true},
      {{"--h"}, {}, "flag: help requested", true},
      {{"-help=false", "-headless"}, {}, "flag: help requested", true},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto got = ParseFlags(c.args, out);
    // Names the failing row by its first argument.
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    if (c.error.empty()) {
      // ASSERT rather than EXPECT: the lines below dereference the result, which is valid only on
      // success.
      ASSERT_TRUE(got) << what << ": " << got.error().message();
      EXPECT_EQ(got->headless, c.want.headless) << what;
      EXPECT_EQ(got->debug, c.want.debug) << what;
      EXPECT_EQ(got->version, c.want.version) << what;
      EXPECT_EQ(got->uninstall, c.want.uninstall) << what;
      EXPECT_EQ(out.str(), "") << what;
      continue;
    }
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().Is(kErrHelp), c.help) << what;
    // A help request prints the usage alone; any other failure prints its message on a line of its
    // own first.
    EXPECT_EQ(out.str(), c.help ? std::string(kUsage) : c.error + "\n" + kUsage) << what;
  }
}

TEST(Flags, TextFlagsAndUsageLayout) {
  std::ostringstream out;
  // `open` starts as its declared default, true, which the usage has to mention; false and empty
  // defaults go unmentioned.
  std::string eject, to;
  bool x = false, open = true;
  FlagSet set("prog", &out);
  set.String("eject", &eject, "", "the volume\nto eject");
  set.String("to", &to, "/tmp", "where");
  set.Bool("x", &x, false, "short");
  set.Bool("open-at-login", &open, true, "open at login");
  // The default is in place before any Parse.
  EXPECT_EQ(to, "/tmp");
  // "rest" ends the flags, so the "-x" after it is left over and x stays false.
  ASSERT_TRUE(set.Parse({"-eject", "/Volumes/Lumivar Wexal", "--to=/a=b", "rest", "-x"}));
  EXPECT_EQ(eject, "/Volumes/Lumivar Wexal");
  EXPECT_EQ(to, "/a=b");
  EXPECT_FALSE(x);
  EXPECT_EQ(set.Args(), (std::vector<std::string>{"rest", "-x"}));

  // The same set parses again, this time with no argument left to serve as the value.
  auto missing = set.Parse({"-eject"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "flag needs an argument: -eject");
  // Compares everything written since the start, so it also proves that the successful Parse
  // printed nothing.
  EXPECT_EQ(out.str(),
            "flag needs an argument: -eject\n"
            "Usage of prog:\n"
            "  -eject string\n"
            "    \tthe volume\n"
            "    \tto eject\n"
            "  -open-at-login\n"
            "    \topen at login (default true)\n"
            "  -to string\n"
            "    \twhere (default \"/tmp\")\n"
            "  -x\tshort\n");
}

}  // namespace
}  // namespace launcher
