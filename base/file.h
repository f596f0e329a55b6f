// Files the companion writes and reads: durable atomic replacement, whole-file reads, and errors that
// say what failed on which path ("open /x/config.json: No such file or directory").
//
// Every file this system keeps goes through WriteAtomic: a temporary sibling created exclusively with
// mode 0600, the bytes written and flushed to disk, the file closed and renamed over the target, then
// the folder flushed so the rename itself survives a power cut. On any failure the temporary file is
// removed and the target is left as it was.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::file {

// Named causes of file-system errors, compared by identity: err.Is(base::file::kNotExist).
extern const Error kNotExist;    // ENOENT
extern const Error kExist;       // EEXIST
extern const Error kPermission;  // EACCES, EPERM

// "op path: <strerror>", wrapping the named cause for errno where there is one.
Error SysError(std::string_view op, const std::filesystem::path& path, int errnum);

Result<std::string> ReadFile(const std::filesystem::path& path);

// Reads an open file from where it stands to its end, without closing it; `path` names it in failures
// ("read path: ..."). More than `max` bytes fail with kTooLarge. `size_hint` (the file's size, when known)
// sizes the result up front.
extern const Error kTooLarge;
Result<std::string> ReadFd(int fd, const std::filesystem::path& path, size_t size_hint,
                           size_t max = static_cast<size_t>(-1));

struct WriteOptions {
  // The temporary file's name in the target's folder; its "*" is replaced by a random part
  // (".state-*.json"). Without a "*" the random part is appended.
  std::string temp_pattern = ".tmp-*";
  mode_t mode = 0600;
  // Flush the file and its folder to disk (off only for throwaway files such as a published address).
  bool sync = true;
};

// Replaces `target` by `data` atomically (see above). The folder must exist. The first failure is
// returned as the file system reported it.
Status WriteAtomic(const std::filesystem::path& target, std::string_view data, const WriteOptions& options = {});

// One file of a WriteAtomicGroup.
struct FileWrite {
  std::filesystem::path target;
  std::string_view data;
};

// Replaces several files at once, faster than one WriteAtomic each: every temporary file is written,
// then all are flushed to disk together, then each is renamed over its target in the given order, then
// each folder involved is flushed once. No target is renamed before every file's bytes are on disk. A
// failure before the first rename changes nothing and leaves no temporary file; a failed rename returns
// with the targets before it already replaced (the caller knows which those are).
Status WriteAtomicGroup(std::span<const FileWrite> files, const WriteOptions& options = {});

// Flushes a folder's entries to disk.
Status SyncDir(const std::filesystem::path& dir);

// Creates the folder and its missing parents with `mode`; an existing folder is fine.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode = 0700);

// Removes a file; one that does not exist is no error.
Status RemoveIfExists(const std::filesystem::path& path);

// Test seam: when set, the hook is asked before each step of WriteAtomic ("create", "write", "sync",
// "rename", "syncdir") and of ReadFile ("read"); an errno it returns makes that step fail with it.
using FaultHook = std::function<std::optional<int>(std::string_view step, const std::filesystem::path& path)>;
void SetFaultHookForTesting(FaultHook hook);

// One such seam: a hook that components consult before the steps they let tests fail. Costs one atomic
// load while no hook is set.
class FaultSeam {
 public:
  void Set(FaultHook hook);
  // The errno the hook wants this step to fail with, if any.
  std::optional<int> Check(std::string_view step, const std::filesystem::path& path) const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mu_;
  FaultHook hook_;
};

}  // namespace base::file
