/*
 * Turns a combat log into one JSON document per line, plus parquet files when a folder is given.
 * Run is the centre: it opens the input, takes the first chunk to date a log whose stamps have no
 * year, then repeats a cycle of feeding the session, printing, writing documents and fetching the
 * next chunk. ChunkReader keeps at most one read in flight on another thread and alternates two
 * buffers, so a chunk has to be used up before the next is asked for. Printer collects tallies
 * during the cycle and prints them in Finish, which has to follow the session's Close.
 */
#include "logs/cmd/lumivarwexal-logread/logread.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/parquet/parquet.h"
#include "logs/engine/session/session.h"
#include "logs/engine/units/units.h"

namespace logs::cmd::logread {
namespace {

namespace session = engine::session;
namespace lexer = engine::lexer;
namespace layout = engine::layout;

// The first progress line waits this long after feeding starts, so a short log finishes without
// one.
constexpr auto kProgressAfter = std::chrono::seconds(1);

// Copies the text at once, since a later strerror call may reuse the same buffer.
std::string errnoText(int e) { return std::strerror(e); }

// Writes what the session hands back: a line per closed fight, and the kinds tally.
class Printer {
 public:
  // Keeps references to both arguments, so the options and the stream must outlive the printer.
  Printer(const Options& options, std::ostream& out) : options_(options), out_(out) {}

  // Each decoded event as the session decodes it.
  void Event(const engine::event::Event& e) {
    const auto k = static_cast<size_t>(e.Kind);
    // A kind beyond the table is left out of the tally instead of being written past the end of
    // the array.
    if (k < kinds_.size()) ++kinds_[k];
  }

  void Take(const session::Output& o) {
    // This feeds the same tally as the OnEvent callback set in Run, so an event has to arrive by
    // one of the two ways, not both, or it counts twice.
    for (const engine::event::Event& e : o.Events) Event(e);
    for (const session::Closed& c : o.Closed) {
      out_ << engine::fight::ToJSON(c.Fight) << "\n";
      if (options_.summaries) out_ << c.Summary.JSON << "\n";
      // Counted even though the record is already printed, because the progress line reports this
      // number.
      ++fights_;
    }
  }

  void Finish(const session::Session& s) {
    if (options_.kinds) {
      std::string j;
      base::json::Writer w(&j);
      w.BeginObject();
      for (size_t k = 0; k < kinds_.size(); ++k) {
        // Kinds that never occurred are left out, so a log without events gives an empty object
        // rather than a row of zeros.
        if (kinds_[k] == 0) continue;
        w.Key(engine::event::String(static_cast<engine::event::Kind>(k))).Int(kinds_[k]);
      }
      w.EndObject();
      out_ << j << "\n";
    }
    // Printed whatever the flags are, and after everything else, so a reader can rely on the last
    // line being the health.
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
  // No folder means there is nothing to do, which counts as success, so Run can call this after
  // each Feed without a check of its own.
  if (options.parquet_dir.empty()) return true;
  for (const session::Closed& c : o.Closed) {
    const std::filesystem::path path =
        std::filesystem::path(options.parquet_dir) / (std::to_string(c.Fight.Index) + ".parquet");
    // Cleared first, so a value left by some earlier call is not reported as the reason this open
    // failed.
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // The cause of the first failing file operation: the document is written in between.
    int cause = file ? 0 : errno;
    // Reports success even when a write fails, so that the failure surfaces below with the path
    // and the system's reason. Once the stream has failed, further bytes are dropped without
    // touching errno, which keeps the first cause.
    auto sink = [&file, &cause](std::string_view bytes) {
      if (!file) return base::Ok();
      errno = 0;
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!file) cause = errno;
      return base::Ok();
    };
    // A document the session could not make while the fight was read is written from its kept events,
    // straight to the file rather than gathered in memory first.
    auto st = c.Document ? sink(*c.Document) : engine::parquet::Write(sink, c.Events);
    // What fails here is the making of the document; a failed write is found from the stream's
    // state after the close.
    if (!st) {
      err << "lumivarwexal-logread: fight " << c.Fight.Index << ": " << st.error().message() << "\n";
      return false;
    }
    // Closing flushes what the stream still buffers and can be the first step to fail, for example
    // on a full disk. With a healthy stream errno is cleared, so whatever it holds afterwards
    // comes from the close.
    if (file) errno = 0;
    file.close();
    if (!file) {
      // An earlier cause wins over the one from closing. If neither left a number, the message
      // falls back to a plain "write failed".
      const int e = cause != 0 ? cause : errno;
      err << "lumivarwexal-logread: cannot write " << path.string() << ": "
          << (e != 0 ? errnoText(e) : std::string("write failed")) << "\n";
      return false;
    }
  }
  return true;
}

base::Time now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return base::Time::FromUnixNanos(ns.count());
}

// The file's modification time, or now for standard input or when it cannot be read.
base::Time modificationTime(const std::string& path) {
  if (path == "-") return now();
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return now();
  // The file clock may count from a different epoch than the system clock, so the time is
  // converted before it becomes Unix nanoseconds.
  auto sys = std::chrono::file_clock::to_sys(mtime);
  return base::Time::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count());
}

