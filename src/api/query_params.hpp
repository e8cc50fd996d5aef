// The query string of a request target, decoded: `name=value` pairs split on '&', '+' read as a
// blank, percent escapes decoded, invalid UTF-8 replaced. Repeated names keep every value in
// order; a blank value counts as absent for value(), as browsers' empty form fields do.
// Immutable after parsing; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::api {

class QueryParams {
 public:
  QueryParams() = default;
  explicit QueryParams(std::string_view query);

  // The first non-blank value of `name`.
  std::optional<std::string> value(std::string_view name) const;
  std::string value_or(std::string_view name, std::string fallback) const;
  // Every non-blank value of `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return value(name).has_value(); }
  // The first value as a decimal integer (optional sign, surrounding blanks allowed); `fallback`
  // when absent. InvalidInput naming the parameter when it is not an integer.
  std::int64_t integer(std::string_view name, std::int64_t fallback) const;
  // Every pair as it appeared, blank values included.
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decodes one query component ('+' is a blank); invalid UTF-8 is replaced.
std::string decode_query_component(std::string_view text);

}  // namespace pelorin::api
