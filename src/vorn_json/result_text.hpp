#pragma once
// The result texts of the entries that hand a world back: a few small
// members and the world, written once into a buffer sized from the input.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "value.hpp"

namespace vorn::json {

// One member of a result text; its value is JSON text already.
struct OutputMember {
  std::string_view key;
  std::string_view json;
};

// Room for a result that holds a world parsed from `input_size` bytes: the
// world is written without regrowth, and room never written costs nothing.
[[nodiscard]] std::size_t result_capacity(std::size_t input_size);

// {members `before` "state" (keys in byte order), "state", members `after`}.
// A null state leaves the "state" member out: the same result for a caller
// that keeps the world itself (a resident world).
[[nodiscard]] std::string write_result(std::size_t input_size, std::initializer_list<OutputMember> before,
                                       const Value* state, std::initializer_list<OutputMember> after = {});

// Appends the members `before`, "state" and the world (when given), the
// members `after`, separated by commas, and the closing brace: the end of a
// result whose opening the caller wrote. At least one member is written.
void append_result_tail(std::string& out, std::initializer_list<OutputMember> before, const Value* state,
                        std::initializer_list<OutputMember> after = {});

}  // namespace vorn::json
