#include "logs/cmd/lumivarwexal-logread/logread.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/time.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"

namespace logs::cmd::logread {
namespace {

namespace layout = engine::layout;
namespace lexer = engine::lexer;

constexpr size_t kSampleLines = 2000;
constexpr int64_t kProgressEvery = 64 << 20;

// Reads the lines of one log: settles the layout from the first header (or guesses it from the first
// lines) and keeps the first and last time the stamps name.
class Reader {
 public:
  explicit Reader(base::Time base) : prev_(base) {}

  base::Status Line(lexer::Line&& line) {
    ++lines_;
    if (auto h = layout::ParseHeader(line)) {
      ++headers_;
      if (!header_) {
        header_ = *h;
        if (!layout_) {
          if (auto lay = layout::Lookup(*h)) settle(std::move(*lay));
        }
      }
    }
    if (layout_) {
      stamp(line);
    } else {
      sample_.push_back(std::move(line));
      if (sample_.size() >= kSampleLines) settleSample();
    }
    return base::Ok();
  }

  void Finish() {
    if (!layout_) settleSample();
  }

  void Print(std::ostream& out, const lexer::Lexer& lx, int64_t bytes) const {
    std::string j;
    base::json::Writer w(&j);
    w.BeginObject();
    w.Key("bytes").Int(bytes);
    w.Key("lines").Int(lines_);
    w.Key("last_line").Int(lx.Number());
    w.Key("dropped_lines").Uint(lx.Dropped());
    w.Key("headers").Int(headers_);
    w.Key("header");
    if (header_) {
      w.BeginObject();
      w.Key("version").Int(header_->Version);
      w.Key("advanced").Bool(header_->Advanced);
      w.Key("build").String(header_->Build);
      w.Key("project_id").Int(header_->ProjectID);
      w.EndObject();
    } else {
      w.Null();
    }
    w.Key("layout").String(layout_ ? layout_->Name : "");
    w.Key("layout_inferred").Bool(inferred_);
    w.Key("advanced").Int(layout_ ? layout_->Advanced : 0);
    w.Key("first_time").String(first_.IsZero() ? "" : first_.RFC3339());
    w.Key("last_time").String(last_.IsZero() ? "" : last_.RFC3339());
    w.Key("stamped_lines").Int(stamped_);
    w.Key("stamp_errors").Int(stamp_errors_);
    w.Key("year_rollovers").Int(rollovers_);
    w.EndObject();
    out << j << "\n";
  }

 private:
  void settle(layout::Layout lay) {
    layout_ = std::move(lay);
    for (const lexer::Line& l : sample_) stamp(l);
    sample_.clear();
  }

  void settleSample() {
    inferred_ = true;
    settle(layout::Infer(sample_));
  }

  void stamp(const lexer::Line& line) {
    if (line.Stamp.empty()) return;
    auto st = layout_->ParseStamp(line.Stamp, prev_);
    if (!st) {
      ++stamp_errors_;
      return;
    }
    ++stamped_;
    if (st->RolledOver) ++rollovers_;
    prev_ = st->Time;
    if (first_.IsZero()) first_ = st->Time;
    last_ = st->Time;
  }

  int64_t lines_ = 0, headers_ = 0, stamped_ = 0, stamp_errors_ = 0, rollovers_ = 0;
  std::optional<layout::Header> header_;
  std::optional<layout::Layout> layout_;
  bool inferred_ = false;
  std::vector<lexer::Line> sample_;
  base::Time prev_, first_, last_;
};

base::Time now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return base::Time::FromUnixNanos(ns.count());
}

base::Time defaultBase(const std::string& path) {
  if (path == "-") return now();
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return now();
  auto sys = std::chrono::file_clock::to_sys(mtime);
  return base::Time::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count());
}

}  // namespace

bool ParseArgs(const std::vector<std::string>& args, Options* options, std::string* error) {
  bool have_path = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      *error = "usage: lumivarwexal-logread [FILE|-]";
      return false;
    }
    if (a.starts_with("--")) {
      *error = "unknown flag " + a;
      return false;
    }
    if (have_path) {
      *error = "more than one log given";
      return false;
    }
    options->path = a;
    have_path = true;
  }
  return true;
}

std::string DefaultLogPath(const std::string& argv0) {
#ifdef LW_SAMPLE_LOG
  if (std::filesystem::exists(LW_SAMPLE_LOG)) return LW_SAMPLE_LOG;
#endif
  // Beside the program in a build tree: build/<x>/logs/cmd/lumivarwexal-logread/ -> the source tree.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::weakly_canonical(argv0, ec);
  for (std::filesystem::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    std::filesystem::path candidate = dir / "logs" / "testdata" / "sample.txt";
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return "logs/testdata/sample.txt";
}

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  std::FILE* file = nullptr;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(nullptr, &std::fclose);
  if (options.path == "-") {
    file = stdin;
  } else {
    owned.reset(std::fopen(options.path.c_str(), "rb"));
    file = owned.get();
    if (file == nullptr) {
      err << "lumivarwexal-logread: cannot open " << options.path << "\n";
      return 1;
    }
  }

  base::Time start = options.base;
  if (start.IsZero()) start = defaultBase(options.path);
  lexer::Lexer lx;
  Reader reader(start);
  lexer::Handler handler = [&](lexer::Line&& line) { return reader.Line(std::move(line)); };
  std::vector<char> buf(std::max<size_t>(options.chunk_bytes, 1));
  int64_t offset = 0, next_progress = kProgressEvery;
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), file);
    if (n == 0) break;
    if (auto st = lx.Feed(std::string_view(buf.data(), n), offset, handler); !st) {
      err << "lumivarwexal-logread: " << st.error().message() << "\n";
      return 1;
    }
    offset += static_cast<int64_t>(n);
    if (options.progress && offset >= next_progress) {
      err << "read " << (offset >> 20) << " MiB\r" << std::flush;
      next_progress += kProgressEvery;
    }
  }
  if (std::ferror(file)) {
    err << "lumivarwexal-logread: read error on " << options.path << "\n";
    return 1;
  }
  if (options.progress && offset >= kProgressEvery) err << "\n";
  if (auto st = lx.Flush(handler); !st) {
    err << "lumivarwexal-logread: " << st.error().message() << "\n";
    return 1;
  }
  reader.Finish();
  reader.Print(out, lx, offset);
  return 0;
}

}  // namespace logs::cmd::logread
