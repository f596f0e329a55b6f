/*
 * Turns the constants of the copy table into finished strings. Fill does the marker replacement
 * for Count and for the functions that start from a text with markers; the remaining pieces are
 * appended as they are. Each function returns a new string and keeps nothing between calls.
 */
#include "companion/internal/copygen/copygen.h"

namespace copygen {

std::string Fill(std::string_view text, std::span<const Marker> markers) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const Marker* hit = nullptr;
    for (const Marker& m : markers) {
      // An empty marker would match everywhere and move i by zero, so the loop would never end.
      if (!m.first.empty() && text.substr(i).starts_with(m.first)) {
        hit = &m;
        break;
      }
    }
    if (hit != nullptr) {
      out.append(hit->second);
      // Steps over the marker in text, while the value went to out, which is not searched; a value
      // of "{version}" therefore comes out literally.
      i += hit->first.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string Count(const Plural& plural, int64_t n) {
  const std::string marker = "{" + std::string(plural.count) + "}";
  const std::string number = std::to_string(n);
  // A Marker holds only views, so both strings are locals that live until Fill returns.
  return Fill(n == 1 ? plural.one : plural.other, {{marker, number}});
}

std::string SpacedName(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    const size_t end = name.find_first_of("- ", i);
    const size_t stop = end == std::string_view::npos ? name.size() : end;
    if (stop > i) {
      if (!out.empty()) out.push_back(' ');
      out.append(name.substr(i, stop - i));
    }
    // Without a further separator stop is name.size(), so this passes the end and stops the loop.
    // In "Bow--Jackzon" the second hyphen gives stop == i and adds no piece.
    i = stop + 1;
  }
  return out;
}

const Entry* Find(std::string_view key) {
  for (const Entry& e : kEntries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

std::string CopyLoggingSubAs(std::string_view name) {
  std::string out(kHeadlineLoggingSub);
  out.append(kJoint);
  out.append(Fill(kHeadlineLoggingAs, {{"{name}", SpacedName(name)}}));
  return out;
}

std::string CopySiteRefused(std::string_view reason) { return Fill(kAddonSiteRefused, {{"{reason}", reason}}); }

std::string CopyVersionLine(std::string_view name, std::string_view version, std::string_view state) {
  std::string out;
  if (state == "ready") {
    out = Fill(kVersionReady, {{"{name}", name}, {"{version}", version}});
    out.append(kJoint).append(kVersionInstallsWhenClosed);
  } else if (state == "installed") {
    out = Fill(kVersionInstalled, {{"{name}", name}, {"{version}", version}});
    out.append(kJoint).append(kVersionTakesEffect);
  } else {
    out.append(name).append(" ").append(version).append(kJoint).append(kVersionUpToDate);
  }
  return out;
}

std::string CopyAddonNotFound(std::string_view folder) { return Fill(kAddonNotFound, {{"{folder}", folder}}); }

std::string CopyInstallAddon(std::string_view folder) { return Fill(kAddonInstall, {{"{folder}", folder}}); }

std::string CopyForInstall(std::string_view folder, std::string_view line) {
  std::string out(folder);
  out.append(": ").append(line);
  return out;
}

}  // namespace copygen
