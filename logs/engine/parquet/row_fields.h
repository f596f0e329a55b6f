// The columns of the events document as fields of `Row`, in document order (for the encoder and tests).
#pragma once

#include <span>

#include "logs/engine/parquet/encoder.h"
#include "logs/engine/parquet/parquet.h"

namespace logs::engine::parquet::internal {

std::span<const Field<Row>> RowFields();

}  // namespace logs::engine::parquet::internal
