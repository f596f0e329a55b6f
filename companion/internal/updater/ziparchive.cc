/*
 * Opens a read-only zip archive over borrowed bytes, returning libzip's failures as text.
 */
#include "companion/internal/updater/ziparchive.h"

namespace updater::ziparchive {

std::expected<Zip, std::string> Open(std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  Zip z;
  if (src) {
    z.z = zip_open_from_source(src, ZIP_RDONLY, &err);
    // Only a successful open takes over the source.
    if (!z.z) zip_source_free(src);
  }
  if (!z.z) {
    // Copied before zip_error_fini, which frees libzip's text.
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(why));
  }
  zip_error_fini(&err);
  return z;
}

}  // namespace updater::ziparchive
