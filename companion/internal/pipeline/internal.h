// Internals of the pipeline shared by its source files.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/internal/pipeline/pipeline.h"

namespace pipeline {

// One Zstandard compression context at the default level, reused for every raw chunk.
struct Pipeline::Compressor {
  ZSTD_CCtx* ctx = nullptr;

  Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() { ZSTD_freeCCtx(ctx); }

  static base::Result<std::unique_ptr<Compressor>> New();
  // `data` as one Zstandard frame (with its content size).
  base::Result<std::string> Frame(std::string_view data);
};

}  // namespace pipeline
