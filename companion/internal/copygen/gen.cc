// Build-time generator of the two readings of the copy table.
//
//   copygen_gen <copy.json> <site host> <out header> <out script>
//
// The table (companion/internal/app/copy.json) is one JSON object: each member is a key in lower camel
// case and either a text or a plural form {"count", "one", "other"}. "@SITE_HOST@" inside a text stands
// for the bare host name of the service's site, given on the command line. The generator checks the
// table, then writes the C++ header that copygen.h includes and the window page's script module, each
// only when its contents change, so an unchanged table rebuilds nothing.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace {

constexpr std::string_view kHostMarker = "@SITE_HOST@";

struct Entry {
  std::string key;
  bool plural = false;
  std::string text;  // a text entry
  std::string count, one, other;  // a plural form
};

[[noreturn]] void Die(const std::string& message) {
  std::cerr << "copygen_gen: " << message << "\n";
  std::exit(1);
}

bool LowerCamel(std::string_view key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool MarkerName(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Every brace in a text belongs to a well-formed marker: "{", a letter, letters or digits, "}".
void CheckBraces(const std::string& key, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') Die(key + ": a closing brace outside a marker");
    if (text[i] != '{') continue;
    const size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos || !MarkerName(text.substr(i + 1, close - i - 1))) {
      Die(key + ": a brace that does not open a marker");
    }
    i = close;
  }
}

std::string Substitute(std::string text, std::string_view host) {
  for (size_t at = text.find(kHostMarker); at != std::string::npos; at = text.find(kHostMarker, at + host.size())) {
    text.replace(at, kHostMarker.size(), host);
  }
  return text;
}

std::string TextMember(const std::string& key, const nlohmann::ordered_json& value, std::string_view host) {
  if (!value.is_string()) Die(key + ": every text is a JSON string");
  std::string text = Substitute(value.get<std::string>(), host);
  if (!base::ValidUTF8(text)) Die(key + ": the text is not UTF-8");
  CheckBraces(key, text);
  return text;
}

std::vector<Entry> Load(const std::string& path, std::string_view host) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot open " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();

  // A JSON object may repeat a key and keep the last value; the table may not.
  std::set<std::string> seen;
  std::string duplicate;
  auto callback = [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1) {
      const std::string key = parsed.get<std::string>();
      if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(buffer.str(), callback);
  } catch (const std::exception& e) {
    Die(path + ": " + e.what());
  }
  if (!duplicate.empty()) Die(path + ": the key " + duplicate + " appears twice");
  if (!doc.is_object()) Die(path + ": the table is one JSON object");

  std::vector<Entry> entries;
  for (const auto& [key, value] : doc.items()) {
    if (!LowerCamel(key)) Die(key + ": keys are lower camel case");
    Entry e;
    e.key = key;
    if (value.is_object()) {
      if (value.size() != 3 || !value.contains("count") || !value.contains("one") || !value.contains("other")) {
        Die(key + ": a plural form has exactly the members count, one and other");
      }
      e.plural = true;
      e.count = TextMember(key, value["count"], host);
      if (!MarkerName(e.count)) Die(key + ": the count is a marker name");
      e.one = TextMember(key, value["one"], host);
      e.other = TextMember(key, value["other"], host);
      if (e.other.find("{" + e.count + "}") == std::string::npos) Die(key + ": the other form lacks its count marker");
    } else {
      e.text = TextMember(key, value, host);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// A C++ string literal: UTF-8 stays as it is; quotes, backslashes and control bytes are escaped.
std::string CppString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out.append(octal);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string ConstantName(std::string_view key) {
  std::string name = "k";
  name.append(key);
  name[1] = static_cast<char>(name[1] - 'a' + 'A');
  return name;
}

std::string Header(const std::vector<Entry>& entries, std::string_view host) {
  std::string out;
  out += "// Generated by copygen_gen from companion/internal/app/copy.json; do not edit.\n";
  out += "// Included by companion/internal/copygen/copygen.h, which defines Plural and Entry.\n";
  out += "#pragma once\n\n#include \"companion/internal/copygen/copygen.h\"\n\nnamespace copygen {\n\n";
  out += "// The bare host name of the service's site, as the texts name it.\n";
  out += "inline constexpr std::string_view kSiteHost = " + CppString(host) + ";\n\n";
  for (const Entry& e : entries) {
    if (e.plural) {
      out += "inline constexpr Plural " + ConstantName(e.key) + " = {" + CppString(e.count) + ", " + CppString(e.one) +
             ", " + CppString(e.other) + "};\n";
    } else {
      out += "inline constexpr std::string_view " + ConstantName(e.key) + " = " + CppString(e.text) + ";\n";
    }
  }
  out += "\n// Every entry in table order.\ninline constexpr Entry kEntries[] = {\n";
  for (const Entry& e : entries) {
    if (e.plural) {
      out += "    {" + CppString(e.key) + ", {}, &" + ConstantName(e.key) + "},\n";
    } else {
      out += "    {" + CppString(e.key) + ", " + ConstantName(e.key) + ", nullptr},\n";
    }
  }
  out += "};\n\n}  // namespace copygen\n";
  return out;
}

std::string Script(const std::vector<Entry>& entries) {
  std::string table;
  base::json::Writer w(&table, 2);
  w.BeginObject();
  for (const Entry& e : entries) {
    w.Key(e.key);
    if (e.plural) {
      w.BeginObject().Key("count").String(e.count).Key("one").String(e.one).Key("other").String(e.other).EndObject();
    } else {
      w.String(e.text);
    }
  }
  w.EndObject();

  std::string out;
  out += "// Generated by copygen_gen from companion/internal/app/copy.json; do not edit.\n";
  out += "// Every text a player reads; the page reaches it through COPY (copy.js).\n";
  out += "const table = " + table + ";\n";
  out += "for (const value of Object.values(table)) {\n";
  out += "  if (typeof value === \"object\") Object.freeze(value);\n";
  out += "}\n";
  out += "export const COPY_TEXT = Object.freeze(table);\n";
  return out;
}

void WriteIfChanged(const std::string& path, const std::string& contents) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream old;
      old << in.rdbuf();
      if (old.str() == contents) return;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  if (!out) Die("cannot write " + path);
}

bool HostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) Die("usage: copygen_gen <copy.json> <site host> <out header> <out script>");
  const std::string host = argv[2];
  if (!HostName(host)) Die("the site host is a bare lower-case host name, not " + host);
  const std::vector<Entry> entries = Load(argv[1], host);
  WriteIfChanged(argv[3], Header(entries, host));
  WriteIfChanged(argv[4], Script(entries));
  return 0;
}
