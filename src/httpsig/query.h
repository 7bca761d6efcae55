// Query strings of request targets in the form encoding (name=value pairs joined by "&",
// "+" for a space, percent escapes), as the "@query-param" component reads them. Every
// request with a query has it checked, so the check builds nothing; only a covered
// "@query-param" has the pairs read. Pure functions and values; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "httpsig/ordered_map.h"

namespace ciconfig::httpsig {

// Whether `raw_query` reads as name=value pairs: every "%" begins an escape of two hex
// digits. One pass over the text, nothing built.
bool IsWellFormedQuery(std::string_view raw_query);

// The most parameters of a query that "@query-param" looks through. Far above any real
// query; a target of 1 MiB could otherwise hold half a million.
inline constexpr size_t kMaxQueryParams = 1024;

// The parameters of a well-formed query by name, for "@query-param": names in their
// percent-encoded form (AppendQueryEncoded), values as received. Empty pieces between "&" are
// skipped. Refers to the query's text, which must outlive it.
class QueryParams {
 public:
  // Reads `raw_query`, which IsWellFormedQuery accepts. Fails with "query with more than
  // 1024 parameters" beyond kMaxQueryParams, after counting no further than that.
  static Result<QueryParams> Read(std::string_view raw_query);

  // The values of the parameter whose encoded name is `encoded_name`, in order, as received;
  // nullptr when the query has none.
  const std::vector<std::string_view>* Find(std::string_view encoded_name) const;

 private:
  OrderedMap<std::vector<std::string_view>> by_name_;
};

// Appends a name or value of a well-formed query, decoded from the form encoding, in its
// percent-encoded form: every byte but ASCII letters, digits and "-", ".", "_", "~" as %XX.
void AppendQueryEncoded(std::string& out, std::string_view form_encoded);

}  // namespace ciconfig::httpsig
