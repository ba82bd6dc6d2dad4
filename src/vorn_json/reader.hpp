#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "vorn_base/limits.hpp"
#include "vorn_base/result.hpp"
#include "value.hpp"

namespace vorn::json {

// Where a document's strings and keys live. Borrowed: those without an
// escape point into the text, which must then outlive the document (a call
// that parses its own argument, say); it spares copying most of the text.
// BorrowedWithText: borrowed, and each container also keeps where its text
// lies (see Source), so that the writer copies the ones still unchanged: for
// a call that writes back much of what it read. The records cost memory
// and time, so a text that is only read takes plain Borrowed.
enum class Strings : std::uint8_t { Copied, Borrowed, BorrowedWithText };

// Parses exactly one JSON value from UTF-8 bytes. The error text is the
// description followed by " at line L column C". `levels_above`: the
// levels of nesting the value will sit under (a member of an input that
// another entry will read), which count against the nesting limit.
[[nodiscard]] Result<Document> parse(std::string_view text, Strings strings = Strings::Copied, int levels_above = 0);

// A member of the top object whose value the caller holds already, read
// from these same bytes before: a whole object or array, which ends at its
// own closing bracket, so text that starts with the bytes holds exactly that
// value, valid as it was then. A server sends the same ruleset and player
// map every frame; stepping over them spares reading them again.
struct KnownMember {
  std::string_view key;
  std::string_view bytes;  // empty: none
  Value value;             // what the bytes read as, kept by the caller
};

// As parse (strings borrowed), except that a top-level member under a known
// key, written without escapes, whose value's text starts with that
// member's bytes is stepped over and read as its value.
[[nodiscard]] Result<Document> parse_knowing(std::string_view text, std::span<const KnownMember> known);

// An entry's JSON argument, borrowed for the call; its errors name the
// argument: "bad <label> json: ...".
[[nodiscard]] Result<Document> parse_argument(std::string_view text, std::string_view label,
                                              Strings strings = Strings::Borrowed, int levels_above = 0);

}  // namespace vorn::json
