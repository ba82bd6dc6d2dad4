#pragma once
#include <expected>
#include <string>

namespace vorn {

// Engine errors are values: a message that the binding turns into ValueError.
template <class T>
using Result = std::expected<T, std::string>;

// Propagates an error result, keeping the happy path straight.
#define VORN_TRY(var, expr)                                   \
  auto var##_result_ = (expr);                                \
  if (!var##_result_) return std::unexpected(std::move(var##_result_.error())); \
  auto&& var = *var##_result_

// The same for a result without a value.
#define VORN_CHECK(expr)                                                        \
  do {                                                                          \
    if (auto vorn_check_ = (expr); !vorn_check_)                                \
      return std::unexpected(std::move(vorn_check_.error()));                   \
  } while (0)

}  // namespace vorn
