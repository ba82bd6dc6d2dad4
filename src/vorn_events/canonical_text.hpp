#pragma once
#include <string>
#include <string_view>

namespace vorn::events {

// The canonical text of a JSON text that is already in canonical shape
// (keys strictly ascending, no escapes, integers only, NFC text), found in
// one pass over the text without building a value tree: the text minus its
// whitespace. Returns false for anything else, and the caller then takes the
// full path (parse, then canonicalise), which also words every error; so
// this path never decides an outcome, it only skips work.
//
// On success `canonical` views either `text` itself or `scratch`.
// `utf16_length` receives the canonical text's length in UTF-16 units.
[[nodiscard]] bool canonical_from_text(std::string_view text, std::string& scratch, std::string_view& canonical,
                                       std::size_t& utf16_length);

// The same for each member value of a top-level object, in key order:
// `visit(key, canonical)` is called per member. Returns false (having
// visited some members, perhaps) when the text is not in canonical shape or
// is not an object. `visit` also receives each text's UTF-16 length.
template <class Visit>
[[nodiscard]] bool canonical_members_from_text(std::string_view text, std::string& scratch, Visit&& visit);

namespace detail {

// Scans JSON text in canonical shape; the building block of both entries.
class CanonicalScanner {
 public:
  CanonicalScanner(std::string_view text, std::string& scratch)
      : p_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {}

  // One whole value (skipping whitespace around it only when `outer`), inside
  // `depth` containers already open: levels count from the top of the text,
  // as the reader counts them.
  bool value(std::string_view& canonical, int depth);
  bool at_end();
  bool consume(char c);
  bool key(std::string_view& key, std::string_view previous, bool first);
  // Bytes minus UTF-16 units of everything scanned so far.
  std::size_t utf16_surplus() const { return utf16_surplus_; }
  void reset_utf16_surplus() { utf16_surplus_ = 0; }

 private:
  bool any(int depth);
  bool string(bool is_key, std::string_view* out, std::string_view previous, bool first);
  bool number();
  bool literal(std::string_view word);
  void skip_whitespace();

  const char* p_;
  const char* end_;
  std::string& scratch_;
  const char* flushed_ = nullptr;  // input copied to scratch up to here
  bool copying_ = false;
  bool copied_ = false;
  std::size_t utf16_surplus_ = 0;
};

}  // namespace detail

template <class Visit>
bool canonical_members_from_text(std::string_view text, std::string& scratch, Visit&& visit) {
  detail::CanonicalScanner scan(text, scratch);
  if (!scan.consume('{')) return false;
  if (scan.consume('}')) return scan.at_end();
  std::string_view previous;
  for (bool first = true;; first = false) {
    std::string_view key;
    if (!scan.key(key, previous, first) || !scan.consume(':')) return false;
    std::string_view canonical;
    scan.reset_utf16_surplus();
    if (!scan.value(canonical, 1)) return false;
    if (!visit(key, canonical, canonical.size() - scan.utf16_surplus())) return false;
    previous = key;
    if (scan.consume(',')) continue;
    if (scan.consume('}')) return scan.at_end();
    return false;
  }
}

}  // namespace vorn::events
