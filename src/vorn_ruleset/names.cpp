/*
 * Checks property and tag names, compiles target references from their names, resolves them
 * against an evaluation context, and confirms that check quantities are present; each failure
 * returns a message built from the given label.
 */
#include "names.hpp"

#include <utility>

#include "limits.hpp"
#include "messages.hpp"
#include "vorn_text/nfc.hpp"
#include "vorn_text/utf.hpp"

namespace vorn::ruleset {

// The checks run in a fixed order, so "__proto__" reports as forbidden and an empty name as empty
// before any length or normalization check.
Result<void> assert_clean_name(std::string_view name, std::string_view label) {
  if (name == "__proto__") return fail(msg::forbidden_name(label));
  if (name.empty()) return fail(msg::empty_name(label));
  // Bytes bound UTF-16 units from above: only long texts need counting.
  if (name.size() > MAX_NAME_UTF16 && text::utf16_length(name) > MAX_NAME_UTF16) return fail(msg::long_name(label));
  // NFC is tested last, only on names already known to be non-empty and short enough.
  if (!text::is_nfc(name)) return fail(msg::non_nfc_name(label));
  return {};
}

Result<TargetRef> compile_target_ref(std::string_view ref, bool each_allowed) {
  std::optional<TargetRef> known = from_name<TargetRef>(TARGET_REFS, ref);
  if (!known) return fail(msg::unknown_target(ref));
  if (*known == TargetRef::Each && !each_allowed) return fail(msg::EACH_OUTSIDE_FOREACH);
  return *known;
}

Result<std::string_view> resolve_target(TargetRef ref, const EvalContext& context) {
  switch (ref) {
    case TargetRef::Actor:
    // Actor and Self both resolve to the acting entity.
    case TargetRef::Self: return context.actor;
    case TargetRef::Target:
      if (!context.target) return fail(msg::NO_TARGET);
      return *context.target;
    case TargetRef::Each:
      if (!context.each) return fail(msg::NO_EACH_BINDING);
      return *context.each;
  }
  // Each of the four enumerators returns inside the switch.
  std::unreachable();
}

Result<const CheckQuantities*> require_q(const CheckQuantities* quantities, std::string_view label) {
  // A null pointer means the caller is not inside a trigger.
  if (quantities == nullptr) return fail(msg::not_in_trigger(label));
  return quantities;
}

}  // namespace vorn::ruleset
