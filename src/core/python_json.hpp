// JSON text exactly as Python's json.dumps writes it with its defaults plus sort_keys=True:
// ", " and ": " separators, ASCII-only output (\uXXXX escapes, surrogate pairs), Python's
// float repr, NaN/Infinity spelled as Python does. Some ids and fingerprints hash this text.
#pragma once

#include <string>

#include "core/json_fwd.hpp"

namespace pelorin {

struct PythonJsonOptions {
  bool sort_keys = true;
  bool ensure_ascii = true;
  bool compact = false;  // separators (",", ":") instead of (", ", ": ")
};

// Text that is not valid UTF-8 (which no Python string can hold) throws std::invalid_argument.
std::string python_json_dumps(const Json& value, PythonJsonOptions options = {});

}  // namespace pelorin
