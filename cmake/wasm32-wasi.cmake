# Cross-compiling the engine to WebAssembly (wasm32-wasi) with the pinned zig:
#   cmake -S . -B build/wasm -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32-wasi.cmake
# (make wasm does this). The compilers are small scripts that run zig from the
# interpreter in VORN_PYTHON.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-wasm-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-wasm-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-wasm-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-wasm-ranlib CACHE FILEPATH "" FORCE)
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
set(VORN_WASM ON)
# zig's WebAssembly C++ library has no exceptions: allocation failure traps,
# and the core reports every other error as a value.
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions")
