#pragma once
#include <span>

#include "binder.hpp"

namespace vorn::binding {

// From CMakeLists.txt's project() line.
inline constexpr const char* VERSION = VORN_VERSION;

// Every entry, in registration order (which is also the order of __all__ for
// the public ones); the private ones come last.
std::span<const Entry> entry_table();
// One PyMethodDef per entry, same order.
std::span<PyMethodDef> method_defs();

}  // namespace vorn::binding
