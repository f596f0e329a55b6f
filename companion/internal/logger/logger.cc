/*
 * Finds the player who wrote a combat log and matches that name with the exported characters.
 * Detect picks one unit and cuts its name with Split, while Records turns exports into matching
 * input, reading the class out of the export code. Judge then filters by name, class, realm and
 * preferred mark, in that order, and yields a character when a single valid candidate is left. The
 * internal helpers supply the comparisons: normalise evens out white space for names, flat also
 * drops case and ASCII punctuation for classes and realms. No state is kept between calls.
 */
#include "companion/internal/logger/logger.h"

#include <utf8proc.h>

#include "base/unicode.h"
#include "companion/internal/logger/logger_internal.h"

namespace logger {

namespace internal {

namespace {

// The -1 that decode gives for an invalid byte ends in the default branch and is not white space,
// so trimming stops at malformed text instead of eating it.
bool isSpace(int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The character at s[i] and its length in bytes (invalid bytes: -1 and 1).
int32_t decode(std::string_view s, size_t i, size_t& len) {
  utf8proc_int32_t c = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  // At least 1 whatever the input, so a loop that steps by len gets past malformed bytes and ends.
  len = n > 0 ? static_cast<size_t>(n) : 1;
  return n > 0 ? c : -1;
}

// The length of the white space at the start of s.
size_t spaceAt(std::string_view s) {
  size_t len = 0;
  return isSpace(decode(s, 0, len)) ? len : 0;
}

// The length of the white space that ends s (one character).
size_t spaceBefore(std::string_view s) {
  // A UTF-8 character is at most 4 bytes; find where the last one starts.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const unsigned char b = static_cast<unsigned char>(s[s.size() - back]);
    // For "a" followed by U+00A0 the bytes are 61 C2 A0: back = 1 sees A0 and goes on, back = 2
    // sees C2, decodes two bytes and returns 2.
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    size_t len = 0;
    const int32_t c = decode(s, s.size() - back, len);
    // The character has to reach exactly to the end of s. With a blank followed by a stray 0x80,
    // the blank is found at back = 2 but is 1 byte long, so nothing is trimmed.
    return len == back && isSpace(c) ? back : 0;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = spaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// Walks the text by character and copies a word when the white space after it is reached. In " Ann
// Bo" a word opens at 1 and is flushed at 4, the blank at 5 finds no open word, and "Bo" opens at
// 6. Empty or blank input gives "".
std::string normalise(std::string_view s) {
  std::string out;
  size_t i = 0;
  size_t word = std::string_view::npos;  // start of the word being read
  auto flush = [&](size_t end) {
    if (word == std::string_view::npos) return;
    if (!out.empty()) out.push_back(' ');
    out.append(s.substr(word, end - word));
    word = std::string_view::npos;
  };
  while (i < s.size()) {
    size_t len = 0;
    const int32_t c = decode(s, i, len);
    if (isSpace(c)) {
      flush(i);
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += len;
  }
  // The last word has no white space behind it to flush it; after trailing blanks this does
  // nothing.
  flush(s.size());
  return out;
}

std::string exportClass(std::string_view code) {
  // At most four pieces, the fourth keeping any further ":".
  std::string_view pieces[3];
  std::string_view rest = code;
  // Three colons are required: "LW1:x:Warrior" fails on the third search and gives "", while
  // "LW1:x:Warrior:" passes with an empty rest.
  for (auto& piece : pieces) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return "";
    piece = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (pieces[0] != "LW1") return "";
  return std::string(pieces[2]);
}

// Lower-casing comes first because the filter drops A-Z. Bytes from 0x80 up are kept, so
// characters of several bytes come through whole.
std::string flat(std::string_view s) {
  const std::string lower = base::unicode::ToLower(s);
  std::string out;
  out.reserve(lower.size());
  for (const char ch : lower) {
    const unsigned char b = static_cast<unsigned char>(ch);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b >= 0x80) out.push_back(ch);
  }
  return out;
}

bool sameWord(std::string_view a, std::string_view b) { return flat(a) == flat(b); }

// Splits at ' ' alone, so other white space inside s would stay in the word; Judge passes text
// that normalise has already reduced to single blanks.
std::string_view firstWord(std::string_view s) {
  s = trimSpace(s);
  const size_t blank = s.find(' ');
  return blank == std::string_view::npos ? s : s.substr(0, blank);
}

}  // namespace internal

using internal::trimSpace;

std::string Unmatched(Reason reason, std::string_view name) {
  switch (reason) {
    case NotExported:
      return "the log names " + std::string(name) +
             ", but the addon has not exported that character \u2014 log out once with the addon loaded on it";
    case NoRealmMatch:
      return "the log names " + std::string(name) +
             ", but no addon record carries that realm \u2014 log out once with the addon loaded";
    // Covers KnownCharacter and any number outside the enum.
    default:
      return "";
  }
}

namespace {

// The game's region codes as the log writes them after a realm.
bool isRegionCode(std::string_view piece) {
  static constexpr std::string_view kRegions[] = {"US", "EU", "KR", "TW", "CN"};
  // The loop below reads two characters of the piece, so the length has to be settled first.
  if (piece.size() != 2) return false;
  for (std::string_view r : kRegions) {
    bool same = true;
    for (size_t i = 0; i < 2; ++i) {
      const char c = piece[i] >= 'a' && piece[i] <= 'z' ? static_cast<char>(piece[i] - 'a' + 'A') : piece[i];
      if (c != r[i]) same = false;
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

NameRealm Split(std::string_view s) {
  s = trimSpace(s);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  // Holds at least one piece after the loop, an empty one for empty input, so back() below is
  // valid.
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t dash = s.find('-');
    if (dash == std::string_view::npos) {
      pieces.push_back(s);
      break;
    }
    pieces.push_back(s.substr(0, dash));
    s.remove_prefix(dash + 1);
  }
  // Newer logs write "Name-Realm-Region"; a trailing region code is not the realm.
  if (pieces.size() >= 3 && isRegionCode(trimSpace(pieces.back()))) pieces.pop_back();
  NameRealm out;
  if (pieces.size() == 1) {
    out.Name = std::string(trimSpace(pieces[0]));
    return out;
  }
  // Blanks inside the realm are dropped ("Area 52" becomes "Area52"), while the name pieces below
  // are joined with blanks.
  for (const char c : pieces.back()) {
    if (c != ' ') out.Realm.push_back(c);
  }
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string_view part = trimSpace(pieces[i]);
    if (part.empty()) continue;
    if (!out.Name.empty()) out.Name.push_back(' ');
    out.Name.append(part);
  }
  return out;
}

std::optional<Detected> Detect(std::span<const logs::engine::units::Unit> players) {
  namespace units = logs::engine::units;
  // Points into `players`; the parts that are returned are copied out below.
  const units::Unit* best = nullptr;
  for (const auto& u : players) {
    if (u.Kind != units::Kind::kPlayer || !u.OwnerGUID.empty() || (u.Flags & units::kAffiliationMine) == 0) continue;
    if (best == nullptr || u.LastSeen > best->LastSeen) best = &u;
  }
  if (best == nullptr) return std::nullopt;
  NameRealm nr = Split(best->Name);
  // The chosen unit decides alone: when its name part is empty, an earlier seen player is not
  // tried in its place.
  if (nr.Name.empty()) return std::nullopt;
  Detected d{std::move(nr.Name), std::move(nr.Realm), {}};
  // A class from any other source stays empty, which makes Judge skip its class test rather than
  // drop records on a guess.
  if (best->ClassSource == "combatant_info") d.Class = best->Class;
  return d;
}

std::vector<Record> Records(std::span<const addon::Export> exports, bool preferred) {
  std::vector<Record> out;
  out.reserve(exports.size());
  for (const auto& e : exports) {
    out.push_back(Record{e.Name, e.Ruleset, e.Region, internal::exportClass(e.Code), preferred});
  }
  return out;
}

namespace {

using Candidates = std::vector<const Record*>;

// Drops the candidates that fail the test, even when none is left.
template <typename Test>
void keep(Candidates& c, Test test) {
  std::erase_if(c, [&](const Record* r) { return !test(*r); });
}

// Keeps the candidates that pass the test, but only when at least one does.
template <typename Test>
void narrow(Candidates& c, Test test) {
  Candidates passed;
  for (const Record* r : c) {
    if (test(*r)) passed.push_back(r);
  }
  if (!passed.empty()) c = std::move(passed);
}

}  // namespace

// The candidates are pointers into `records`, and the Character returned has its own copies of the
// texts.
Judgement Judge(std::string_view name, std::string_view realm, std::string_view cls, std::span<const Record> records) {
  const std::string wanted = internal::normalise(name);
  const bool one_word = wanted.find(' ') == std::string::npos;
  Candidates c;
  if (!wanted.empty()) {
    for (const auto& r : records) {
      const std::string theirs = internal::normalise(r.Name);
      if (base::unicode::EqualFold(theirs, wanted) ||
          (one_word && base::unicode::EqualFold(internal::firstWord(theirs), wanted))) {
        c.push_back(&r);
      }
    }
  }
  if (c.empty()) return Judgement{{}, NotExported};

  // Runs even for a single candidate and may leave none, which ends as NoRealmMatch below.
  if (!cls.empty()) keep(c, [&](const Record& r) { return r.Class.empty() || internal::sameWord(r.Class, cls); });
  // Skipped for a single candidate, so a lone namesake is accepted even when its realm differs
  // from the log's.
  if (!realm.empty() && c.size() > 1) narrow(c, [&](const Record& r) { return internal::sameWord(r.Realm, realm); });
  if (c.size() > 1) narrow(c, [](const Record& r) { return r.Preferred; });
  if (c.size() != 1) return Judgement{{}, NoRealmMatch};

  const Record& r = *c.front();
  character::Character ch;
  ch.Region = base::unicode::ToLower(trimSpace(r.Region));
  // The record's own text decides the ruleset; the detected realm steps in when the record has
  // none.
  ch.Ruleset = character::RulesetFromRealm(r.Realm.empty() ? realm : std::string_view(r.Realm));
  // Trimmed but not normalised, so a run of blanks inside the exported name is kept.
  ch.Name = std::string(trimSpace(r.Name));
  if (!ch.Valid()) return Judgement{{}, NoRealmMatch};
  return Judgement{std::move(ch), KnownCharacter};
}

}  // namespace logger