// The stamp of the first line of `head` that has one.
std::string firstStamp(std::string_view head) {
  size_t pos = 0;
  int64_t number = 0;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) break;  // an unfinished line says nothing certain
    // The slice includes its newline, and `pos` serves as the line's byte offset because `head`
    // starts at the beginning of the log.
    const lexer::Line line = lexer::ParseLine(head.substr(pos, end + 1 - pos), int64_t(pos), ++number);
    // Returned as a copy, so the result does not depend on the chunk buffer that `head` points
    // into.
    if (!line.Stamp.empty()) return std::string(line.Stamp);
    pos = end + 1;
  }
  return {};
}

// Reads up to buf.size() bytes; false with errno's cause on a read error.
bool readChunk(std::FILE* file, std::vector<char>& buf, size_t* n) {
  *n = std::fread(buf.data(), 1, buf.size(), file);
  return !std::ferror(file);
}

// Reads the file a chunk ahead: while the session works on one chunk, the next is read on a thread of its
// own into a second buffer.
class ChunkReader {
 public:
  // Both buffers are allocated once and reused, so memory stays at twice the chunk size: 4 MiB
  // with the default of 2 << 20 bytes, however long the log is.
  ChunkReader(std::FILE* file, size_t chunk) : file_(file), buffers_{std::vector<char>(chunk), std::vector<char>(chunk)} {}
  ~ChunkReader() {
    // The thread uses file_ and buffers_, so it has to finish before they go. This matters when
    // Run returns early, with a read still under way.
    if (ahead_.valid()) ahead_.wait();
  }

  struct Chunk {
    bool ok = true;  // false: a read error, with its errno in error
    int error = 0;
    std::string_view bytes;  // empty at the end of the file
  };

  // The next chunk; its bytes stay valid until the next call.
  Chunk Next() {
    // The first call finds nothing read ahead and reads on the spot. Later calls wait for the
    // thread, and get() leaves the future invalid, so no two reads touch the file at once.
    Chunk c = ahead_.valid() ? ahead_.get() : read(current_);
    // Nothing is read ahead after an error or at the end of the file.
    if (c.ok && !c.bytes.empty()) {
      // Flips between 0 and 1. The read started here overwrites the buffer handed out by the
      // previous call, which is why those bytes are valid only until now.
      const size_t next = current_ ^ 1;
      ahead_ = std::async(std::launch::async, [this, next]() { return read(next); });
      current_ = next;
    }
    return c;
  }

 private:
  Chunk read(size_t i) {
    size_t n = 0;
    // errno belongs to the thread that made the call, so it is saved into the chunk here; the
    // thread calling Next() would not see it. Bytes read before an error are discarded.
    errno = 0;
    if (!readChunk(file_, buffers_[i], &n)) return {false, errno != 0 ? errno : EIO, {}};
    return {true, 0, std::string_view(buffers_[i].data(), n)};
  }

  // Not owned: whoever opened it must keep it open until the reader is gone.
  std::FILE* file_;
  std::array<std::vector<char>, 2> buffers_;
  // The buffer of the latest read, finished or still running.
  size_t current_ = 0;
  std::future<Chunk> ahead_;
};

}  // namespace

