// Reading a zip archive held in memory with libzip: the handles, closed when they go, and the opening.
#pragma once

#include <unistd.h>
#include <zip.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace updater::ziparchive {

// An archive open for reading; discarded when it goes.
struct Zip {
  zip_t* z = nullptr;
  Zip() = default;
  Zip(Zip&& other) noexcept : z(std::exchange(other.z, nullptr)) {}
  Zip& operator=(Zip&&) = delete;
  ~Zip() {
    if (z) zip_discard(z);
  }
};

// One entry open for reading; closed when it goes.
struct ZipFile {
  zip_file_t* f = nullptr;
  ~ZipFile() {
    if (f) zip_fclose(f);
  }
};

// A file descriptor of a file being written from an archive; closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The archive held in `data` opened for reading (`data` must outlive it), or libzip's reason why not.
std::expected<Zip, std::string> Open(std::string_view data);

}  // namespace updater::ziparchive
