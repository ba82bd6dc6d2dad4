// The reader and the writer: any text either fails with a positioned
// message or parses to a tree that the writer turns into text that parses
// back to the same tree (written twice, the texts agree). Read with its
// strings borrowed, where the writer copies whatever it would write the
// same, a text comes out as it does when written afresh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn_json/reader.hpp"
#include "vorn_json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = vorn::json::parse(text);
  if (!first) {
    if (first.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  std::string written = vorn::json::to_string(first->root);
  auto second = vorn::json::parse(written);
  if (!second) std::abort();
  if (vorn::json::to_string(second->root) != written) std::abort();
  auto borrowed = vorn::json::parse(text, vorn::json::Strings::BorrowedWithText);
  if (!borrowed || vorn::json::to_string(borrowed->root) != written) std::abort();
  auto borrowed_again = vorn::json::parse(written, vorn::json::Strings::BorrowedWithText);
  if (!borrowed_again || vorn::json::to_string(borrowed_again->root) != written) std::abort();
  return 0;
}
