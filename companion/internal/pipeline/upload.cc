// What the pipeline puts into the upload queue: raw chunks, fight bundles and the completion.
#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "companion/internal/pipeline/internal.h"
#include "companion/internal/pipeline/pipeline.h"
#include "logs/engine/parquet/parquet.h"

namespace pipeline {

namespace session = logs::engine::session;

base::Result<std::unique_ptr<Pipeline::Compressor>> Pipeline::Compressor::New() {
  auto c = std::make_unique<Compressor>();
  c->ctx = ZSTD_createCCtx();
  if (c->ctx == nullptr) return base::Fail("pipeline: create the zstd encoder");
  size_t r = ZSTD_CCtx_setParameter(c->ctx, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(c->ctx, ZSTD_c_contentSizeFlag, 1);
  if (ZSTD_isError(r)) return base::Fail("pipeline: set up the zstd encoder: {}", ZSTD_getErrorName(r));
  return c;
}

base::Result<std::string> Pipeline::Compressor::Frame(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(ctx, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return base::Fail("compress a raw chunk: {}", ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Keeps the part of bytes fed at `rel` that lies past the end of the buffer; bytes fed again after a
// resume are not buffered twice.
void Pipeline::bufferRaw(int64_t rel, std::string_view bytes) {
  const int64_t end = rawAt_ + int64_t(raw_.size());
  const int64_t size = int64_t(bytes.size());
  if (rel + size <= end) return;
  int64_t skip = rel < end ? end - rel : 0;
  if (raw_.empty()) rawAt_ = rel + skip;
  const size_t want = raw_.size() + size_t(size - skip);
  if (want > raw_.capacity()) raw_.reserve(std::max(want, size_t(o_.RawChunk) + size_t(size - skip)));
  raw_.append(bytes.substr(size_t(skip)));
  hashAhead();
}

// Feeds the hash of the first chunk in the buffer with the bytes it does not hold yet, so that a chunk's
// hash is taken as its bytes arrive and not all at once in the tick that queues it.
void Pipeline::hashAhead() {
  const size_t limit = std::min(raw_.size(), size_t(o_.RawChunk));
  if (chunkHashed_ >= limit) return;
  chunkSha_.Update(std::string_view(raw_).substr(chunkHashed_, limit - chunkHashed_));
  chunkHashed_ = limit;
}

void Pipeline::resetRaw(int64_t at) {
  raw_.clear();
  raw_.shrink_to_fit();
  rawAt_ = at;
  chunkSha_ = base::crypto::Sha256();
  chunkHashed_ = 0;
}

// Queues every full chunk and, when `final`, the last partial one. A chunk that cannot be queued stays
// buffered, and so does everything after it.
base::Status Pipeline::flushRaw(bool final) {
  if (!cur_) return base::Ok();
  base::Status result = base::Ok();
  while (!raw_.empty() && (raw_.size() >= size_t(o_.RawChunk) || final)) {
    const size_t n = std::min(raw_.size(), size_t(o_.RawChunk));
    std::string_view chunk(raw_.data(), n);
    hashAhead();
    base::crypto::Sha256 sha = chunkSha_;  // the running hash stays for a retry
    std::string hash = sha.FinishHex();
    auto frame = enc_->Frame(chunk);
    if (!frame) {
      result = std::unexpected(frame.error());
      break;
    }
    queue::Item item{.Kind = queue::kRaw, .ReportKey = cur_->Key, .Offset = rawAt_, .SHA256 = std::move(hash)};
    if (auto seq = o_.Queue->Enqueue(*frame, std::move(item)); !seq) {
      result = std::unexpected(seq.error());
      break;
    }
    raw_.erase(0, n);
    rawAt_ += int64_t(n);
    cur_->RawSent = rawAt_;
    chunkSha_ = base::crypto::Sha256();
    chunkHashed_ = 0;
  }
  if (raw_.empty()) raw_.shrink_to_fit();
  hashAhead();
  return result;
}

// Queues the closed fights in closing order, stopping at the first that cannot be queued. A fight whose
// number the report already counts was queued before a restart and is passed over.
base::Status Pipeline::queueFights() {
  while (!fights_.empty()) {
    PendingFight& f = fights_.front();
    const int64_t index = f.Closed.Fight.Index;
    if (index <= cur_->Fights) {
      log_.Debug("a fight was queued before", {{"report", cur_->Key}, {"fight", index}});
      fights_.pop_front();
      continue;
    }
    if (!f.Bundle) {
      auto built = buildBundle(f.Closed);
      if (!built) {
        // Building is deterministic: trying again would fail the same way and hold every later fight.
        log_.Error("could not build a fight bundle; the fight is not uploaded",
                   {{"report", cur_->Key}, {"fight", index}, {"err", built.error()}});
        cur_->Fights = index;
        fights_.pop_front();
        continue;
      }
      f.Bundle = std::move(*built);
      // The events are in the bundle now.
      f.Closed.Events.Clear();
    }
    queue::Item item{.Kind = queue::kFight,
                     .ReportKey = cur_->Key,
                     .FightIndex = int(index),
                     .ContentType = f.Bundle->ContentType};
    if (auto seq = o_.Queue->Enqueue(f.Bundle->Bytes, std::move(item)); !seq) return std::unexpected(seq.error());
    cur_->Fights = index;
    if (cur_->Zone.empty() && !f.Closed.Fight.Zone.empty()) cur_->Zone = f.Closed.Fight.Zone;
    log_.Info("a fight closed", {{"report", cur_->Key},
                                 {"fight", index},
                                 {"name", f.Closed.Fight.Name},
                                 {"bundle_bytes", int64_t(f.Bundle->Bytes.size())}});
    fights_.pop_front();
  }
  return base::Ok();
}

base::Result<client::FightBundle::Encoded> Pipeline::buildBundle(const session::Closed& closed) {
  auto events = closed.Document ? base::Result<std::string>(*closed.Document)
                                : logs::engine::parquet::Marshal(closed.Events);
  if (!events) return base::Fail(base::Wrapf(events.error(), "write fight {} as parquet", closed.Fight.Index));
  client::FightBundle bundle;
  bundle.Summary = closed.Summary.JSON;
  bundle.Events = std::move(*events);
  bundle.Metrics = client::MetricsRowsOf(closed.Fight, closed.Summary);
  bundle.Raw = client::RawRange{.StartOffset = closed.Fight.StartOffset,
                                .EndOffset = closed.Fight.EndOffset,
                                .SHA256 = rawHash(closed.Fight)};
  return bundle.Encode();
}

// The SHA-256 of a fight's log bytes: from the raw buffer when it still holds them, else read back
// through the report's own file (by its identity, so a file that took the log's name is never read).
std::string Pipeline::rawHash(const logs::engine::fight::Fight& fight) {
  const int64_t from = fight.StartOffset;
  const int64_t to = fight.EndOffset;
  if (from < 0 || to < from) return {};
  if (from >= rawAt_ && to <= rawAt_ + int64_t(raw_.size())) {
    return client::SHA256(std::string_view(raw_).substr(size_t(from - rawAt_), size_t(to - from)));
  }
  auto bytes = o_.Watch->ReadRange(cur_->LogPath, fileOf(*cur_), cur_->StartOffset + from, cur_->StartOffset + to);
  if (!bytes) {
    log_.Warn("could not hash a fight's raw bytes", {{"report", cur_->Key}, {"fight", fight.Index}, {"err", bytes.error()}});
    return {};
  }
  return client::SHA256(*bytes);
}

base::Result<std::string> Pipeline::marshalComplete() {
  client::Complete c;
  c.FinalOffset = cur_->Offset;
  c.EngineVersion = std::string(session::kEngineVersion);
  c.Health = sess_->Health();
  return client::CompleteJSON(c);
}

}  // namespace pipeline
