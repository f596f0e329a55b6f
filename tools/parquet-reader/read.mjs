// Reads Parquet documents with an independent implementation (hyparquet) and prints, for each file given,
// one line of JSON: the created-by text, the schema, every column chunk's codec, encodings and pages (as
// the page headers in the file say), and the rows asked for.
//
//   node read.mjs [--rows=all|none|I,J,...] [--columns=a,b,...] FILE [[--rows=...] FILE]...
//
// --rows picks rows by index (default all); --columns limits the rows' columns (default, or empty: all). Each
// option holds for the files after it, so every file can have rows of its own.
// 64-bit integers are printed as exact JSON numbers. A text that is not valid UTF-8 is printed as
// {"bytes_hex": "..."} so that callers can compare the exact bytes.
import { readFileSync } from 'node:fs'
import { parquetMetadata, parquetRead, parquetReadObjects, parquetSchema } from 'hyparquet'
import { parquetHeader } from 'hyparquet/src/column.js'
import { compressors } from 'hyparquet-compressors'

const strictUTF8 = new TextDecoder('utf-8', { fatal: true })

function stringFromBytes(bytes) {
  if (bytes === undefined || bytes === null) return bytes
  try {
    return strictUTF8.decode(bytes)
  } catch {
    return { bytes_hex: Buffer.from(bytes).toString('hex') }
  }
}

function pagesOf(buffer, meta) {
  const start = Number(meta.dictionary_page_offset ?? meta.data_page_offset)
  const end = start + Number(meta.total_compressed_size)
  const reader = { view: new DataView(buffer, start, end - start), offset: 0 }
  const pages = []
  while (reader.offset < end - start) {
    const header = parquetHeader(reader)
    const page = header.data_page_header ?? header.dictionary_page_header ?? header.data_page_header_v2
    pages.push({
      type: header.type,
      encoding: page?.encoding,
      num_values: page?.num_values,
      compressed_size: header.compressed_page_size,
      uncompressed_size: header.uncompressed_page_size,
    })
    reader.offset += header.compressed_page_size
  }
  return pages
}

async function describe(path, rowsWanted, columns) {
  const bytes = readFileSync(path)
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)
  const metadata = parquetMetadata(buffer)
  const leaves = parquetSchema(metadata).children
  const out = {
    created_by: metadata.created_by,
    version: metadata.version,
    num_rows: metadata.num_rows,
    schema: leaves.map(({ element }) => ({
      name: element.name,
      type: element.type,
      repetition: element.repetition_type,
      logical_type: element.logical_type?.type ?? null,
    })),
    row_groups: metadata.row_groups.map(group => ({
      num_rows: group.num_rows,
      columns: group.columns.map(chunk => ({
        name: chunk.meta_data.path_in_schema.join('.'),
        type: chunk.meta_data.type,
        codec: chunk.meta_data.codec,
        encodings: chunk.meta_data.encodings,
        num_values: chunk.meta_data.num_values,
        null_count: chunk.meta_data.statistics?.null_count ?? null,
        pages: pagesOf(buffer, chunk.meta_data),
      })),
    })),
  }
  if (rowsWanted === 'all') {
    out.rows = await parquetReadObjects({ file: buffer, metadata, compressors, columns, parsers: { stringFromBytes } })
  } else if (rowsWanted !== 'none') {
    // One pass over the document in array rows, then objects for the rows asked for.
    const names = columns ?? leaves.map(({ element }) => element.name)
    const rows = await new Promise((resolve, reject) => {
      parquetRead({ file: buffer, metadata, compressors, columns, parsers: { stringFromBytes }, onComplete: resolve })
        .catch(reject)
    })
    out.rows = rowsWanted.map(i => (rows[i] ? Object.fromEntries(names.map((n, c) => [n, rows[i][c]])) : null))
  }
  return out
}

function toJSON(value) {
  // JSON has no 64-bit integers of its own: write BigInts as bare digits.
  const text = JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? `\u0000${v}\u0000` : v))
  return text.replace(/"\\u0000(-?\d+)\\u0000"/g, '$1')
}

let rowsWanted = 'all'
let columns
const files = []
for (const arg of process.argv.slice(2)) {
  if (arg.startsWith('--rows=')) {
    const v = arg.slice('--rows='.length)
    rowsWanted = v === 'all' || v === 'none' ? v : v.split(',').filter(x => x !== '').map(Number)
  } else if (arg.startsWith('--columns=')) {
    const v = arg.slice('--columns='.length)
    columns = v === '' ? undefined : v.split(',')
  } else {
    files.push({ path: arg, rowsWanted, columns })
  }
}
if (!files.length) {
  process.stderr.write('usage: node read.mjs [--rows=all|none|I,J,...] [--columns=a,b,...] FILE...\n')
  process.exit(2)
}
for (const file of files) {
  process.stdout.write(toJSON(await describe(file.path, file.rowsWanted, file.columns)) + '\n')
}
