// The companion's own log: "companion.log" in the logs folder, one JSON record per line, moved aside to
// "companion.log.1" (replacing the previous one) when a record would take it past its size limit; every
// record is copied to standard error once it is in the file.
//
//   auto log = logging::New(dirs.Logs, debug);     // the logger and the file it writes
//   log->logger.With({{"component", "main"}}).Info("launching", {{"pid", ::getpid()}});
//   ... log->file->Close();                          // last thing on the way out
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace logging {

inline constexpr uint64_t kDefaultMax = 4 * 1024 * 1024;  // 4 MiB

// The log file writer. Safe to use from any thread; writes, rolls and Close are serialised.
//
// Rolling never loses a record that Write reported as written:
//  - the current file is renamed aside before a new one is opened, and kept open until that new file is
//    ready, so when the rename or the new file fails the record still goes into the current file (which
//    then grows past the limit until a later roll works);
//  - several processes may share the log (a second launch writes a few records before it exits): a
//    process whose file was already moved aside by another one does not move the newer file over it,
//    it just continues in the new current file.
class File {
 public:
  // Opens (creating with mode 0600) "companion.log" in `dir` for appending. A `max` of 0 means 4 MiB.
  static base::Result<std::unique_ptr<File>> Open(const std::filesystem::path& dir, uint64_t max = 0);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Appends the bytes whole, rolling first when they would take the file past the limit (a record that
  // brings it to exactly the limit stays). Gives the count written, or the failure of the write.
  base::Result<size_t> Write(std::string_view bytes);

  // Closes the file; later writes fail. Closing again does nothing.
  base::Status Close();

  const std::filesystem::path& path() const { return path_; }

 private:
  File(std::filesystem::path path, uint64_t max) : path_(std::move(path)), max_(max) {}
  base::Status reopen();  // opens path_ into fd_ and n_
  base::Status roll();

  const std::filesystem::path path_;
  const uint64_t max_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t n_ = 0;  // the file's size: what it held when opened plus every byte written since
};

// A log sink over the file: each line (with its newline) is written to the file, and reaches the mirror
// only when that write succeeded.
class FileSink : public base::log::Sink {
 public:
  FileSink(std::shared_ptr<File> file, std::shared_ptr<base::log::Sink> mirror)
      : file_(std::move(file)), mirror_(std::move(mirror)) {}
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<File> file_;
  std::shared_ptr<base::log::Sink> mirror_;
};

struct Log {
  base::log::Logger logger;
  std::shared_ptr<File> file;
};

// Opens the log file in `logs_dir` with the 4 MiB limit and builds the logger over it: records at info
// and above, or debug and above with `debug`; copies go to `mirror` (standard error unless given).
base::Result<Log> New(const std::filesystem::path& logs_dir, bool debug, std::shared_ptr<base::log::Sink> mirror = nullptr);

}  // namespace logging
