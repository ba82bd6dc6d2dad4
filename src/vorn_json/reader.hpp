#pragma once
#include <string_view>

#include "vorn_base/limits.hpp"
#include "vorn_base/result.hpp"
#include "value.hpp"

namespace vorn::json {

// Where a document's strings and keys live. Borrowed: those without an
// escape point into the text, which must then outlive the document (a call
// that parses its own argument, say); it spares copying most of the text.
enum class Strings : bool { Copied, Borrowed };

// Parses exactly one JSON value from UTF-8 bytes. The error text is the
// description followed by " at line L column C". `levels_above`: the
// levels of nesting the value will sit under (a member of an input that
// another entry will read), which count against the nesting limit.
[[nodiscard]] Result<Document> parse(std::string_view text, Strings strings = Strings::Copied, int levels_above = 0);

// An entry's JSON argument, borrowed for the call; its errors name the
// argument: "bad <label> json: ...".
[[nodiscard]] Result<Document> parse_argument(std::string_view text, std::string_view label,
                                              Strings strings = Strings::Borrowed, int levels_above = 0);

}  // namespace vorn::json
