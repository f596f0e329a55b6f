/*
 * Exercises the updater from its small helpers up to whole cycles: versions, unpacking, program
 * matching, staging, the folder swap and the window's install. Archives are built with libzip,
 * signed with a key pair made for the test and served by a loopback HTTP server, so a release
 * travels the full path of feed file, download, signature check, unpacking and swap. Failures and
 * crashes of the swap are injected through the shared seam swapFaultsForTesting(), which has to be
 * cleared before another test runs. The cycle tests move a clock by hand and name the running
 * games themselves, so intervals of hours pass at once.
 */
#include "companion/internal/addonupdater/addonupdater.h"

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/file.h"
#include "companion/internal/addonupdater/internal.h"
#include "companion/internal/updater/testkeys.h"

namespace addonupdater {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Success gives an empty string, so comparing the result with "" checks for success and prints the
// error text when the check fails.
std::string Message(const base::Status& s) { return s ? "" : s.error().message(); }
template <typename T>
std::string Message(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// A fresh folder per object, deleted with its contents when the object goes out of scope. mkdtemp
// replaces the six X characters in place, which is why the template sits in a writable string and
// is copied to path only afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "addonupd-XXXXXX").string();
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    path = t;
  }
  ~TempDir() {
    // With an error_code, a failed removal is reported in ec rather than thrown; an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Creates missing parent folders and replaces an existing file, so tests also use it to overwrite
// staged files and records.
void WriteText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // a read right after it sees the full text.
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be read gives "<missing>" instead of an error, so a comparison fails with a
// readable value.
std::string ReadText(const fs::path& p) {
  auto r = base::file::ReadFile(p);
  return r ? *r : "<missing>";
}

// ---------------------------------------------------------------------------------------------------
// Archives made with libzip

struct Entry {
  std::string name;
  // The file's content, or the target path for a kLink entry; not used for a kDir entry.
  std::string data;
  enum { kFile, kDir, kLink } kind = kFile;
};

// Builds the archive in a temporary folder and returns its bytes. The entries keep the order of
// the list, which matters where a test expects an earlier entry to be handled before a later one.
std::string MakeZip(const std::vector<Entry>& entries) {
  TempDir tmp;
  const fs::path file = tmp.path / "a.zip";
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const Entry& e : entries) {
    zip_int64_t idx;
    if (e.kind == Entry::kDir) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The last argument 0 means libzip borrows the buffer and does not free it. The bytes are
      // read as late as zip_close, so the entries must stay alive and unchanged until then; the
      // caller's vector sees to that.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      // zip_file_add takes over the source when it succeeds; after a failure it still belongs to
      // the caller and has to be freed here.
      if (idx < 0) zip_source_free(src);
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (idx >= 0 && e.kind == Entry::kLink) {
      // For Unix entries the file mode sits in the upper 16 bits of the external attributes:
      // S_IFLNK | 0777 is 0xA1FF, stored as 0xA1FF0000. This is what turns an ordinary entry into
      // a link.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  // libzip writes the archive to disk in zip_close, so the file can be read back only after it.
  // The returned string is built before tmp deletes the folder.
  EXPECT_EQ(zip_close(z), 0);
  return ReadText(file);
}

std::string Toc(std::string_view version) { return "## Title: Lumivar Wexal\n## Version: " + std::string(version) + "\n"; }

// A well-formed archive of the addon family at a version.
std::string AddonZip(std::string_view version, std::string_view tocVersion = "") {
  // A non-empty tocVersion replaces the version throughout the archive: AddonZip("1.4.0", "1.3.9")
  // says 1.3.9 in both ".toc" files, ready to be offered under a 1.4.0 tag.
  const std::string v(tocVersion.empty() ? version : tocVersion);
  return MakeZip({{"LumivarWexal/", "", Entry::kDir},
                  {"LumivarWexal/LumivarWexal.toc", Toc(v)},
                  {"LumivarWexal/core.lua", "-- core " + v},
                  {"LumivarWexalInbox/LumivarWexalInbox.toc", Toc(v)}});
}

// ---------------------------------------------------------------------------------------------------
// Versions

TEST(VersionTest, NormalizeAndTags) {
  // One prefix is dropped and no more, so "vv1" keeps its second "v". The first case needs the
  // byte-order mark gone before the blanks, and the blanks before the "v", to arrive at "1.2".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xEF\xBB\xBF  v1.2 \t", "1.2"}, {"addon-v1.2", "1.2"}, {"vv1", "v1"}, {"1.2", "1.2"},
      {"data-v2025-03-01", "2025-03-01"}, {"V3", "3"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeVersion(c.in), c.want) << c.in;
  EXPECT_EQ(VersionOfTag(kAddonFamily, "addon-v1.4.0"), "1.4.0");
  EXPECT_EQ(VersionOfTag(kDataFamily, "data-v2025.03.01"), "2025.03.01");
  EXPECT_EQ(VersionOfTag(kAddonFamily, "Addon-v1"), "Addon-v1");  // the prefix is case-sensitive
}

// Dotted versions compare part by part as numbers, so 1.10 beats 1.9 because 10 is greater than 9,
// and a missing part equals 0, so 1.2.0 does not beat 1.2. A date that is not accepted, such as
// month 13 or day 0, is not newer even than an empty version, while an accepted one beats
// unreadable text such as "latest".
TEST(VersionTest, Newer) {
  struct Case {
    const Family* f;
    std::string a, b;
    bool want;
  } cases[] = {
      {&kAddonFamily, "1.10", "1.9", true},
      {&kAddonFamily, "1.9", "1.10", false},
      {&kAddonFamily, "1.2.0", "1.2", false},
      {&kAddonFamily, "1.2.3-beta", "1.2.3", false},
      {&kAddonFamily, "0.1", "", true},
      {&kAddonFamily, "", "", false},
      {&kAddonFamily, "", "1.0", false},
      {&kAddonFamily, "v2", "1.99.99", true},
      {&kAddonFamily, "99999999999999999999", "1", false},  // too large to read: counts as 0
      {&kDataFamily, "2025-03-01", "2025.02.28", true},
      {&kDataFamily, "2025-03-01", "latest", true},
      {&kDataFamily, "1999-12-31", "", false},
      {&kDataFamily, "2025-13-01", "", false},
      {&kDataFamily, "2025-02-31", "2025-03-02", true},  // the 31st of February is the 3rd of March
      {&kDataFamily, "2025-02-31", "2025-03-03", false},
      {&kDataFamily, "2025-03-00", "", false},
      {&kDataFamily, "2025-03-01-1", "", false},
      {&kDataFamily, "9223372036854775807-01-01", "2025-01-01", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(*c.f, c.a, c.b), c.want) << c.f->Key << " " << c.a << " vs " << c.b;
}

// The first matching line wins, whatever its letter case or the blanks around it: the first case
// gives 2.0 and not the later 3.0. The value is normalized too, so "v1.1" reads as "1.1". A file
// without such a line still reports opened, which tells it from a missing file.
TEST(VersionTest, ReadVersion) {
  TempDir d;
  struct Case {
    std::string toc;  // "<none>": no file
    TocVersion want;
  } cases[] = {
      {"## Title: x\n  ## version : 2.0 \n## Version: 3.0\n", {"2.0", true}},
      {"\xEF\xBB\xBF## Version: v1.1\r\n", {"1.1", true}},
      {"## Title: x\n# Version: 1\nVersion: 2\n", {"", true}},
      {std::string(70000, 'a') + "\n## Version: 1\n", {"", true}},  // a line over 64 KiB ends the reading
      {"## Version: 4", {"4", true}},
      {"<none>", {"", false}},
  };
  int i = 0;
  for (const Case& c : cases) {
    const fs::path addons = d.path / std::to_string(i++);
    if (c.toc != "<none>") WriteText(addons / "X" / "X.toc", c.toc);
    const TocVersion got = ReadVersion(addons, "X");
    // The first 40 characters are enough to name the case and keep the 70000-character line out of
    // the failure output.
    EXPECT_EQ(got.version, c.want.version) << c.toc.substr(0, 40);
    EXPECT_EQ(got.opened, c.want.opened) << c.toc.substr(0, 40);
  }
}

// Cleaning works on the text alone. A ".." that climbs above a relative start is kept, so
// "a/../../x" becomes "../x", while one that climbs above the root vanishes, so "/a/../.." becomes
// "/". Letter case is kept.
TEST(PathTest, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {{"a//b/./c/", "a/b/c"}, {"a/../../x", "../x"}, {"./", "."}, {"/a/../..", "/"}, {"/A/b/../C", "/A/C"}};
  for (const Case& c : cases) EXPECT_EQ(internal::cleanSlashPath(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------------------------------------------
// Unpacking

TEST(ExtractTest, Refusals) {
  // Two of the cases differ by a single "..": "LumivarWexal/../../x" leaves the destination and is
  // called unsafe, while "LumivarWexal/../x" stays inside it but cleans to "x", which lies outside
  // the family's folders. Each has its own message.
  const std::string toc = "LumivarWexal/LumivarWexal.toc";
  struct Case {
    std::vector<Entry> entries;
    std::string want;
    bool twice = false;  // ".to~" is renamed to ".toc" in the archive's bytes
  } cases[] = {
      {{{"../x", "x"}}, "the zip holds an unsafe path \"../x\""},
      {{{"/x", "x"}}, "the zip holds an unsafe path \"/x\""},
      {{{"LumivarWexal/../../x", "x"}}, "the zip holds an unsafe path \"LumivarWexal/../../x\""},
      {{{"LumivarWexal\\x", "x"}}, "unsafe path"},
      {{{"LumivarWexal/c:x", "x"}}, "unsafe path"},
      {{{"./", "", Entry::kDir}}, "the zip holds an unsafe path \"./\""},
      {{{"LumivarWexal/../x", "x"}}, "the zip holds \"LumivarWexal/../x\", which is not one of LumivarWexal, LumivarWexalInbox"},
      {{{"Other/x.txt", "x"}}, "the zip holds \"Other/x.txt\", which is not one of LumivarWexal, LumivarWexalInbox"},
      {{{"LumivarWexal", "x"}}, "the zip holds a file \"LumivarWexal\" at the top level"},
      {{{"LumivarWexal/link", "../../etc", Entry::kLink}}, "the zip holds a link or special file \"LumivarWexal/link\""},
      {{{toc, Toc("1")}, {"LumivarWexal/LumivarWexal.to~", Toc("1")}}, "File exists", true},  // a name twice
      {{{toc, Toc("1")}}, "the zip has no LumivarWexalInbox/LumivarWexalInbox.toc"},
      {{{"LumivarWexalInbox/LumivarWexalInbox.toc", "x"}}, "the zip has no LumivarWexal/LumivarWexal.toc"},
  };
  for (const Case& c : cases) {
    TempDir d;
    std::string zip = MakeZip(c.entries);
    // libzip does not add a second entry under a name already in use, so the duplicate is made by
    // patching the finished bytes. The name stands in the entry's own header and in the central
    // directory, hence the loop. Old and new text are both four bytes long, so no offset in the
    // archive moves.
    for (size_t at; c.twice && (at = zip.find(".to~")) != std::string::npos;) zip.replace(at, 4, ".toc");
    const std::string got = Message(Extract(zip, d.path, kAddonFamily.Folders));
    // An archive reader may refuse a repeated name itself.
    if (!(c.twice && got.starts_with("the zip is unreadable: "))) EXPECT_THAT(got, HasSubstr(c.want)) << c.entries[0].name;
    // Nothing may land outside the destination. The machine may have a "/x" of its own, so it
    // counts only when it holds the text "x" that the archive carries.
    EXPECT_FALSE(fs::exists("/x") && ReadText("/x") == "x");
    // This is where "../x" would land, as seen from the destination folder.
    EXPECT_FALSE(fs::exists(d.path.parent_path() / "x"));
  }
  TempDir d;
  EXPECT_THAT(Message(Extract("not a zip", d.path, kAddonFamily.Folders)), HasSubstr("the zip is unreadable: "));
}

TEST(ExtractTest, WritesTheFamilyFolders) {
  TempDir d;
  ASSERT_EQ(Message(Extract(AddonZip("1.4.0"), d.path, kAddonFamily.Folders)), "");
  EXPECT_EQ(ReadText(d.path / "LumivarWexal" / "core.lua"), "-- core 1.4.0");
  EXPECT_EQ(ReadVersion(d.path, "LumivarWexalInbox").version, "1.4.0");
  struct stat st {};
  ASSERT_EQ(::stat((d.path / "LumivarWexal" / "core.lua").c_str(), &st), 0);
  // Write permission for group and others is masked out of both sides, so the check holds under
  // different umasks: 0664 and 0644 both compare as 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST(ExtractTest, EntryCeiling) {
  // The ".toc" counts as an entry as well, so 3999 folders make exactly the 4000 allowed entries
  // and 4000 folders make 4001.
  auto zipOf = [](int folders) {
    std::vector<Entry> e{{"LumivarWexalData/LumivarWexalData.toc", Toc("2025-01-01")}};
    for (int i = 0; i < folders; ++i) e.push_back({"LumivarWexalData/d" + std::to_string(i) + "/", "", Entry::kDir});
    return MakeZip(e);
  };
  TempDir ok, over;
  EXPECT_EQ(Message(Extract(zipOf(3999), ok.path, kDataFamily.Folders)), "");
  EXPECT_EQ(Message(Extract(zipOf(4000), over.path, kDataFamily.Folders)), "the zip holds 4001 entries, over the 4000 ceiling");
  // The count has to be checked before anything is written, so a refused archive leaves the
  // destination empty.
  EXPECT_TRUE(fs::is_empty(over.path));
}

TEST(ExtractTest, SizeCeiling) {
  // Half the ceiling is 32 MiB. Zero bytes compress to very little, so the archives stay small
  // although they declare 64 MiB.
  const std::string half(kMaxUnpacked / 2, '\0');
  const std::string toc = Toc("2025-01-01");
  auto zipOf = [&](size_t extra) {
    // The three sizes add up to toc + 32 MiB + (32 MiB - toc + extra), which is 64 MiB + extra. So
    // zipOf(0) meets the ceiling exactly and zipOf(1) exceeds it by a single byte.
    return MakeZip({{"LumivarWexalData/LumivarWexalData.toc", toc},
                    {"LumivarWexalData/a.bin", half},
                    {"LumivarWexalData/b.bin", std::string(kMaxUnpacked / 2 - toc.size() + extra, '\0')}});
  };
  TempDir ok, over;
  EXPECT_EQ(Message(Extract(zipOf(0), ok.path, kDataFamily.Folders)), "");
  EXPECT_EQ(Message(Extract(zipOf(1), over.path, kDataFamily.Folders)), "the zip unpacks to more than the ceiling");
  // The entry that takes the total over the ceiling must not be written. Earlier entries may
  // remain, since Extract leaves the clearing up to its caller.
  EXPECT_FALSE(fs::exists(over.path / "LumivarWexalData" / "b.bin"));
}

// ---------------------------------------------------------------------------------------------------
// A release feed on 127.0.0.1

class FakeFeed {
 public:
  // The port is bound before the thread starts, so URL() is valid as soon as the constructor
  // returns. The handler is registered first, since requests may arrive once the server listens.
  FakeFeed() {
    http_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Requests are counted before the lookup, so one that ends in 404 counts as well. Tests use
      // the counts to prove that something was, or was not, asked for.
      ++hits_[req.path];
      auto it = bodies_.find(req.path);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    // Waits up to about five seconds for the server to listen, so that neither a request nor the
    // stop() of a very short test comes before the server runs.
    for (int i = 0; i < 5000 && !http_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeFeed() {
    // stop() makes listen_after_bind return, and only then can join() finish. Destroying the
    // thread object without joining it would end the program.
    http_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  // Later requests for the path get 404; its hit count stays.
  void Drop(const std::string& path) {
    std::lock_guard lock(mu_);
    bodies_.erase(path);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // The subscript creates a missing entry with 0, so a path nobody asked for reads as zero
    // requests.
    return hits_[path];
  }

  // Publishes a release of the family with its archive and signature.
  void Publish(const Family& f, const std::string& tag, const std::vector<std::string>& names) {
    // Writes the family's latest.json and nothing else. The bodies behind the download addresses
    // come from separate Set calls, which lets a test offer an asset that is missing or does not
    // match.
    nlohmann::json j = {{"schema", 1}, {"family", f.Key}, {"tag_name", tag}, {"assets", nlohmann::json::array()}};
    for (const auto& n : names) j["assets"].push_back({{"name", n}, {"browser_download_url", URL() + "/dl/" + n}});
    Set("/dl/" + f.Key + "/latest.json", j.dump());
  }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  // Guards bodies_ and hits_, which the server's threads and the test thread both use.
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> hits_;
};

// Calls the release operations one by one, without a cycle around them. A single thread makes
// these calls, so the run lock is not taken.
class StageTest : public ::testing::Test {
 protected:
  StageTest()
      : sink_(std::make_shared<base::log::MemorySink>()),
        up_(Options{.Dir = dir_.path / "update" / "addons",
                    .FeedBase = feed_.URL() + "/dl",
                    .HTTP = updater::NewHTTP(10 * base::kSecond),
                    .PublicKey = key_.PublicText(),
                    .Log = base::log::Logger(sink_)}) {}

  // Publishes the release, serves its two files and returns the candidate as the updater itself
  // reads it from the feed. The signature is whatever the caller passes, so a wrong one can be
  // offered. Tag "addon-v1.4.0" is served as "/dl/LumivarWexal-addon-v1.4.0.zip".
  Candidate Offer(const std::string& tag, const std::string& zip, const std::string& sig) {
    const std::string name = "LumivarWexal-" + tag + ".zip";
    feed_.Publish(kAddonFamily, tag, {name, name + ".minisig"});
    feed_.Set("/dl/" + name, zip);
    feed_.Set("/dl/" + name + ".minisig", sig);
    auto c = up_.candidates(ctx_, Families());
    EXPECT_TRUE(c.has_value()) << Message(c);
    EXPECT_TRUE(c->contains("addon"));
    return c->at("addon");
  }

  // up_ is built from dir_, feed_, key_ and sink_, so they must stay declared above it: members
  // are initialized in the order of declaration, whatever the initializer list says.
  TempDir dir_;
  FakeFeed feed_;
  updater::testkeys::KeyPair key_;
  std::shared_ptr<base::log::MemorySink> sink_;
  Updater up_;
  base::Context ctx_;
};

// An unusable release is left out of the map rather than reported as an error. The first case
// lists the Inbox archive ahead of the main one, so taking the first ".zip" would pick the wrong
// file; the third pairs an archive with the signature of another version and so offers nothing.
TEST_F(StageTest, Candidates) {
  struct Case {
    std::string tag;
    std::vector<std::string> assets;
    bool want;
  } cases[] = {
      {"addon-v1.0", {"LumivarWexalInbox-1.0.zip", "LumivarWexalInbox-1.0.zip.minisig", "LumivarWexal-1.0.zip",
                      "LumivarWexal-1.0.zip.minisig"}, true},
      {"data-v1.0", {"LumivarWexal-1.0.zip", "LumivarWexal-1.0.zip.minisig"}, false},
      {"addon-v1.0", {"LumivarWexal-1.0.zip", "LumivarWexal-1.1.zip.minisig"}, false},
      {"addon-v1.0", {"LumivarWexalInbox-1.0.zip", "LumivarWexalInbox-1.0.zip.minisig"}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    feed_.Publish(kAddonFamily, c.tag, c.assets);
    auto got = up_.candidates(ctx_, Families());
    ASSERT_TRUE(got.has_value()) << Message(got);
    EXPECT_EQ(got->contains("addon"), c.want) << c.tag << " " << c.assets[0];
    EXPECT_FALSE(got->contains("data"));  // the feed has no data release: 404
    if (c.want) {
      EXPECT_EQ(got->at("addon").version, "1.0");
      EXPECT_EQ(got->at("addon").zip.Name, "LumivarWexal-1.0.zip");
      EXPECT_EQ(got->at("addon").sig.Name, "LumivarWexal-1.0.zip.minisig");
    }
  }
  // A family file that is missing only leaves the family out, but one that is not JSON fails the
  // whole call. A caller can thus tell "no release" from "the feed could not be read".
  feed_.Set("/dl/data/latest.json", "{not json");
  EXPECT_FALSE(up_.candidates(ctx_, Families()).has_value());
}

// Staging the same candidate twice must succeed both times with one download and one log record.
// The files are then changed on disk to show that verifiedZip reads and checks them anew on each
// call.
TEST_F(StageTest, StagesOnceAndVerifiesAgain) {
  const std::string zip = AddonZip("1.4.0");
  const Candidate c = Offer("addon-v1.4.0", zip, key_.Sign(zip));
  ASSERT_EQ(Message(up_.stage(ctx_, c)), "");
  ASSERT_EQ(Message(up_.stage(ctx_, c)), "");
  EXPECT_EQ(feed_.Hits("/dl/LumivarWexal-addon-v1.4.0.zip"), 1);
  EXPECT_EQ(sink_->WithMessage("an addon release is ready to install").size(), 1u);
  EXPECT_THAT(sink_->WithMessage("an addon release is ready to install")[0], HasSubstr("\"tag\":\"addon-v1.4.0\""));

  // The exact bytes are compared, so the order of the keys and the absence of blanks are part of
  // what this test fixes.
  EXPECT_EQ(ReadText(up_.metaPath(kAddonFamily)), R"({"tag":"addon-v1.4.0","version":"1.4.0"})");
  for (const fs::path& p : {up_.zipPath(kAddonFamily), up_.sigPath(kAddonFamily), up_.metaPath(kAddonFamily)}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // No unpack folder is left behind by the proof.
  for (const auto& e : fs::directory_iterator(up_.options().Dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("unpack-")) << e.path();
  }
  auto staged = up_.readStaged(kAddonFamily);
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->Version, "1.4.0");

  auto again = up_.verifiedZip(kAddonFamily);
  ASSERT_TRUE(again.has_value()) << Message(again);
  EXPECT_EQ(*again, zip);
  // One extra byte is enough to break the signature. Removing the signature file afterwards gives
  // an error with a text of its own.
  WriteText(up_.zipPath(kAddonFamily), zip + "x");
  EXPECT_FALSE(up_.verifiedZip(kAddonFamily).has_value());
  fs::remove(up_.sigPath(kAddonFamily));
  EXPECT_THAT(Message(up_.verifiedZip(kAddonFamily)), testing::StartsWith("the waiting release has no signature: "));

  up_.clearStaged(kAddonFamily);
  EXPECT_FALSE(up_.readStaged(kAddonFamily).has_value());
  EXPECT_FALSE(fs::exists(up_.zipPath(kAddonFamily)));
}

TEST_F(StageTest, RefusedReleasesAreRejected) {
  // The archive is signed correctly but says 1.3.9 where the tag says 1.4.0. A good signature is
  // therefore not enough; the main ".toc" has to agree with the tag.
  const std::string liar = AddonZip("1.4.0", "1.3.9");
  const std::string good = AddonZip("1.4.0");
  struct Case {
    std::string tag, zip, sig, want;
    bool rejected;
  } cases[] = {
      {"addon-v1.4.0", liar, key_.Sign(liar),
       "addon-v1.4.0: the zip's LumivarWexal.toc says version \"1.3.9\", not the \"1.4.0\" its tag names", true},
      {"addon-v1.4.1", good, key_.Sign(good + "x"), "addon-v1.4.1: ", true},
      {"addon-v1.4.2", MakeZip({{"Other/x", "x"}}), key_.Sign(MakeZip({{"Other/x", "x"}})), "addon-v1.4.2: the zip holds", true},
  };
  for (const Case& c : cases) {
    const Candidate cand = Offer(c.tag, c.zip, c.sig);
    EXPECT_THAT(Message(up_.stage(ctx_, cand)), testing::StartsWith(c.want)) << c.tag;
    EXPECT_EQ(up_.isRejected(c.tag), c.rejected) << c.tag;
    EXPECT_FALSE(up_.readStaged(kAddonFamily).has_value());
  }
  // A download failure leaves the tag free.
  const Candidate cand = Offer("addon-v1.5.0", good, key_.Sign(good));
  // The candidate was read while both files were still served, so the 404 comes up inside stage().
  // A rejected tag would not be tried again, which would be wrong for a fault that may pass.
  feed_.Drop("/dl/LumivarWexal-addon-v1.5.0.zip.minisig");
  EXPECT_FALSE(up_.stage(ctx_, cand).has_value());
  EXPECT_FALSE(up_.isRejected("addon-v1.5.0"));
  EXPECT_TRUE(sink_->WithMessage("an addon release is ready to install").empty());
}

// Covers an empty file, broken JSON, JSON that is not an object, a missing or empty version and a
// tag that is not a string. No archive is needed, because the ".json" file decides whether a
// release counts as staged.
TEST_F(StageTest, StagedRecordsThatDoNotCount) {
  fs::create_directories(up_.options().Dir);
  for (std::string text : {"", "{", "[]", R"({"tag":"addon-v1"})", R"({"tag":"addon-v1","version":""})",
                           R"({"tag":1,"version":"1"})"}) {
    WriteText(up_.metaPath(kAddonFamily), text);
    EXPECT_FALSE(up_.readStaged(kAddonFamily).has_value()) << text;
  }
}

// The candidate names no assets and the folder holds no staged files, yet both calls must answer
// with the missing key and not with an error about either of those.
TEST(NoKeyTest, NothingIsStagedOrInstalled) {
  TempDir d;
  Updater up(Options{.Dir = d.path, .FeedBase = "http://127.0.0.1:1/dl", .PublicKey = ""});
  base::Context ctx;
  EXPECT_TRUE(up.stage(ctx, Candidate{.family = kAddonFamily}).error().Is(kErrNoPublicKey));
  EXPECT_TRUE(up.verifiedZip(kAddonFamily).error().Is(kErrNoPublicKey));
}

// ---------------------------------------------------------------------------------------------------
// Running programs

TEST(ProcsTest, ClientNames) {
  // Letter case is ignored, and "World of Warcraft" may go on after a single blank, except with
  // "Launcher". The whole name has to fit, so "wow.exe.bak" and "xwow.exe" are not clients, nor is
  // the name with two blanks.
  for (std::string n : {"Wow.exe", "WowClassic.exe", "wow_b-2.EXE", "World of Warcraft", "World of Warcraft Classic",
                        "world of warcraft public test ptr", "World of Warcraft Lumivar Beta"}) {
    EXPECT_TRUE(IsClientName(n)) << n;
  }
  for (std::string n : {"World of Warcraft Launcher", "Battle.net.exe", "wow.exe.bak", "World of Warcraft  Classic",
                        "World of WarcraftClassic", "xwow.exe"}) {
    EXPECT_FALSE(IsClientName(n)) << n;
  }
}

// Paths are compared cleaned and without regard to letter case. A client with no path counts as
// running for the install, as does one directly in the parent folder, while one in a sibling such
// as "_retail_" does not. "_lumivar_x" shows that whole folder names are compared and not just a
// common beginning.
TEST(ProcsTest, GameRunning) {
  const std::string install = "/Games/World of Warcraft/_lumivar_";
  struct Case {
    Proc p;
    bool want;
  } cases[] = {
      {{"World of Warcraft Classic", "/games/WORLD OF WARCRAFT/_Lumivar_/World of Warcraft Classic"}, true},
      {{"World of Warcraft Launcher", "/Games/World of Warcraft/_lumivar_/World of Warcraft Launcher"}, false},
      {{"WowClassic.exe", "/Games/World of Warcraft/_lumivar_/WowClassic.exe"}, true},
      {{"Wow.exe", ""}, true},
      {{"Wow.exe", "/Games/World of Warcraft/_retail_/Wow.exe"}, false},
      {{"Wow.exe", "/Games/World of Warcraft/Wow.exe"}, true},
      {{"Wow.exe", "/Games/World of Warcraft/_lumivar_x/Wow.exe"}, false},
      {{"Wow.exe", "/Games/World of Warcraft/_lumivar_"}, true},
      {{"Wow.exe", "/Games/World of Warcraft/_lumivar_/./bin/../Wow.exe"}, true},
  };
  for (const Case& c : cases) {
    // The unrelated program stands first, so the search has to go on past it to the case's own
    // entry.
    const std::vector<Proc> list{{"bash", "/bin/bash"}, c.p};
    EXPECT_EQ(GameRunning(install, list), c.want) << c.p.Name << " " << c.p.Path;
  }
  EXPECT_FALSE(GameRunning(install, {}));
}

TEST(ProcsTest, ListsThisProgram) {
  auto list = ListProcesses();
  ASSERT_TRUE(list.has_value()) << Message(list);
  bool found = false;
  // Goes by the file name of the test program, so renaming that program means changing this text
  // too.
  for (const Proc& p : *list) found = found || p.Name == "addonupdater_test";
  EXPECT_TRUE(found);
}

// The name is the last path element with either kind of slash. A path in Windows form leaves Path
// empty, and GameRunning treats a client without a path as running, so such a game holds the
// install back.
TEST(ProcsTest, EntriesFromStartPaths) {
  struct Case {
    std::string path, name, where;
  } cases[] = {
      {"/opt/games/_lumivar_/Wow.exe", "Wow.exe", "/opt/games/_lumivar_/Wow.exe"},
      {"C:\\Games\\World of Warcraft\\_lumivar_\\Wow.exe", "Wow.exe", ""},  // through a compatibility layer
      {"Wow.exe", "Wow.exe", ""},
      {"/usr/bin/bash/", "bash", "/usr/bin/bash/"},
  };
  for (const Case& c : cases) {
    const Proc p = internal::procOf(c.path);
    EXPECT_EQ(p.Name, c.name) << c.path;
    EXPECT_EQ(p.Path, c.where) << c.path;
  }
}

TEST(ProcsTest, AFailedListingCountsAsRunningAndWarnsOnce) {
  auto sink = std::make_shared<base::log::MemorySink>();
  // One answer per call: two failures give one warning, the success in third place arms the
  // warning again, and the fourth call gives the second warning. A successful listing shows a
  // client in another folder, so running() is then false.
  std::vector<bool> answers{false, false, true, false, true};
  size_t next = 0;
  Updater up(Options{.Dir = "/nonexistent",
                     .FeedBase = "http://127.0.0.1:1/dl",
                     .Log = base::log::Logger(sink),
                     .Processes = [&]() -> base::Result<std::vector<Proc>> {
                       // at() throws if running() asks for more than one listing per call, so a
                       // surplus listing cannot go unnoticed.
                       if (!answers.at(next++)) return base::Fail("ps: broken");
                       return std::vector<Proc>{{"Wow.exe", "/elsewhere/Wow.exe"}};
                     }});
  const char* msg = "could not list the running programs, so the game is assumed to be running";
  std::vector<size_t> warnings;
  std::vector<bool> running;
  for (size_t i = 0; i < answers.size(); ++i) {
    running.push_back(up.running("/Games/WoW/_lumivar_"));
    warnings.push_back(sink->WithMessage(msg).size());
  }
  EXPECT_EQ(running, (std::vector<bool>{true, true, false, true, false}));
  EXPECT_EQ(warnings, (std::vector<size_t>{1, 1, 1, 2, 2}));
  EXPECT_THAT(sink->WithMessage(msg)[0], HasSubstr("\"component\":\"addonupdater\""));
  EXPECT_THAT(sink->WithMessage(msg)[0], HasSubstr("\"err\":\"ps: broken\""));
}

// ---------------------------------------------------------------------------------------------------
// The folder swap

class SwapTest : public ::testing::Test {
 protected:
  SwapTest() {
    // The path is only named here, not created, so a test that skips InstallOld swaps into an
    // install that has no addon folder yet.
    addons_ = d_.path / "_lumivar_" / "Interface" / "AddOns";
    unpacked_ = d_.path / "unpacked";
    // The comma expression creates the folder before handing it on, since Extract needs a
    // destination that exists.
    EXPECT_EQ(Message(Extract(AddonZip("2.0"), (fs::create_directories(unpacked_), unpacked_), kAddonFamily.Folders)), "");
  }
  // Clears the seam even when an ASSERT leaves a test early; otherwise its faults would reach the
  // next test, and the callback could refer to variables that are gone.
  ~SwapTest() override { swapFaultsForTesting().Set(nullptr); }

  void InstallOld() {
    for (const auto& f : kAddonFamily.Folders) {
      WriteText(addons_ / f / (f + ".toc"), Toc("1.0"));
      // Only the old release has this file. Next to a 2.0 ".toc" it would mean that the folders
      // were merged rather than replaced.
      WriteText(addons_ / f / "old.lua", "old");
    }
  }
  base::Status Replace(std::string_view version = "2.0") {
    return replace(addons_, unpacked_, kAddonFamily.Folders, version, base::log::Logger(sink_));
  }
  // The version each family folder holds, "-" for none; a folder must hold one release whole.
  std::string Versions() {
    // The checks inside run on every call, so calling it is a test in itself even when the
    // returned text, such as "2.0,2.0" or "1.0,-", is not used.
    std::string out;
    for (const auto& f : kAddonFamily.Folders) {
      const TocVersion v = ReadVersion(addons_, f);
      if (!out.empty()) out += ",";
      out += v.opened ? v.version : "-";
      if (v.version == "1.0") EXPECT_EQ(ReadText(addons_ / f / "old.lua"), "old") << f;
      if (v.version == "2.0" && f == "LumivarWexal") EXPECT_EQ(ReadText(addons_ / f / "core.lua"), "-- core 2.0");
      if (v.version == "2.0") EXPECT_FALSE(fs::exists(addons_ / f / "old.lua")) << f;
    }
    return out;
  }
  // The swap's sibling folders left in the addon folder.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(addons_)) {
      const std::string n = e.path().filename().string();
      if (n.ends_with(".lw-new") || n.ends_with(".lw-previous")) out.push_back(n);
    }
    // A folder is listed in no fixed order, so the names are sorted to make the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir d_;
  fs::path addons_, unpacked_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
};

TEST_F(SwapTest, IntoAFreshAndAnOldInstall) {
  ASSERT_EQ(Message(Replace()), "");
  EXPECT_EQ(Versions(), "2.0,2.0");
  EXPECT_TRUE(Leftovers().empty());

  fs::remove_all(addons_);
  InstallOld();
  ASSERT_EQ(Message(Replace()), "");
  EXPECT_EQ(Versions(), "2.0,2.0");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SwapTest, RepairsAnInterruptedSwap) {
  InstallOld();
  // Lays out the disk as two kinds of interruption leave it: the first folder was moved aside with
  // nothing yet in its place, and the second had just a half-finished copy.
  fs::rename(addons_ / "LumivarWexal", addons_ / "LumivarWexal.lw-previous");
  WriteText(addons_ / "LumivarWexalInbox.lw-new" / "half.lua", "half");
  ASSERT_EQ(Message(Replace()), "");
  EXPECT_EQ(Versions(), "2.0,2.0");
  EXPECT_TRUE(Leftovers().empty());

  // A failure after the restore puts the restored folder back as it was.
  fs::rename(addons_ / "LumivarWexal", addons_ / "LumivarWexal.lw-previous");
  // The copy of the second folder now has no source, so the swap fails after the first folder was
  // restored. The installed folders are at 2.0 by this point, so "2.0,2.0" here means put back and
  // not updated.
  fs::remove_all(unpacked_ / "LumivarWexalInbox");
  EXPECT_THAT(Message(Replace()), HasSubstr("copy LumivarWexalInbox: "));
  EXPECT_EQ(Versions(), "2.0,2.0");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SwapTest, AReadBackOfAnotherVersionPutsEverythingBack) {
  InstallOld();
  // The unpacked release is 2.0, so asking for 2.1 lets the folders move into place and fails at
  // the check of the version, the point where the most has to be undone.
  EXPECT_EQ(Message(Replace("2.1")),
            "the new LumivarWexal reads back as version \"2.0\", not \"2.1\"; the previous version was put back");
  EXPECT_EQ(Versions(), "1.0,1.0");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SwapTest, LeavesADevelopersCopyAlone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // given the Inbox folder
  } cases[] = {
      {"link", [&](const fs::path& p) { fs::remove_all(p); fs::create_directory_symlink(d_.path / "checkout", p); }},
      {"checkout", [](const fs::path& p) { fs::create_directories(p / ".git"); }},
      {"git file", [](const fs::path& p) { WriteText(p / ".git", "gitdir: ../x"); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(addons_);
    InstallOld();
    fs::create_directories(d_.path / "checkout");
    // Only the second folder becomes a developer's copy. The first must still read 1.0 afterwards,
    // so all of the family's folders have to be looked at before one is changed.
    c.make(addons_ / "LumivarWexalInbox");
    const base::Status s = Replace();
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(s.error().Is(kErrLeftAlone)) << c.name;
    EXPECT_EQ(s.error().message(), "LumivarWexalInbox: the folder is a link or a source checkout, so it is left alone");
    EXPECT_EQ(ReadVersion(addons_, "LumivarWexal").version, "1.0") << c.name;
    EXPECT_TRUE(Leftovers().empty());
  }
  // A path where nothing stands is not a developer's copy; otherwise a first install would be
  // refused.
  EXPECT_FALSE(isDevCopy(d_.path / "nothing"));
  EXPECT_FALSE(isDevCopy(unpacked_ / "LumivarWexal"));
}

TEST_F(SwapTest, ALinkInTheUnpackedTreeIsNotCopied) {
  InstallOld();
  // Following the link would copy a file from outside the unpacked tree into the addon folder, so
  // the swap has to fail as a whole.
  fs::create_symlink("/etc/passwd", unpacked_ / "LumivarWexal" / "passwd");
  EXPECT_THAT(Message(Replace()), HasSubstr("is not a plain file"));
  EXPECT_EQ(Versions(), "1.0,1.0");
  EXPECT_TRUE(Leftovers().empty());
}

// Every step of the swap in a clean run over an old install, as the seam sees them.
std::vector<std::string> StepsOf(SwapTest* t, const std::function<base::Status()>& run) {
  std::vector<std::string> steps;
  // Returning nullopt lets a step go ahead; returning an errno value makes it fail. The recorded
  // order gives the failure and crash tests their index k for each step.
  swapFaultsForTesting().Set([&](std::string_view step, const fs::path&) -> std::optional<int> {
    steps.emplace_back(step);
    return std::nullopt;
  });
  EXPECT_EQ(Message(run()), "");
  swapFaultsForTesting().Set(nullptr);
  (void)t;
  return steps;
}

TEST_F(SwapTest, AFailureAtAnyStepPutsTheOldFoldersBack) {
  InstallOld();
  const auto steps = StepsOf(this, [&] { return Replace(); });
  // Without this the loop below would pass without checking anything if the swap stopped asking
  // the seam.
  ASSERT_GT(steps.size(), 8u);
  for (size_t k = 0; k < steps.size(); ++k) {
    fs::remove_all(addons_);
    InstallOld();
    std::atomic<size_t> calls{0};
    swapFaultsForTesting().Set([&](std::string_view, const fs::path&) -> std::optional<int> {
      // Exactly one call fails, the one numbered k. Up to there the run is the same as the
      // recorded one, so steps[k] names the failing step, and the steps that put the folders back
      // come later and succeed.
      if (calls++ == k) return EIO;
      return std::nullopt;
    });
    const base::Status s = Replace();
    swapFaultsForTesting().Set(nullptr);
    if (steps[k] == "cleanup") {
      // Only the clearing away of an old folder after success fails: logged, not returned.
      EXPECT_EQ(Message(s), "") << k;
      EXPECT_EQ(Versions(), "2.0,2.0");
      // Two old folders are to be cleared away and one of these removals fails, so one sibling
      // remains.
      EXPECT_EQ(Leftovers().size(), 1u);
      EXPECT_FALSE(sink_->WithMessage("the previous addon folder could not be deleted").empty());
      continue;
    }
    ASSERT_FALSE(s.has_value()) << k << " " << steps[k];
    EXPECT_EQ(Versions(), "1.0,1.0") << k << " " << steps[k] << ": " << s.error().message();
    EXPECT_TRUE(Leftovers().empty()) << k << " " << steps[k];
  }
}

TEST_F(SwapTest, AFailingRollBackSaysWhatWasNotPutBack) {
  InstallOld();
  swapFaultsForTesting().Set([](std::string_view step, const fs::path& p) -> std::optional<int> {
    // The failing read-back starts the roll-back, and the second fault stops that roll-back for
    // the Inbox folder alone.
    if (step == "readback" || (step == "undo-rename" && p.filename() == "LumivarWexalInbox.lw-previous")) return EIO;
    return std::nullopt;
  });
  // Both versions in the message are 2.0 because the seam makes the read-back fail although the
  // file itself holds the right version.
  const std::string m = Message(Replace());
  EXPECT_THAT(m, testing::StartsWith("the new LumivarWexal reads back as version \"2.0\", not \"2.0\"; "
                                     "putting the previous folders back also failed: undo-rename "));
  // The first folder was still put back; the second waits beside its place for the next swap.
  EXPECT_EQ(ReadVersion(addons_, "LumivarWexal").version, "1.0");
  swapFaultsForTesting().Set(nullptr);
  // This swap first restores the Inbox folder from its ".lw-previous" sibling and then goes
  // through as usual.
  ASSERT_EQ(Message(Replace()), "");
  EXPECT_EQ(Versions(), "2.0,2.0");
  EXPECT_TRUE(Leftovers().empty());
}

using SwapDeathTest = SwapTest;

TEST_F(SwapDeathTest, ACrashAtAnyStepIsRepairedByTheNextSwap) {
  // The fast style forks at EXPECT_EXIT, so the child starts with the folders and the k of this
  // pass. The threadsafe style would run the test again from its beginning in a new process.
  GTEST_FLAG_SET(death_test_style, "fast");
  InstallOld();
  const auto steps = StepsOf(this, [&] { return Replace(); });
  for (size_t k = 0; k < steps.size(); ++k) {
    fs::remove_all(addons_);
    InstallOld();
    // The child stops dead before step k, as a crash or a power cut would, leaving the disk as it was.
    EXPECT_EXIT(
        {
          size_t calls = 0;
          swapFaultsForTesting().Set([&](std::string_view, const fs::path&) -> std::optional<int> {
            // _exit runs no destructors, so the child does not delete the temporary folder the
            // parent is about to inspect. Code 7 tells the planned stop from a swap that ran to
            // its end, which exits with 0.
            if (calls++ == k) ::_exit(7);
            return std::nullopt;
          });
          (void)Replace();
          ::_exit(0);
        },
        ::testing::ExitedWithCode(7), "")
        << k << " " << steps[k];
    // Each folder is the old or the new one whole, or the old one waits aside.
    for (const auto& f : kAddonFamily.Folders) {
      if (!fs::exists(addons_ / f)) {
        EXPECT_EQ(ReadText(addons_ / (f + ".lw-previous") / (f + ".toc")), Toc("1.0")) << k << " " << steps[k];
      }
    }
    // Called for the checks it makes along the way; the text varies with the step at which the
    // child stopped.
    Versions();
    ASSERT_EQ(Message(Replace()), "") << k << " " << steps[k];
    EXPECT_EQ(Versions(), "2.0,2.0") << k;
    EXPECT_TRUE(Leftovers().empty()) << k;
  }
}

TEST(CopyFileTest, NewFilesOnly) {
  TempDir d;
  WriteText(d.path / "a", "abc");
  // The source is made executable so that a mode carried over to the copy would show.
  ASSERT_EQ(::chmod((d.path / "a").c_str(), 0700), 0);
  ASSERT_EQ(Message(copyFile(d.path / "a", d.path / "b")), "");
  EXPECT_EQ(ReadText(d.path / "b"), "abc");
  struct stat st {};
  ASSERT_EQ(::stat((d.path / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0100, 0u);  // the source's mode is not carried over
  EXPECT_THAT(Message(copyFile(d.path / "a", d.path / "b")), HasSubstr("File exists"));
  EXPECT_THAT(Message(copyFile(d.path / "none", d.path / "c")), HasSubstr("No such file"));
  // A source that cannot be opened must not leave an empty target behind; since targets have to be
  // new, it would also block the next attempt.
  EXPECT_FALSE(fs::exists(d.path / "c"));
}

}  // namespace
}  // namespace addonupdater

namespace addonupdater {
namespace {

// ---------------------------------------------------------------------------------------------------
// The cycle and the window's install

std::string DataZip(std::string_view version) {
  return MakeZip({{"LumivarWexalData/LumivarWexalData.toc", Toc(version)}, {"LumivarWexalData/d.lua", "-- data"}});
}

// Runs whole cycles against the loopback feed. The callbacks in Opts() read the fixture's members
// at each call, so changing installs_, enabled_, clock_ or the list of running games takes effect
// on an updater that already exists.
class CycleTest : public ::testing::Test {
 protected:
  CycleTest() {
    a_ = (d_.path / "A" / "_lumivar_").string();
    b_ = (d_.path / "B" / "_lumivar_").string();
    fs::create_directories(a_);
    fs::create_directories(b_);
  }
  ~CycleTest() override { swapFaultsForTesting().Set(nullptr); }

  Options Opts() {
    return Options{.Dir = d_.path / "update" / "addons",
                   .FeedBase = feed_.URL() + "/dl",
                   .HTTP = updater::NewHTTP(10 * base::kSecond),
                   .PublicKey = key_.PublicText(),
                   .Log = base::log::Logger(sink_),
                   .Installs = [this] { return installs_; },
                   .Enabled = [this] { return enabled_.load(); },
                   .Processes = [this]() -> base::Result<std::vector<Proc>> {
                     std::lock_guard lock(mu_);
                     std::vector<Proc> out;
                     // Places a client inside the install's own folder, so GameRunning matches
                     // this install and not the other.
                     for (const auto& i : runningIn_) out.push_back({"Wow.exe", i + "/Wow.exe"});
                     return out;
                   },
                   .Now = [this] { return clock_; }};
  }
  Updater& Up() {
    // Built on first use, so a test can prepare the disk before the constructor reads the install
    // records.
    if (!up_) up_ = std::make_unique<Updater>(Opts());
    return *up_;
  }
  // An empty archive or signature is filled in with a valid one; passing key_.Sign("other") offers
  // a release whose signature does not fit. Addon 2.0 is served as "/dl/LumivarWexal-2.0.zip".
  void Publish(const Family& f, const std::string& version, std::string zip = "", std::string sig = "") {
    if (zip.empty()) zip = f.Key == "addon" ? AddonZip(version) : DataZip(version);
    if (sig.empty()) sig = key_.Sign(zip);
    const std::string tag = f.TagPrefix + version;
    const std::string name = f.Main() + "-" + version + ".zip";
    feed_.Publish(f, tag, {name, name + ".minisig"});
    feed_.Set("/dl/" + name, zip);
    feed_.Set("/dl/" + name + ".minisig", sig);
  }
  // Writes both of the addon's ".toc" files and no data package. Called again with a higher
  // version, it plays an update made by hand.
  void HasAddon(const std::string& install, std::string_view version) {
    for (const auto& f : kAddonFamily.Folders) WriteText(Updater::AddonsDir(install) / f / (f + ".toc"), Toc(version));
  }
  std::string Version(const std::string& install, const Family& f) {
    const TocVersion v = ReadVersion(Updater::AddonsDir(install), f.Main());
    return v.opened ? v.version : "-";
  }
  // The step is counted from the previous Tick, and clock_ moves first, so the time passed in and
  // the updater's own Now agree.
  void Tick(base::Duration after) {
    clock_ = clock_.Add(after);
    Up().Tick(ctx_, clock_);
  }
  size_t Said(std::string_view msg) { return sink_->WithMessage(msg).size(); }
  void SetRunning(std::vector<std::string> r) {
    std::lock_guard lock(mu_);
    runningIn_ = std::move(r);
  }

  TempDir d_;
  FakeFeed feed_;
  updater::testkeys::KeyPair key_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  std::string a_, b_;
  std::vector<std::string> installs_;
  std::atomic<bool> enabled_{true};
  std::mutex mu_;
  std::vector<std::string> runningIn_;
  base::Time clock_ = base::Time::FromUnixNanos(1'750'000'000'000'000'000, 3600);
  base::Context ctx_;
  // Declared last so that it is destroyed first, while the members its callbacks read still exist.
  std::unique_ptr<Updater> up_;
};

TEST_F(CycleTest, WhenACycleIsDue) {
  installs_ = {a_};
  HasAddon(a_, "1.0");
  EXPECT_TRUE(Up().Due(clock_));
  Tick(base::Duration::zero());  // the first cycle checks the feed (which has nothing)
  EXPECT_EQ(feed_.Hits("/dl/addon/latest.json"), 1);
  EXPECT_EQ(Said("the update check found no signed addon release"), 1u);
  // Looks for a staged release come every 60 seconds, so 59 seconds after the first cycle nothing
  // is due and at 60 it is.
  EXPECT_FALSE(Up().Due(clock_.Add(59 * base::kSecond)));
  EXPECT_TRUE(Up().Due(clock_.Add(60 * base::kSecond)));
  Tick(60 * base::kSecond);  // a look with nothing staged: no feed request
  EXPECT_EQ(feed_.Hits("/dl/addon/latest.json"), 1);
  EXPECT_TRUE(Up().Due(clock_.Add(6 * base::kHour)));
  // Switching updates off must win over both intervals: six hours on, a feed check would be due,
  // yet the feed's hit count stays at 1.
  enabled_ = false;
  EXPECT_FALSE(Up().Due(clock_.Add(6 * base::kHour)));
  Tick(6 * base::kHour);
  EXPECT_EQ(feed_.Hits("/dl/addon/latest.json"), 1);

  // Turned off, the window's install still works.
  Publish(kAddonFamily, "2.0");
  EXPECT_EQ(Message(Up().Install(ctx_, b_)), "");
  EXPECT_EQ(Version(b_, kAddonFamily), "2.0");
}

TEST_F(CycleTest, WithoutAKeyNothingHappens) {
  installs_ = {a_};
  HasAddon(a_, "1.0");
  auto o = Opts();
  o.PublicKey = "";
  Updater up(o);
  EXPECT_FALSE(up.Keyed());
  EXPECT_FALSE(up.Due(clock_));
  up.Tick(ctx_, clock_);
  std::lock_guard held(up.runLock());  // the install fails without waiting for it
  EXPECT_TRUE(up.Install(ctx_, a_).error().Is(kErrNoPublicKey));
  EXPECT_EQ(feed_.Hits("/dl/addon/latest.json"), 0);
}

TEST_F(CycleTest, UpdatesWhereTheAddonIsAndRecordsIt) {
  const std::string c = (d_.path / "C" / "_lumivar_").string();
  // Three kinds of install: a_ has the addon and gets both packages, b_ lacks it and gets neither,
  // and c is a source checkout that is left alone, down to the data package.
  installs_ = {a_, b_, c};
  HasAddon(a_, "1.0");                                  // the addon without the data package
  HasAddon(c, "1.0");
  fs::create_directories(Updater::AddonsDir(c) / "LumivarWexal" / ".git");  // a developer's checkout
  Publish(kAddonFamily, "2.0");
  Publish(kDataFamily, "2025-03-01");
  Tick(base::Duration::zero());
  EXPECT_EQ(Version(a_, kAddonFamily), "2.0");
  EXPECT_EQ(Version(a_, kDataFamily), "2025-03-01");
  EXPECT_EQ(Version(b_, kAddonFamily), "-");
  EXPECT_EQ(Version(c, kAddonFamily), "1.0");
  EXPECT_EQ(Version(c, kDataFamily), "-");
  EXPECT_EQ(Said("installed the addon 2.0 in " + a_), 1u);
  // With no install left that needs them, both staged releases are removed.
  EXPECT_FALSE(Up().readStaged(kAddonFamily).has_value());
  EXPECT_FALSE(Up().readStaged(kDataFamily).has_value());

  const std::string records = ReadText(Opts().Dir / "installed.json");
  // Doubled braces are fmt's way of writing one brace. Only a_ is in the records, as nothing was
  // installed into b_ or c.
  EXPECT_EQ(records, fmt::format(R"({{"{}":{{"addon":{{"version":"2.0","at":"{}"}},"data":{{"version":"2025-03-01","at":"{}"}}}}}})",
                                 a_, clock_.RFC3339(), clock_.RFC3339()));
  struct stat st {};
  ASSERT_EQ(::stat((Opts().Dir / "installed.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The view, also from a new updater that reads the records back.
  for (int fresh = 0; fresh < 2; ++fresh) {
    Updater later(Opts());
    Updater& up = fresh ? later : Up();
    InstallView v = up.View(a_, base::Time());
    EXPECT_TRUE(v.Addon.Present && v.Addon.Fresh && v.Data.Fresh);
    EXPECT_EQ(v.Addon.Version, "2.0");
    EXPECT_TRUE(v.Addon.Ready.empty());
    // Activity one second after the recorded install ends the Fresh state, for the addon and the
    // data alike.
    v = up.View(a_, clock_.Add(base::kSecond));  // the game has written to its log since
    EXPECT_FALSE(v.Addon.Fresh || v.Data.Fresh);
    EXPECT_FALSE(up.View(b_, base::Time()).Addon.Present);
  }
  // Valid JSON of the wrong shape has to count as no records and must not stop the constructor.
  WriteText(Opts().Dir / "installed.json", "{\"x\": 1}");
  EXPECT_FALSE(Updater(Opts()).View(a_, base::Time()).Addon.Fresh);
}

TEST_F(CycleTest, ARunningGameDefersOnlyItsInstall) {
  installs_ = {a_, b_};
  HasAddon(a_, "1.0");
  HasAddon(b_, "1.0");
  SetRunning({b_});
  Publish(kAddonFamily, "2.0");
  Tick(base::Duration::zero());
  // A second look while the game still runs must not log the waiting message again.
  Tick(60 * base::kSecond);
  EXPECT_EQ(Version(a_, kAddonFamily), "2.0");
  EXPECT_EQ(Version(b_, kAddonFamily), "1.0");
  EXPECT_EQ(Said("an addon update is waiting for the game to close"), 1u);
  EXPECT_EQ(Up().View(b_, base::Time()).Addon.Ready, "2.0");
  ASSERT_TRUE(Up().readStaged(kAddonFamily).has_value());

  SetRunning({});
  Tick(60 * base::kSecond);
  EXPECT_EQ(Version(b_, kAddonFamily), "2.0");
  EXPECT_FALSE(Up().readStaged(kAddonFamily).has_value());
  // The release stayed staged while b_ waited, so a single download served both installs.
  EXPECT_EQ(feed_.Hits("/dl/LumivarWexal-2.0.zip"), 1);
}

TEST_F(CycleTest, AStagedReleaseNoLongerNewerIsCleared) {
  installs_ = {a_};
  HasAddon(a_, "1.0");
  SetRunning({a_});
  Publish(kAddonFamily, "2.0");
  Tick(base::Duration::zero());
  ASSERT_TRUE(Up().readStaged(kAddonFamily).has_value());
  // Equal versions are not newer, so the staged 2.0 has lost its purpose and is cleared, although
  // the game is still running.
  HasAddon(a_, "2.0");  // updated by hand meanwhile
  Tick(60 * base::kSecond);
  EXPECT_EQ(Said("addon 2.0 is not newer than the installed 2.0; nothing to install"), 1u);
  EXPECT_FALSE(Up().readStaged(kAddonFamily).has_value());
  Tick(6 * base::kHour);
  EXPECT_EQ(Said("the addon is up to date everywhere"), 1u);
}

TEST_F(CycleTest, AFailedSwapBacksTheInstallOffForThatTag) {
  installs_ = {a_};
  HasAddon(a_, "1.0");
  swapFaultsForTesting().Set([](std::string_view step, const fs::path&) -> std::optional<int> {
    // Fails the move into place, so the swap puts the old folder back and the install is set aside
    // for an hour for this tag.
    return step == "in" ? std::optional<int>(EIO) : std::nullopt;
  });
  Publish(kAddonFamily, "2.0");
  Tick(base::Duration::zero());
  const std::string failed = "the addon update to 2.0 could not be installed in " + a_ + "; the folder was left as it was";
  EXPECT_EQ(Said(failed), 1u);
  swapFaultsForTesting().Set(nullptr);
  Tick(30 * base::kMinute);  // inside the hour: not tried
  EXPECT_EQ(Version(a_, kAddonFamily), "1.0");
  // The release is still staged, but an install that is backed off is not offered it as ready.
  EXPECT_EQ(Up().View(a_, base::Time()).Addon.Ready, "");
  // 30 + 31 minutes make 61 since the failure, just past the hour.
  Tick(31 * base::kMinute);
  EXPECT_EQ(Version(a_, kAddonFamily), "2.0");
  EXPECT_EQ(Said(failed), 1u);
}

TEST_F(CycleTest, ANewerTagIsTriedAtOnceAfterAFailedSwap) {
  installs_ = {a_};
  HasAddon(a_, "1.0");
  swapFaultsForTesting().Set([](std::string_view step, const fs::path&) -> std::optional<int> {
    return step == "in" ? std::optional<int>(EIO) : std::nullopt;
  });
  Publish(kAddonFamily, "2.0");
  Tick(base::Duration::zero());
  swapFaultsForTesting().Set(nullptr);
  Publish(kAddonFamily, "2.1");
  Tick(6 * base::kHour);  // well, the hour is over too; but 2.0 is never installed
  EXPECT_EQ(Version(a_, kAddonFamily), "2.1");
  EXPECT_EQ(feed_.Hits("/dl/LumivarWexal-2.0.zip"), 1);
}

TEST_F(CycleTest, TheFeedIsReadAgainBeforeInstalling) {
  installs_ = {a_};
  HasAddon(a_, "1.0");
  SetRunning({a_});
  Publish(kAddonFamily, "2.0");
  Tick(base::Duration::zero());
  // Published after 2.0 was staged. The next tick is a 60-second look and not a feed check, so 2.1
  // can only be found by the reading that comes before an install.
  Publish(kAddonFamily, "2.1");
  SetRunning({});
  Tick(60 * base::kSecond);
  EXPECT_EQ(Said("a newer addon release, 2.1, replaces the staged 2.0"), 1u);
  EXPECT_EQ(Version(a_, kAddonFamily), "2.1");

  // When the feed cannot be read then, the staged release is installed.
  SetRunning({a_});
  Publish(kAddonFamily, "2.2");
  Tick(6 * base::kHour);
  // Broken only after the six-hour check has staged 2.2, so the reading before the install fails
  // and the staged archive has to do.
  feed_.Set("/dl/addon/latest.json", "{broken");
  SetRunning({});
  Tick(60 * base::kSecond);
  EXPECT_EQ(Said("could not re-read the release feed before installing; using the one that was staged"), 1u);
  EXPECT_EQ(Version(a_, kAddonFamily), "2.2");
}

TEST_F(CycleTest, AReleaseThatNoLongerVerifiesIsDropped) {
  installs_ = {a_};
  HasAddon(a_, "1.0");
  SetRunning({a_});
  Publish(kAddonFamily, "2.0");
  Tick(base::Duration::zero());
  // The stored signature no longer fits these bytes, so the release is dropped before a swap
  // starts and the install keeps 1.0.
  WriteText(Up().zipPath(kAddonFamily), "tampered");
  SetRunning({});
  Tick(60 * base::kSecond);
  EXPECT_EQ(Said("the waiting addon release was dropped"), 1u);
  EXPECT_FALSE(Up().readStaged(kAddonFamily).has_value());
  EXPECT_EQ(Version(a_, kAddonFamily), "1.0");
}

TEST_F(CycleTest, TheWindowsInstall) {
  HasAddon(a_, "1.0");
  // Nothing on the feed, or a feed that cannot be read.
  EXPECT_TRUE(Up().Install(ctx_, b_).error().Is(kErrNoSignedAddon));
  feed_.Set("/dl/addon/latest.json", "{broken");
  auto s = Up().Install(ctx_, b_);
  EXPECT_TRUE(s.error().Is(kErrReleaseUnavailable));
  EXPECT_THAT(s.error().message(), testing::StartsWith("addonupdater: the release could not be downloaded or verified: "));

  // A data release that fails does not fail the install.
  Publish(kAddonFamily, "2.0");
  // The data archive is fine but its signature was made over other bytes, so the release fails at
  // verification after being downloaded.
  Publish(kDataFamily, "2025-03-01", DataZip("2025-03-01"), key_.Sign("other"));
  EXPECT_EQ(Message(Up().Install(ctx_, b_)), "");
  EXPECT_EQ(Version(b_, kAddonFamily), "2.0");
  EXPECT_EQ(Version(b_, kDataFamily), "-");
  EXPECT_EQ(Said("the data could not be installed"), 1u);

  // An addon release that fails is the answer, and the data family is left alone.
  Publish(kAddonFamily, "2.1", AddonZip("2.1"), key_.Sign("other"));
  Publish(kDataFamily, "2025-03-02");
  s = Up().Install(ctx_, a_);
  EXPECT_TRUE(s.error().Is(kErrReleaseUnavailable));
  // The data archive was never asked for, which shows that the addon is dealt with first and its
  // failure ends the install.
  EXPECT_EQ(feed_.Hits("/dl/LumivarWexalData-2025-03-02.zip"), 0);

  // The same version again is installed over itself.
  Publish(kAddonFamily, "2.0");
  // The player's install does not ask whether the release is newer, unlike a cycle. It also brings
  // in the data package that failed before.
  EXPECT_EQ(Message(Up().Install(ctx_, b_)), "");
  EXPECT_EQ(Version(b_, kDataFamily), "2025-03-02");

  // A developer's copy, and a running game before any feed request.
  fs::create_directories(Updater::AddonsDir(a_) / "LumivarWexalInbox" / ".git");
  EXPECT_TRUE(Up().Install(ctx_, a_).error().Is(kErrLeftAlone));
  // Remembered so that the last check can show that a running game is refused without a request to
  // the feed.
  const int asked = feed_.Hits("/dl/addon/latest.json");
  SetRunning({a_});
  EXPECT_TRUE(Up().Install(ctx_, a_).error().Is(kErrGameRunning));
  EXPECT_EQ(feed_.Hits("/dl/addon/latest.json"), asked);
}

}  // namespace
}  // namespace addonupdater