Action ParseArgs(const std::vector<std::string>& args, Options* options, std::string* error) {
  bool have_path = false, flags_done = false;
  auto fail = [&](std::string message) {
    *error = std::move(message);
    return Action::kError;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag and falls through to the path, where it stands for
    // standard input. An empty argument falls through too and is refused there.
    if (!flags_done && a.size() > 1 && a[0] == '-') {
      if (a == "--") {
        flags_done = true;
        continue;
      }
      // --flag=value and --flag value are the same.
      std::string flag = a;
      std::optional<std::string> inline_value;
      // Only the long form is split at "=", and at the first one, so "--parquet=a=b" gives the
      // folder "a=b".
      if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
        flag = a.substr(0, eq);
        inline_value = a.substr(eq + 1);
      }
      // Without an inline value this takes the following argument and advances `i`, so the loop
      // does not see it again. Call it at most once per flag.
      auto value = [&]() -> std::optional<std::string> {
        if (inline_value) return inline_value;
        if (i + 1 >= args.size()) return std::nullopt;
        return args[++i];
      };
      auto no_value = [&]() { return !inline_value; };
      if (flag == "-h" || flag == "--help") {
        if (!no_value()) return fail(flag + " takes no value");
        return Action::kHelp;
      }
      if (flag == "--version") {
        if (!no_value()) return fail(flag + " takes no value");
        return Action::kVersion;
      }
      if (flag == "--summaries" || flag == "--kinds" || flag == "--keep-events") {
        if (!no_value()) return fail(flag + " takes no value");
        (flag == "--summaries" ? options->summaries : flag == "--kinds" ? options->kinds : options->keep_events) =
            true;
        continue;
      }
      if (flag == "--parquet") {
        auto dir = value();
        // Covers both a missing value and an empty one, as in "--parquet=".
        if (!dir || dir->empty()) return fail("--parquet needs a folder");
        options->parquet_dir = *dir;
        continue;
      }
      if (flag == "--year") {
        auto text = value();
        int64_t year = 0;
        const char* end = text ? text->data() + text->size() : nullptr;
        // The end pointer must reach the end of the text, so "2019x" is refused. A number too
        // large for int64_t is consumed whole but leaves `year` at 0, which the range check then
        // rejects.
        if (!text || text->empty() || std::from_chars(text->data(), end, year).ptr != end || year < 1700 ||
            year > 2200) {
          return fail("--year needs a year from 1700 to 2200" + (text ? ", not \"" + *text + "\"" : std::string()));
        }
        options->year = year;
        continue;
      }
      return fail("unknown flag " + a);
    }
    if (a.empty()) return fail("empty file name");
    if (have_path) return fail("more than one log given");
    options->path = a;
    have_path = true;
  }
  return Action::kRun;
}

// A flag added to ParseArgs needs its entry here and in kUsage by hand, as nothing ties the texts
// to the parser.
std::string Help() {
  return std::string(kUsage) + "\n\n" +
         "Reads a combat log with the engine and prints one JSON document per line on standard output.\n"
         "FILE is the log (\"-\" or nothing after \"--\" reads standard input); without one, the sample log\n"
         "that ships with the project is read.\n"
         "\n"
         "Output lines, in this order:\n"
         "  a fight       one per closed fight, in log order: its record (index, kind, name, start and end,\n"
         "                lines and offsets, players, counts, kill or wipe)\n"
         "  a summary     with --summaries, the fight's summary on the line after its record\n"
         "  kinds         with --kinds, the number of events of each kind, before the last line\n"
         "  health        last: how well the log was read (layout, lines, parse_errors, unknown_events,\n"
         "                dropped_lines, clock_jumps, year_rollovers, header_restarts)\n"
         "\n"
         "Flags (--flag=value and --flag value both work; \"--\" ends the flags):\n"
         "  --summaries       print each fight's summary after its record\n"
         "  --kinds           print the count of events per kind before the health line\n"
         "  --keep-events     keep every closed fight's events in memory\n"
         "  --parquet DIR     write each closed fight's events as DIR/<index>.parquet (DIR is made)\n"
         "  --year YEAR       the year of the first stamp, for logs whose stamps carry none (by default\n"
         "                    the year that puts the first stamp at or before the file's modification time)\n"
         "  --version         print the version and exit\n"
         "  -h, --help        print this help and exit\n"
         "\n"
         "Exit status: 0 when the log was read; 1 when it cannot be read, the output cannot be written, or\n"
         "the input is not a combat log (no header and most lines unreadable: the health line is still\n"
         "printed); 2 for a wrong command line. A progress line appears on standard error when it is a\n"
         "terminal and reading takes more than a second.\n";
}

