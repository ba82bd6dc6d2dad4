/*
 * Builds an entry's result object: write_result sizes one buffer and writes the opening brace,
 * then append_result_tail adds the `before` members, an optional "state" member holding the
 * written world, the `after` members and the closing brace.
 */
#include "result_text.hpp"

#include "buffers.hpp"
#include "sink.hpp"
#include "writer.hpp"

namespace vorn::json {

// For an 8000-byte input: 8000 + 1000 + 4096 = 13096 bytes.
std::size_t result_capacity(std::size_t input_size) { return input_size + input_size / 8 + 4096; }

void append_result_tail(std::string& out, std::initializer_list<OutputMember> before, const Value* state,
                        std::initializer_list<OutputMember> after) {
  bool first = true;
  auto put_member = [&first](Sink& sink, const OutputMember& m) {
    if (!first) sink.put(',');
    first = false;
    put_quoted(m.key, sink);
    sink.put(':');
    sink.put(m.json);
  };
  {
    Sink sink(out);
    for (const OutputMember& m : before) put_member(sink, m);
    if (state != nullptr) {
      if (!first) sink.put(',');
      first = false;
      sink.put(std::string_view("\"state\":"));
    }
  }
  // The first sink is closed before this, since a live sink leaves the string padded to its
  // capacity until it trims on closing.
  if (state != nullptr) write(*state, out);
  Sink sink(out);
  for (const OutputMember& m : after) put_member(sink, m);
  sink.put('}');
}

std::string write_result(std::size_t input_size, std::initializer_list<OutputMember> before, const Value* state,
                         std::initializer_list<OutputMember> after) {
  std::size_t room = result_capacity(input_size);
  // Four bytes more per member: two quotes, the colon and a comma.
  for (const OutputMember& m : before) room += m.key.size() + m.json.size() + 4;
  for (const OutputMember& m : after) room += m.key.size() + m.json.size() + 4;
  std::string out = text_buffer(room);
  out.push_back('{');
  append_result_tail(out, before, state, after);
  return out;
}

}  // namespace vorn::json
