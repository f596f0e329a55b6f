/*
 * Tests loading, validation and saving of the settings with real files in a scratch folder. Most
 * tests are tables: a case gives the file's text or a Config together with the complete expected
 * result, and most error messages are compared as a whole, so a change of wording shows up here.
 * Expected records are built with with(), which changes a few fields of Default(). The save test
 * also loads each file again, which ties the written form to the reader.
 */
#include "companion/internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/testdata.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so tests do not see each other's files. SetUp
// only computes path_; the file does not exist until write() or Save makes it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    path_ = dir_ / "config.json";
  }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next line reads it. Earlier content is replaced.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  base::testing::ScratchDir scratch_{"config"};
  fs::path dir_;
  fs::path path_;
};

// Starting from Default() keeps a case down to the fields it is about, and the expected value
// follows along if a default changes.
Config with(auto change) {
  Config c = Default();
  change(c);
  return c;
}

// Compares whole records, so a key that wrongly touched another field fails too.
TEST_F(ConfigTest, LoadOverDefaults) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
    Config want;
  } cases[] = {
      {"missing file", nullptr, Default()},
      {"one key keeps the rest", R"({"report_visibility": "guild"})",
       with([](Config& c) { c.ReportVisibility = "guild"; })},
      {"null texts keep defaults", R"({"api_base_url": null, "site_base_url": null, "report_visibility": null})", Default()},
      {"null folders are the empty list", R"({"wow_paths": null})", Default()},
      {"unknown keys ignored", R"({"theme": "dark", "nested": {"a": [1, 2]}, "device_token": "lwd_x"})",
       with([](Config& c) { c.DeviceToken = "lwd_x"; })},
      {"null document", "null", Default()},
      {"explicit false kept", R"({"keep_addon_updated": false, "logging_character": null})",
       with([](Config& c) { c.KeepAddonUpdated = false; })},
      {"every key",
       R"({"api_base_url": "http://127.0.0.1:9000", "site_base_url": "HTTPS://Site.Example/x",
           "device_token": "lwd_abc", "account_label": "Mary", "wow_paths": ["/g/one", "/g/two"],
           "report_visibility": "private",
           "logging_character": {"region": "eu", "ruleset": "pvp", "name": "Jàina"},
           "keep_addon_updated": true})",
       with([](Config& c) {
         c.APIBaseURL = "http://127.0.0.1:9000";
         // The address is kept as it was typed: validation accepts the upper-case scheme but does
         // not rewrite the value.
         c.SiteBaseURL = "HTTPS://Site.Example/x";
         c.DeviceToken = "lwd_abc";
         c.AccountLabel = "Mary";
         c.WoWPaths = {"/g/one", "/g/two"};
         c.ReportVisibility = "private";
         c.LoggingCharacter = character::Character{"eu", "pvp", "Jàina"};
         c.KeepAddonUpdated = true;
       })},
  };
  for (const auto& c : cases) {
    // Without this, the file of the case before would still be there for a case that wants none.
    fs::remove(path_);
    if (c.file) write(c.file);
    auto got = Load(path_);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // An absent choice counts as on, so only the "explicit false kept" case expects false here.
    EXPECT_EQ(got->AddonUpdates(), c.want.KeepAddonUpdated.value_or(true)) << c.name;
  }
  fs::remove(path_);
  ASSERT_TRUE(Load(path_));
  EXPECT_FALSE(fs::exists(path_));  // loading never creates the file
  EXPECT_TRUE(Default().AddonUpdates());
  EXPECT_EQ(Default().ReportVisibility, "public");
  EXPECT_FALSE(Default().LoggingCharacter.has_value());
}

