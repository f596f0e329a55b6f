// Families, and reading and comparing their versions.
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>

#include "base/text.h"
#include "companion/internal/addonupdater/addonupdater.h"

namespace addonupdater {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr size_t kMaxTocLine = 64 * 1024;

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The decimal integer the whole text spells, when it is one that fits.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12a" leaves p short of the end and
  // is refused, as is a number too big for int64_t. A leading "-" is read, a leading "+" or space
  // is not.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces and returns at least one: "1..2" gives "1", "" and "2", and an empty text
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    const size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// -1, 0 or 1 as dotted version a is less than, equal to or greater than b.
int compareDotted(std::string_view a, std::string_view b) {
  const auto pa = split(a, '.');
  const auto pb = split(b, '.');
  const size_t n = std::max(pa.size(), pb.size());
  // A missing part counts as 0, so "1.0" equals "1.0.0". Whatever follows a "-" within a part is
  // cut off, so "1.2-beta" equals "1.2", and a part that is no number is also 0.
  auto number = [](const std::vector<std::string_view>& parts, size_t i) -> int64_t {
    if (i >= parts.size()) return 0;
    std::string_view p = parts[i];
    p = p.substr(0, p.find('-'));
    return decimal(p).value_or(0);
  };
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = number(pa, i);
    const int64_t y = number(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Days since 1970-01-01 of a date version; a day beyond its month's end counts on into the next month.
std::optional<int64_t> dateOf(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find_first_of("-.", i);
    if (j == std::string_view::npos) j = s.size();
    // Empty pieces are skipped here, unlike in split(), so doubled or trailing separators do not
    // count towards the three.
    if (j > i) pieces.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  if (pieces.size() != 3) return std::nullopt;
  int64_t v[3];
  for (int k = 0; k < 3; ++k) {
    auto d = decimal(pieces[static_cast<size_t>(k)]);
    if (!d || *d <= 0) return std::nullopt;
    v[k] = *d;
  }
  // Years far beyond any release are no date, so the day count below cannot overflow.
  if (v[0] < 2000 || v[0] > 1'000'000'000'000 || v[1] > 12 || v[2] > 31) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), counted from 1970-01-01.
  const int64_t m = v[1];
  // The year is taken to start in March, which puts a leap day at its very end; January and
  // February belong to the year before.
  const int64_t y = v[0] - (m <= 2 ? 1 : 0);
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves the zero point to 1970-01-01. For 2026.01.02:
  // y is 2025, era 5, yoe 25, doy 306 and doe 9437, so 730485 + 9437 - 719468 + 1 = 20455.
  return era * 146097 + doe - 719468 + (v[2] - 1);
}

}  // namespace

const Family kAddonFamily{.Key = "addon", .TagPrefix = "addon-v", .Folders = {"LumivarWexal", "LumivarWexalInbox"}};
const Family kDataFamily{.Key = "data", .TagPrefix = "data-v", .Folders = {"LumivarWexalData"}, .Dates = true};

const std::vector<Family>& Families() {
  // Copies the two constants on the first call, so that call must not come from another file's
  // static initializer, which may run before they are built.
  static const std::vector<Family> all{kAddonFamily, kDataFamily};
  return all;
}

// Takes off at most one prefix, after trimming: " addon-v2.0 " and "v2.0" both become "2.0".
std::string NormalizeVersion(std::string_view text) {
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  text = base::TrimSpace(text);
  for (std::string_view prefix : {"addon-v", "data-v", "v", "V"}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(text);
}

std::string VersionOfTag(const Family& family, std::string_view tag) {
  if (tag.starts_with(family.TagPrefix)) tag.remove_prefix(family.TagPrefix.size());
  return NormalizeVersion(tag);
}

// The result has three cases: no file to open, a file without a version (opened, version empty),
// and a version. newestInstalled counts the second as an installed folder.
TocVersion ReadVersion(const std::filesystem::path& addons, std::string_view folder) {
  const std::string name(folder);
  std::ifstream in(addons / name / (name + ".toc"), std::ios::binary);
  if (!in.is_open()) return {};
  TocVersion out{.opened = true};
  std::string line;
  bool first = true;
  while (true) {
    // Reads one line of at most kMaxTocLine bytes; a longer one ends the reading.
    line.clear();
    bool ended = false;
    char c;
    while (in.get(c)) {
      if (c == '\n') {
        ended = true;
        break;
      }
      if (line.size() >= kMaxTocLine) return out;
      line.push_back(c);
    }
    // Nothing read and no newline means the end of the file. A last line without its newline still
    // goes through the check below before the loop ends.
    if (!ended && line.empty()) return out;
    std::string_view l = line;
    if (first && l.starts_with(kBOM)) l.remove_prefix(kBOM.size());
    first = false;
    l = base::TrimSpace(l);
    if (l.starts_with("##")) {
      l = base::TrimSpace(l.substr(2));
      const size_t colon = l.find(':');
      if (colon != std::string_view::npos && equalFold(base::TrimSpace(l.substr(0, colon)), "Version")) {
        // The first version line decides, even when its value is empty; later ones are not read.
        out.version = NormalizeVersion(l.substr(colon + 1));
        return out;
      }
    }
    if (!ended) return out;
  }
}

// Both sides are normalized first, so "v1.0" is not newer than "1.0". An empty a is not newer than
// anything, while an empty b loses to any other dotted version.
bool Newer(const Family& family, std::string_view a0, std::string_view b0) {
  const std::string a = NormalizeVersion(a0);
  const std::string b = NormalizeVersion(b0);
  if (a.empty()) return false;
  if (!family.Dates) {
    if (b.empty()) return true;
    return compareDotted(a, b) > 0;
  }
  const auto da = dateOf(a);
  // An unreadable date cannot win, but it loses to a readable one, so a broken installed version
  // does not block its replacement.
  if (!da) return false;
  const auto db = dateOf(b);
  if (!db) return true;
  return *da > *db;
}

}  // namespace addonupdater
