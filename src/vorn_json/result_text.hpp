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
[[nodiscard]] std::string write_result(std::size_t input_size, std::initializer_list<OutputMember> before,
                                       const Value& state, std::initializer_list<OutputMember> after = {});

// Appends the members `before` (each followed by a comma), "state" and the
// world, the members `after`, and the closing brace: the end of a result
// whose opening the caller wrote.
void append_result_tail(std::string& out, std::initializer_list<OutputMember> before, const Value& state,
                        std::initializer_list<OutputMember> after = {});

}  // namespace vorn::json
