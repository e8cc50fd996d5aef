/*
 * Applies a list of add, remove and replace operations to a copy of a JSON state. Each operation's
 * path, in array or pointer form, is first split into segments; the walk then follows all but the
 * last of them to the parent container, and the last one names the place to change. Every failure
 * is thrown as PatchError, which abandons the copy with whatever was already applied to it.
 */
#include "clients/codex/json_patch.hpp"

#include <charconv>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace pelorin::codex {
namespace {

// A path segment: an object key or array index from a JSON Pointer (always text), or an element
// of an array path (text or a non-negative integer).
using Segment = std::variant<std::string, std::size_t>;

// Decodes in a single pass, so the output of one escape is not read as the start of another: "~01"
// becomes "~1", not "/". A ~ followed by anything else stays as it is.
std::string unescape(std::string segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '~' && i + 1 < segment.size() && segment[i + 1] == '1') {
      out += '/';
      ++i;
    } else if (segment[i] == '~' && i + 1 < segment.size() && segment[i + 1] == '0') {
      out += '~';
      ++i;
    } else {
      out += segment[i];
    }
  }
  return out;
}

// Both path forms end up as segments. Pointer segments are always text, even "0", because only the
// container they meet decides whether they are a key or an index.
std::vector<Segment> split_path(const Json& path) {
  std::vector<Segment> segments;
  if (path.is_array()) {
    for (const auto& key : path) {
      if (key.is_string()) {
        segments.emplace_back(key.get<std::string>());
      } else if (key.is_number_unsigned()) {
        // Negative and fractional numbers fail this test and are refused.
        segments.emplace_back(key.get<std::size_t>());
      } else {
        throw PatchError("patch path element is not a key or an index");
      }
    }
    return segments;
  }
  if (!path.is_string()) throw PatchError("patch path is neither an array nor a pointer");
  const std::string& pointer = path.get_ref<const std::string&>();
  // An empty pointer, like an empty array, gives no segments and so means the whole state.
  if (pointer.empty()) return segments;
  if (pointer.front() != '/') throw PatchError("patch pointer does not start with /");
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = pointer.find('/', start);
    // On the last segment slash is npos, and substr cuts the huge count down to the rest of the
    // text. Empty segments are kept as empty keys: "/a//b" gives "a", "" and "b".
    segments.emplace_back(unescape(pointer.substr(start, slash - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

// An array index: a non-negative integer, or its decimal digits.
std::size_t index_of(const Segment& segment) {
  if (const auto* number = std::get_if<std::size_t>(&segment)) return *number;
  const std::string& text = std::get<std::string>(segment);
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  // The whole text must be digits that fit: "2x", "-1" and an overflowing number are refused,
  // while "02" is read as 2.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw PatchError("bad array index in patch path");
  }
  return index;
}

// Text such as "0" is a valid member name; an integer from an array path is not.
const std::string& key_of(const Segment& segment) {
  if (const auto* key = std::get_if<std::string>(&segment)) return *key;
  throw PatchError("an index cannot address an object member");
}

// Goes one step down and returns a reference into the parent, so later changes land in the tree
// itself. Missing containers on the way are not created.
Json& child(Json& parent, const Segment& segment) {
  if (parent.is_array()) {
    const std::size_t index = index_of(segment);
    if (index >= parent.size()) throw PatchError("patch path index out of range");
    return parent[index];
  }
  if (parent.is_object()) {
    const auto found = parent.find(key_of(segment));
    if (found == parent.end()) throw PatchError("patch path names a missing key");
    return *found;
  }
  throw PatchError("patch path goes through a scalar");
}

const Json& value_of(const Json& operation) {
  const auto value = operation.find("value");
  if (value == operation.end()) throw PatchError("patch operation without a value");
  return *value;
}

// Carries out one operation in place. Op and path are checked before anything is touched.
void apply_one(Json& state, const Json& operation) {
  if (!operation.is_object()) throw PatchError("patch operation is not an object");
  const auto op_field = operation.find("op");
  const auto path_field = operation.find("path");
  if (op_field == operation.end() || !op_field->is_string() || path_field == operation.end()) {
    throw PatchError("patch operation without op or path");
  }
  const std::string& op = op_field->get_ref<const std::string&>();
  if (op != "add" && op != "remove" && op != "replace") throw PatchError("unsupported patch op " + op);
  const std::vector<Segment> segments = split_path(*path_field);
  // The whole state has no parent to edit, so it is handled before the walk.
  if (segments.empty()) {
    if (op != "replace") throw PatchError("only replace may target the whole state");
    state = value_of(operation);
    return;
  }
  Json* parent = &state;
  // Stops one segment early: for ["turns", 2, "status"] the parent is state["turns"][2], and
  // "status" is left for the code below.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) parent = &child(*parent, segments[i]);
  const Segment& last = segments.back();

  if (parent->is_array()) {
    const auto* text = std::get_if<std::string>(&last);
    // "-" means the place after the last element, and has this meaning in arrays only; in an
    // object it is an ordinary key.
    const bool at_end = text && *text == "-";
    if (op == "add") {
      const std::size_t index = at_end ? parent->size() : index_of(last);
      // An index equal to the size is allowed here, unlike below: with 3 elements, 0 to 3 are
      // valid and 3 appends just as "-" does.
      if (index > parent->size()) throw PatchError("patch add index out of range");
      parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(index), value_of(operation));
      return;
    }
    if (at_end) throw PatchError("- names no element");
    const std::size_t index = index_of(last);
    if (index >= parent->size()) throw PatchError("patch index out of range");
    if (op == "remove") {
      parent->erase(index);
    } else {
      (*parent)[index] = value_of(operation);
    }
    return;
  }
  if (parent->is_object()) {
    const std::string& key = key_of(last);
    if (op == "remove") {
      // erase returns how many members it removed, so 0 means the key was not there.
      if (parent->erase(key) == 0) throw PatchError("patch removes a missing key");
    } else {
      (*parent)[key] = value_of(operation);
    }
    return;
  }
  throw PatchError("patch parent is a scalar");
}

}  // namespace

Json apply_patches(const Json& state, const Json& patches) {
  if (!patches.is_array()) throw PatchError("patches are not an array");
  // Working on a copy is what makes a change all or nothing: if the third operation throws, the
  // first two vanish with the copy. The price is a full copy of the state per call.
  Json result = state;
  for (const auto& operation : patches) apply_one(result, operation);
  return result;
}

}  // namespace pelorin::codex
