# Writes the SHA-256 of the engine's sources as built (every C and C++ source and
# header under src/ and the vendored Unicode library, by relative path) to OUT.
# What decides outputs, not the compiled bytes: one release built for x86-64 and for
# ARM64 gets one digest. Run with -DSOURCE_DIR=... -DOUT=...
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.hpp" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.c"
  "${SOURCE_DIR}/third_party/utf8proc/*.c" "${SOURCE_DIR}/third_party/utf8proc/*.h")
list(SORT sources)
set(listing "")
foreach(path IN LISTS sources)
  file(SHA256 "${SOURCE_DIR}/${path}" digest)
  string(APPEND listing "${digest}  ${path}\n")
endforeach()
string(SHA256 engine "${listing}")
file(WRITE "${OUT}.new" "${engine}\n")
# Left alone when unchanged, so that nothing depending on it is rebuilt.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
