#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace vorn {

// Engine errors are values: a message that the binding turns into ValueError.
template <class T>
using Result = std::expected<T, std::string>;

// A failed result: the message, or a subsystem's prefix ("world-epoch: ")
// and the message.
inline std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }
inline std::unexpected<std::string> fail(std::string_view prefix, std::string_view message) {
  std::string text(prefix);
  text += message;
  return std::unexpected(std::move(text));
}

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