// The prefix tells the stages apart: "parse <path>: " for bad JSON or a wrong type, and the path
// alone for a value that was read but fails validation.
TEST_F(ConfigTest, LoadFailures) {
  const std::string p = path_.string();
  struct Case {
    const char* file;
    std::string want;  // the whole message
  } cases[] = {
      {R"({"report_visibility": "friends"})",
       p + R"(: report_visibility "friends" is not one of [public unlisted private guild])"},
      {R"({"api_base_url": ""})", p + ": api_base_url is empty"},
      {R"({"site_base_url": "ftp://files.example"})", p + R"(: site_base_url must be an http or https URL, not "ftp")"},
      {R"({"api_base_url": 3})", "parse " + p + ": config: api_base_url: not a string"},
      {R"({"wow_paths": "/g"})", "parse " + p + ": config: wow_paths: not a list"},
      {R"({"keep_addon_updated": "yes"})", "parse " + p + ": config: keep_addon_updated: not a boolean"},
      {R"({"logging_character": "Mary"})", "parse " + p + ": config: logging_character: character: not an object"},
      {"[]", "parse " + p + ": config: not a JSON object"},
      {"", "parse " + p + ": invalid JSON at line 1, column 1"},
      // The text around a syntax error is not repeated: it may be the device token.
      {"{\n  \"device_token\": \"lwd_secret", "parse " + p + ": invalid JSON at line 2, column 29"},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto got = Load(path_);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The file of the last case has to go first, as a folder cannot be created over it. A folder at
  // the path then gives a read failure that is not "does not exist", so Load must report it and
  // not return defaults.
  fs::remove(path_);
  fs::create_directory(path_);
  auto got = Load(path_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("read " + p + ": ")) << got.error().message();
}

// Calls Validate without any file. The case with an "ftp" API address and an empty site address
// expects only the message about the API address, which fixes the order of the checks.
TEST(ConfigValidate, Addresses) {
  struct Case {
    const char* api;
    const char* site;
    const char* want;  // empty: valid
  } cases[] = {
      {"https://api.example", "https://example", ""},
      {"HTTP://127.0.0.1:8080/", "https://[::1]:9/x?q#f", ""},
      {"https://user:pw@host.example", "https://xn--bcher-kva.example", ""},
      {"", "https://example", "api_base_url is empty"},
      {"https://api.example", "", "site_base_url is empty"},
      {"ftp://api.example", "", "api_base_url must be an http or https URL, not \"ftp\""},
      {"api.example", "https://example", "api_base_url must be an http or https URL, not \"\""},
      {"http:opaque", "https://example", "api_base_url has no host"},
      {"http://", "https://example", "api_base_url has no host"},
      {"https:///path", "https://example", "api_base_url has no host"},
      {"http://[::1", "https://example", "api_base_url is not a URL: parse \"http://[::1\": missing ']' in host"},
      {"http://a b", "https://example", "api_base_url is not a URL: parse \"http://a b\": invalid character \" \" in host name"},
      {"http://h:abc", "https://example", "api_base_url is not a URL: parse \"http://h:abc\": invalid port \":abc\" after host"},
      {"http://h/%zz", "https://example", "api_base_url is not a URL: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h\n", "https://example", "api_base_url is not a URL: parse \"http://h\\n\": net/url: invalid control character in URL"},
      {"://h", "https://example", "api_base_url is not a URL: parse \"://h\": missing protocol scheme"},
      {"https://example", "1a:b", "site_base_url is not a URL: parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    // The defaults supply a valid visibility, so the two addresses alone decide the result.
    Config cfg = Default();
    cfg.APIBaseURL = c.api;
    cfg.SiteBaseURL = c.site;
    auto got = cfg.Validate();
    // want is a plain char pointer, so it is wrapped in a string to test its text and not its
    // address.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got) << c.api << " " << c.site << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.api;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Compares the saved file byte for byte, so key order, indentation and the final newline are all
// fixed. The defaults case shows which keys are left out: an empty device_token and an empty
// wow_paths are still written.
TEST_F(ConfigTest, SaveKeyOrderAndOmissions) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  } cases[] = {
      {"defaults", Default(),
       "{\n"
       "  \"api_base_url\": \"" + std::string(DefaultAPIBaseURL()) + "\",\n"
       "  \"site_base_url\": \"" + std::string(DefaultSiteBaseURL()) + "\",\n"
       "  \"device_token\": \"\",\n"
       "  \"wow_paths\": [],\n"
       "  \"report_visibility\": \"public\"\n"
       "}\n"},
      {"every key", with([](Config& c) {
         c.APIBaseURL = "http://127.0.0.1:9000";
         c.SiteBaseURL = "https://site.example";
         c.DeviceToken = "lwd_abc";
         c.AccountLabel = "Mary & co";
         c.WoWPaths = {"/g/one", "/g/two"};
         c.ReportVisibility = "guild";
         c.LoggingCharacter = character::Character{"eu", "pvp", "Jàina"};
         // False and not true, because a writer that tested the value in place of its presence
         // would drop the key.
         c.KeepAddonUpdated = false;
       }),
       "{\n"
       "  \"api_base_url\": \"http://127.0.0.1:9000\",\n"
       "  \"site_base_url\": \"https://site.example\",\n"
       "  \"device_token\": \"lwd_abc\",\n"
       "  \"account_label\": \"Mary \\u0026 co\",\n"
       "  \"wow_paths\": [\n"
       "    \"/g/one\",\n"
       "    \"/g/two\"\n"
       "  ],\n"
       "  \"report_visibility\": \"guild\",\n"
       "  \"logging_character\": {\n"
       "    \"region\": \"eu\",\n"
       "    \"ruleset\": \"pvp\",\n"
       "    \"name\": \"Jàina\"\n"
       "  },\n"
       "  \"keep_addon_updated\": false\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    // The cases share one path, so the second save replaces the file of the first.
    ASSERT_TRUE(Save(path_, c.cfg)) << c.name;
    EXPECT_EQ(base::file::ReadFile(path_).value(), c.want) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    auto back = Load(path_);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.cfg) << c.name;
  }
  // Only the settings file is left: the temporary file went away with the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

TEST_F(ConfigTest, SaveTightensAModeAndRefusesAnInvalidRecord) {
  // Starts from a file others can read. The save must end with mode 0600 and not take over the old
  // file's 0644, since the new content holds a token.
  write("{}");
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(Save(path_, with([](Config& c) { c.DeviceToken = "lwd_abc"; })));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Kept to show that a refused save leaves the existing file as it was.
  const std::string before = base::file::ReadFile(path_).value();
  auto bad = Save(path_, with([](Config& c) { c.ReportVisibility = "everyone"; }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "report_visibility \"everyone\" is not one of [public unlisted private guild]");
  EXPECT_EQ(base::file::ReadFile(path_).value(), before);

  // Save does not create missing folders. The error keeps its kind, so a caller can still test it
  // against kNotExist.
  auto missing = Save(dir_ / "no" / "config.json", Default());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::file::kNotExist)) << missing.error().message();
}

}  // namespace
}  // namespace config
