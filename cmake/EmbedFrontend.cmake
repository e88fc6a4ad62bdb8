# cmake -DOUTPUT=<file.cpp> -DINPUTS="<path>=<file.br>|..." -P EmbedFrontend.cmake
#   Writes the C++ source of the embedded front-end table: one byte array per compressed file.
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(_arrays "")
set(_entries "")
set(_index 0)
foreach(_pair ${INPUTS})
  string(FIND "${_pair}" "=" _eq)
  string(SUBSTRING "${_pair}" 0 ${_eq} _path)
  math(EXPR _from "${_eq} + 1")
  string(SUBSTRING "${_pair}" ${_from} -1 _file)
  file(READ "${_file}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x..,){20})" "\\1\n    " _bytes "${_bytes}")
  string(APPEND _arrays "const uint8_t kFile${_index}[] = {\n    ${_bytes}\n};\n")
  string(APPEND _entries "      {\"${_path}\", std::span<const uint8_t>(kFile${_index})},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ui/: the Brotli streams of the front end.
#include \"app/shell/lib/frontend.h\"

namespace morvik::shell {

namespace {

${_arrays}
}  // namespace

const FrontendTable& embedded_frontend() {
  static const FrontendTable table{{
${_entries}  }};
  return table;
}

}  // namespace morvik::shell
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
