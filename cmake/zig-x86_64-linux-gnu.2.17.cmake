set(VORN_ZIG_TARGET x86_64-linux-gnu.2.17)
set(VORN_ZIG_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-toolchain.cmake)