std::string Version() { return "lumivarwexal-logread (engine " + std::string(session::kEngineVersion) + ")"; }

base::Time YearlessBase(base::Time mtime, std::string_view first_stamp, std::optional<int64_t> year) {
  const layout::Layout yearless = layout::RetailV16();
  if (year) {
    // The first stamp's own month and day in that year, so it lands in the year asked for.
    int64_t month = 7, day = 1;
    if (const size_t space = first_stamp.find(' '); space != std::string_view::npos) {
      const std::string_view date = first_stamp.substr(0, space);
      const size_t slash = date.find('/');
      int64_t m = 0, d = 0;
      // Both parts must be digits through to their end. "8/11" gives month 8 and day 11, while in
      // "4/21/2030" the day stops at the second slash, so the default date stays.
      if (slash != std::string_view::npos &&
          std::from_chars(date.data(), date.data() + slash, m).ptr == date.data() + slash &&
          std::from_chars(date.data() + slash + 1, date.data() + date.size(), d).ptr == date.data() + date.size() &&
          m >= 1 && m <= 12 && d >= 1 && d <= 31) {
        month = m;
        // Capped at 28 so the date exists in each month of any year: "2/29" with 2017 becomes
        // 2017-02-28 instead of a date that cannot be parsed.
        day = std::min<int64_t>(d, 28);
      }
    }
    auto t = base::Time::ParseRFC3339(fmt::format("{:04}-{:02}-{:02}T12:00:00Z", *year, month, day));
    return t ? *t : mtime;
  }
  // The log ended when the file was last written, so its first stamp cannot be later than that.
  auto first = yearless.ParseStamp(first_stamp, mtime);
  // A stamp that does not parse in this layout leaves the clock at mtime, and so does one equal to
  // it, since only a later one counts.
  if (!first || !first->Time.After(mtime)) return mtime;
  // For mtime 2024-03-01, a first stamp of 8/11 would fall in August 2024, so the clock moves to
  // 2023-03-02 and the stamp is read as August 2023.
  return mtime.Add(-std::chrono::hours(24 * 365));
}

