# Writes a C++ source that holds every JSON file of a folder as a byte array, so the tables are
# part of the program and need no files beside it at run time.
#   cmake -DDIR=<folder> -DOUT=<file.cc> -P embed_tables.cmake
file(GLOB files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*.json")
list(SORT files)

set(body "// Generated from the JSON files of the mechanics tables folder; do not edit.\n")
string(APPEND body "#include \"logs/engine/mechanics/internal.h\"\n\n")
string(APPEND body "namespace logs::engine::mechanics::internal {\nnamespace {\n\n")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # A zero-length array is not C++; an empty file still gets one byte that its size leaves out.
  if(size EQUAL 0)
    set(bytes "'\\0',")
  endif()
  string(APPEND body "constexpr char kData${index}[] = {${bytes}};\n")
  string(APPEND entries "    File{\"${name}\", std::string_view(kData${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

string(APPEND body "\nconstexpr File kFiles[] = {\n${entries}};\n\n}  // namespace\n\n")
if(index EQUAL 0)
  set(body "// Generated from the JSON files of the mechanics tables folder; do not edit.\n")
  string(APPEND body "#include \"logs/engine/mechanics/internal.h\"\n\n")
  string(APPEND body "namespace logs::engine::mechanics::internal {\n\n")
  string(APPEND body "std::span<const File> EmbeddedTables() { return {}; }\n\n")
else()
  string(APPEND body "std::span<const File> EmbeddedTables() { return kFiles; }\n\n")
endif()
string(APPEND body "}  // namespace logs::engine::mechanics::internal\n")

# Rewrite only on change so that an unchanged folder does not rebuild the library.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUT}" "${body}")
endif()
