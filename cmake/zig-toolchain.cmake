# Builds with zig's clang for the glibc that VORN_ZIG_TARGET names
# (x86_64-linux-gnu.2.17, aarch64-linux-gnu.2.17), linking zig's own static
# libc++: the result needs only that glibc, whatever the build machine has.
# Included by the per-target files next to this one; the zig executable comes
# from VORN_ZIG (the Makefile points it at the project venv's ziglang).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VORN_ZIG_ARCH})

if(NOT DEFINED ENV{VORN_ZIG} OR NOT EXISTS "$ENV{VORN_ZIG}")
  message(FATAL_ERROR "VORN_ZIG must name the zig executable (make wheel sets it from the venv's ziglang)")
endif()

# CMake wants one executable per tool, so each gets a two-line script that
# adds the target; made next to the build, where try_compile runs find them too.
set(_vorn_zig_tools ${CMAKE_CURRENT_LIST_DIR}/../build/zig-tools/${VORN_ZIG_TARGET})
foreach(_tool cc c++ ar ranlib)
  if(_tool STREQUAL "cc" OR _tool STREQUAL "c++")
    set(_args "${_tool} -target ${VORN_ZIG_TARGET}")
  else()
    set(_args "${_tool}")
  endif()
  file(WRITE ${_vorn_zig_tools}/${_tool} "#!/bin/sh\nexec \"$ENV{VORN_ZIG}\" ${_args} \"$@\"\n")
  file(CHMOD ${_vorn_zig_tools}/${_tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endforeach()

set(CMAKE_C_COMPILER ${_vorn_zig_tools}/cc)
set(CMAKE_CXX_COMPILER ${_vorn_zig_tools}/c++)
set(CMAKE_AR ${_vorn_zig_tools}/ar CACHE FILEPATH "zig's ar")
set(CMAKE_RANLIB ${_vorn_zig_tools}/ranlib CACHE FILEPATH "zig's ranlib")
