#pragma once
#include <span>

#include "binder.hpp"

namespace vorn::binding {

inline constexpr const char* VERSION = "3.1.1";

// Every entry, in registration order (which is also the order of __all__).
std::span<const Entry> entry_table();
// One PyMethodDef per entry, same order.
std::span<PyMethodDef> method_defs();

}  // namespace vorn::binding
