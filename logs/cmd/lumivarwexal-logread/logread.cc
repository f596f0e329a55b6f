#include "logs/cmd/lumivarwexal-logread/logread.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/time.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/parquet/parquet.h"
#include "logs/engine/session/session.h"
#include "logs/engine/units/units.h"

namespace logs::cmd::logread {
namespace {

namespace session = engine::session;

constexpr int64_t kProgressEvery = 64 << 20;

// Writes what the session hands back: a line per closed fight, and the kinds tally.
class Printer {
 public:
  Printer(const Options& options, std::ostream& out) : options_(options), out_(out) {}

  // Each decoded event as the session decodes it.
  void Event(const engine::event::Event& e) {
    const auto k = static_cast<size_t>(e.Kind);
    if (k < kinds_.size()) ++kinds_[k];
  }

  void Take(const session::Output& o) {
    for (const engine::event::Event& e : o.Events) Event(e);
    for (const session::Closed& c : o.Closed) {
      out_ << engine::fight::ToJSON(c.Fight) << "\n";
      if (options_.summaries) out_ << c.Summary.JSON << "\n";
      ++fights_;
    }
  }

  void Finish(const session::Session& s) {
    if (options_.kinds) {
      std::string j;
      base::json::Writer w(&j);
      w.BeginObject();
      for (size_t k = 0; k < kinds_.size(); ++k) {
        if (kinds_[k] == 0) continue;
        w.Key(engine::event::String(static_cast<engine::event::Kind>(k))).Int(kinds_[k]);
      }
      w.EndObject();
      out_ << j << "\n";
    }
    out_ << session::ToJSON(s.Health()) << "\n";
  }

  int64_t fights() const { return fights_; }

 private:
  const Options& options_;
  std::ostream& out_;
  std::array<int64_t, engine::event::kKindCount> kinds_{};
  int64_t fights_ = 0;
};

// With --parquet, writes each closed fight's events document into the folder, named by the fight's index.
bool writeDocuments(const Options& options, const session::Output& o, std::ostream& err) {
  if (options.parquet_dir.empty()) return true;
  for (const session::Closed& c : o.Closed) {
    const std::filesystem::path path =
        std::filesystem::path(options.parquet_dir) / (std::to_string(c.Fight.Index) + ".parquet");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // The document goes to the file as it is written, not gathered in memory first.
    auto st = engine::parquet::Write(
        [&file](std::string_view bytes) {
          file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          return base::Ok();
        },
        c.Events);
    if (!st) {
      err << "lumivarwexal-logread: fight " << c.Fight.Index << ": " << st.error().message() << "\n";
      return false;
    }
    file.close();
    if (!file) {
      err << "lumivarwexal-logread: cannot write " << path.string() << "\n";
      return false;
    }
  }
  return true;
}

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
      *error = kUsage;
      return false;
    }
    if (a == "--summaries") {
      options->summaries = true;
      continue;
    }
    if (a == "--kinds") {
      options->kinds = true;
      continue;
    }
    if (a == "--keep-events") {
      options->keep_events = true;
      continue;
    }
    if (a == "--parquet") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = "--parquet needs a folder";
        return false;
      }
      options->parquet_dir = args[++i];
      continue;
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

  session::Options so;
  so.ReportID = std::filesystem::path(options.path).filename().string();
  so.Infer = true;
  so.KeepEvents = options.keep_events || !options.parquet_dir.empty();
  so.Base = options.base.IsZero() ? defaultBase(options.path) : options.base;
  so.Units.ClassBySpec = engine::units::ClassBySpecID();
  Printer printer(options, out);
  // The events are only counted: taken one by one, no list of a chunk's events is made.
  so.OnEvent = [&printer](const engine::event::Event& e) { printer.Event(e); };
  session::Session s(std::move(so));
  if (!options.parquet_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.parquet_dir, ec);
    if (ec) {
      err << "lumivarwexal-logread: cannot make " << options.parquet_dir << ": " << ec.message() << "\n";
      return 1;
    }
  }

  std::vector<char> buf(std::max<size_t>(options.chunk_bytes, 1));
  int64_t offset = 0, next_progress = kProgressEvery;
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), file);
    if (n == 0) break;
    auto o = s.Feed(std::string_view(buf.data(), n), offset);
    if (!o) {
      err << "lumivarwexal-logread: " << o.error().message() << "\n";
      return 1;
    }
    printer.Take(*o);
    if (!writeDocuments(options, *o, err)) return 1;
    offset += static_cast<int64_t>(n);
    if (options.progress && offset >= next_progress) {
      err << "lumivarwexal-logread: " << (offset >> 20) << " MiB, " << printer.fights() << " fights\r" << std::flush;
      next_progress += kProgressEvery;
    }
  }
  if (std::ferror(file)) {
    err << "lumivarwexal-logread: read error on " << options.path << "\n";
    return 1;
  }
  if (options.progress && offset >= kProgressEvery) err << "\n";
  auto last = s.Close();
  if (!last) {
    err << "lumivarwexal-logread: " << last.error().message() << "\n";
    return 1;
  }
  printer.Take(*last);
  if (!writeDocuments(options, *last, err)) return 1;
  printer.Finish(s);
  return 0;
}

}  // namespace logs::cmd::logread
