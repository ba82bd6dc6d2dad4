set(VORN_ZIG_TARGET aarch64-linux-gnu.2.17)
set(VORN_ZIG_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-toolchain.cmake)
