#pragma once
#include <string_view>

#include "result.hpp"
#include "value.hpp"

namespace vorn::json {

// Nesting limit of arrays and objects together; opening one more level fails.
inline constexpr int MAX_NESTING = 127;

// Where a document's strings and keys live. Borrowed: those without an
// escape point into the text, which must then outlive the document (a call
// that parses its own argument, say); it spares copying most of the text.
enum class Strings : bool { Copied, Borrowed };

// Parses exactly one JSON value from UTF-8 bytes. The error text is the
// description followed by " at line L column C".
[[nodiscard]] Result<Document> parse(std::string_view text, Strings strings = Strings::Copied);

}  // namespace vorn::json
