// The columns of the events document as fields of `Row`, in document order (for the encoder and tests).
#pragma once

#include <memory>
#include <span>

#include "logs/engine/parquet/encoder.h"
#include "logs/engine/parquet/parquet.h"

namespace logs::engine::parquet::internal {

std::span<const Field<Row>> RowFields();

// A writer of the events document, its schema and created-by text set, giving its bytes to `sink`
// (and the document's size but for its footer to `on_size`, when set; see WriterOptions).
base::Result<std::unique_ptr<Writer>> OpenEventsWriter(Sink sink, bool compress_aside = false,
                                                       std::function<void(size_t)> on_size = {});

// Sets every member of `r` to the row of `e`; rows of a batch are reused from event to event.
void FillRow(Row& r, const event::Event& e);

}  // namespace logs::engine::parquet::internal