std::string DefaultLogPath(const std::string& argv0) {
#ifdef LW_SAMPLE_LOG
  if (std::filesystem::exists(LW_SAMPLE_LOG)) return LW_SAMPLE_LOG;
#endif
  // Beside the program in a build tree: build/<x>/logs/cmd/lumivarwexal-logread/ -> the source tree.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::weakly_canonical(argv0, ec);
  // Climbs one folder at a time and stops before the root. A program name without a folder can
  // leave an empty parent path, and then nothing is searched.
  for (std::filesystem::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    std::filesystem::path candidate = dir / "logs" / "testdata" / "sample.txt";
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  // Relative to the working directory and not checked for existence; if it is absent, Run reports
  // that when opening it.
  return "logs/testdata/sample.txt";
}

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  std::FILE* file = nullptr;
  // Stays empty for standard input, which is thus not closed here. Declared before the reader, so
  // the file is closed after the reader's thread has finished.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(nullptr, &std::fclose);
  const std::string& path = options.path;
  const std::string shown = path == "-" ? "standard input" : path;
  auto cannot = [&](const std::string& what, int e) {
    err << "lumivarwexal-logread: " << what << ": " << errnoText(e) << "\n";
    return 1;
  };
  // No default is filled in here: a caller that wants the sample log has to set the path from
  // DefaultLogPath first.
  if (path.empty()) {
    err << "lumivarwexal-logread: empty file name\n";
    return 1;
  }
  int64_t size = -1;  // -1: not known (standard input, a pipe)
  if (path == "-") {
    file = stdin;
  } else {
    std::error_code ec;
    // Checked up front because on Linux a folder can be opened for reading and fails only at the
    // first read.
    if (std::filesystem::is_directory(path, ec)) return cannot(path, EISDIR);
    errno = 0;
    owned.reset(std::fopen(path.c_str(), "rb"));
    file = owned.get();
    if (file == nullptr) return cannot(path, errno != 0 ? errno : ENOENT);
    // Only a regular file has a size worth a percentage; for others it stays -1 and the progress
    // shows MiB.
    if (std::filesystem::is_regular_file(path, ec)) {
      const auto n = std::filesystem::file_size(path, ec);
      if (!ec) size = static_cast<int64_t>(n);
    }
  }

  // The first chunk is read before the session starts: a log without years in its stamps is dated from
  // its first stamp.
  ChunkReader reader(file, std::max<size_t>(options.chunk_bytes, 1));
  ChunkReader::Chunk chunk = reader.Next();
  if (!chunk.ok) return cannot("read " + shown, chunk.error);

  session::Options so;
  so.ReportID = std::filesystem::path(path).filename().string();
  so.Infer = true;
  // Documents also need the events kept, as writeDocuments falls back on them when a fight arrives
  // without a ready document.
  so.KeepEvents = options.keep_events || !options.parquet_dir.empty();
  so.Documents = !options.parquet_dir.empty();
  // An explicit base wins, and `year` is then not looked at.
  so.Base = !options.base.IsZero()
                ? options.base
                : YearlessBase(modificationTime(path), firstStamp(chunk.bytes), options.year);
  so.Units.ClassBySpec = engine::units::ClassBySpecID();
  Printer printer(options, out);
  // The events are only counted: taken one by one, no list of a chunk's events is made.
  so.OnEvent = [&printer](const engine::event::Event& e) { printer.Event(e); };
  // Declared after the printer because its callback refers to it, so the session is destroyed
  // first.
  session::Session s(std::move(so));
  if (!options.parquet_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.parquet_dir, ec);
    if (ec) {
      err << "lumivarwexal-logread: cannot make " << options.parquet_dir << ": " << ec.message() << "\n";
      return 1;
    }
  }
  auto written = [&]() {
    if (out) return true;
    err << "lumivarwexal-logread: cannot write the output: " << errnoText(errno != 0 ? errno : EIO) << "\n";
    return false;
  };

  const auto started = std::chrono::steady_clock::now();
  bool progress_shown = false;
  int64_t offset = 0;
  while (!chunk.bytes.empty()) {
    auto o = s.Feed(chunk.bytes, offset);
    if (!o) {
      err << "lumivarwexal-logread: " << shown << ": " << o.error().message() << "\n";
      return 1;
    }
    // The lines are printed and checked before the documents are written, so a fight whose
    // document fails still has its record on the output.
    printer.Take(*o);
    if (!written()) return 1;
    if (!writeDocuments(options, *o, err)) return 1;
    // Advanced after Feed, which takes the position of the chunk's first byte in the log.
    offset += static_cast<int64_t>(chunk.bytes.size());
    if (options.progress && std::chrono::steady_clock::now() - started >= kProgressAfter) {
      err << "\rlumivarwexal-logread: ";
      if (size > 0) {
        // Capped because a log still being written can grow past the size taken at the start.
        err << std::min<int64_t>(100, offset * 100 / size) << "% of " << shown;
      } else {
        err << (offset >> 20) << " MiB of " << shown;
      }
      err << ", " << printer.fights() << " fights" << std::flush;
      progress_shown = true;
    }
    chunk = reader.Next();
    if (!chunk.ok) return cannot("read " + shown, chunk.error);
  }
  // Ends the line that the carriage returns kept redrawing, so later messages start on a fresh
  // one.
  if (progress_shown) err << "\n";
  auto last = s.Close();
  if (!last) {
    err << "lumivarwexal-logread: " << shown << ": " << last.error().message() << "\n";
    return 1;
  }
  // Closing can hand back fights that were still open at the end of the input, so its output takes
  // the same path as Feed's.
  printer.Take(*last);
  if (!writeDocuments(options, *last, err)) return 1;
  printer.Finish(s);
  // Buffered output may fail only when flushed, so the last check has to come after this. A stream
  // failure sticks, so it covers the lines printed since the loop too.
  out.flush();
  if (!written()) return 1;

  // Text that is no combat log still gets its health line, but the exit status says so.
  const session::Health h = s.Health();
  int64_t unreadable = h.ParseErrors;
  for (const auto& [name, count] : h.UnknownEvents) unreadable += count;
  // More than half is required: 50 unreadable of 50 lines gives 100 > 50 and fails, while 25 of 50
  // gives 50 > 50 and passes. An empty input has no lines and exits with 0.
  if (h.MissingHeader && h.Lines > 0 && unreadable * 2 > h.Lines) {
    err << "lumivarwexal-logread: " << shown << " does not look like a combat log: no header, and "
        << unreadable << " of its " << h.Lines << " lines could not be read\n";
    return 1;
  }
  return 0;
}

}  // namespace logs::cmd::logread
