#include "names.hpp"

#include "limits.hpp"
#include "messages.hpp"
#include "vorn_text/nfc.hpp"
#include "vorn_text/utf.hpp"

namespace vorn::ruleset {

Result<void> assert_clean_name(std::string_view name, std::string_view label) {
  if (name == "__proto__") return fail(msg::forbidden_name(label));
  if (name.empty()) return fail(msg::empty_name(label));
  // Bytes bound UTF-16 units from above: only long texts need counting.
  if (name.size() > MAX_NAME_UTF16 && text::utf16_length(name) > MAX_NAME_UTF16) return fail(msg::long_name(label));
  if (!text::is_nfc(name)) return fail(msg::non_nfc_name(label));
  return {};
}

Result<void> validate_target_ref(std::string_view ref, bool each_allowed) {
  if (ref == "actor" || ref == "self" || ref == "target") return {};
  if (ref == "each") {
    if (each_allowed) return {};
    return fail(msg::EACH_OUTSIDE_FOREACH);
  }
  return fail(msg::unknown_target(ref));
}

Result<std::string_view> resolve_target_rc(std::string_view ref, const EvalContext& context) {
  if (ref == "actor" || ref == "self") return context.actor;
  if (ref == "target") {
    if (!context.target) return fail(msg::NO_TARGET);
    return *context.target;
  }
  if (ref == "each") {
    if (!context.each) return fail(msg::NO_EACH_BINDING);
    return *context.each;
  }
  return fail(msg::unknown_target(ref));
}

Result<const CheckQuantities*> require_q(const CheckQuantities* quantities, std::string_view label) {
  if (quantities == nullptr) return fail(msg::not_in_trigger(label));
  return quantities;
}

const json::Value* field(const json::Value* node, std::string_view key) {
  if (node == nullptr || !node->is_object()) return nullptr;
  return node->find(key);
}

std::optional<std::string_view> string_field(const json::Value* node, std::string_view key) {
  const json::Value* v = field(node, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace vorn::ruleset
