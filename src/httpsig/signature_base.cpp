#include "httpsig/signature_base.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/quote.h"
#include "httpsig/base64.h"
#include "httpsig/query.h"

namespace ciconfig::httpsig {
namespace {

// A covered component whose value cannot be produced from the request.
Error Malformed(std::string text) {
  return Error(Error::Code::kMalformedSignature, std::move(text));
}

std::string_view TrimWhitespace(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

const std::string* StringParam(const sf::Item& component, std::string_view name) {
  const sf::BareItem* value = sf::Find(component.params, name);
  return value == nullptr ? nullptr : std::get_if<std::string>(value);
}

std::string RequestTarget(const http::Request& request) {
  std::string target = request.path.empty() ? "/" : request.path;
  if (request.has_query) target += "?" + request.raw_query;
  return target;
}

Result<std::vector<std::string>> QueryParamValues(const sf::Item& component,
                                                  const std::vector<QueryParam>& query) {
  const std::string* name = StringParam(component, "name");
  if (name == nullptr) return Malformed("missing \"name\" parameter on component @query-param");
  // The name parameter holds the encoded form of the query parameter's name.
  std::vector<std::string> values;
  for (const QueryParam& param : query) {
    if (PercentEncode(param.name) == *name) values.push_back(PercentEncode(param.value));
  }
  if (values.empty()) return Malformed("query parameter " + *name + " not found");
  return values;
}

Result<std::vector<std::string>> DerivedValues(const http::Request& request,
                                               const sf::Item& component, const std::string& name,
                                               const std::vector<QueryParam>& query_params) {
  const std::string query = request.has_query ? "?" + request.raw_query : "";
  if (name == "@method") return std::vector<std::string>{request.method};
  if (name == "@target-uri") {
    return std::vector<std::string>{"http://" + request.headers.Get("Host") + request.raw_path +
                                    query};
  }
  if (name == "@authority") return std::vector<std::string>{request.headers.Get("Host")};
  if (name == "@scheme") return std::vector<std::string>{"http"};
  if (name == "@request-target") return std::vector<std::string>{RequestTarget(request)};
  if (name == "@path") {
    return std::vector<std::string>{request.raw_path.empty() ? "/" : request.raw_path};
  }
  if (name == "@query") return std::vector<std::string>{"?" + request.raw_query};
  if (name == "@query-param") return QueryParamValues(component, query_params);
  return Malformed("derived header " + name + " not found");
}

Result<sf::Dictionary> FieldDictionary(const std::vector<std::string_view>& lines,
                                       const std::string& field) {
  Result<sf::Dictionary> dict = sf::ParseDictionary(lines);
  if (!dict.ok()) {
    return Malformed("could not unmarshal " + field +
                     ", possibly not a structured field: " + dict.error().message());
  }
  return dict;
}

Result<std::vector<std::string>> FieldValues(const http::Request& request,
                                             const sf::Item& component, const std::string& name) {
  // Messages name the field in lower case.
  const auto field = [&name] { return ascii::ToLower(name); };
  const http::Fields& fields = HasFlag(component, "tr") ? request.trailers : request.headers;
  const std::vector<std::string_view> lines = fields.Values(name);
  if (lines.empty()) {
    // The Content-Digest field is the one that ties the body to the signature: without it
    // the body cannot be checked, whichever step notices first.
    const Error::Code code = ascii::EqualFold(name, "content-digest")
                                 ? Error::Code::kDigestMismatch
                                 : Error::Code::kMalformedSignature;
    return Error(code, "header " + field() + " not found");
  }
  const bool sf = HasFlag(component, "sf");
  const bool bs = HasFlag(component, "bs");
  const std::string* key = StringParam(component, "key");
  if (bs && sf) return Malformed("the \"bs\" and \"sf\" flags are incompatible");
  // A byte-sequence value has no members to select.
  if (bs && key != nullptr) return Malformed("the \"bs\" and \"key\" flags are incompatible");

  if (key != nullptr) {
    Result<sf::Dictionary> dict = FieldDictionary(lines, field());
    if (!dict.ok()) return dict.error();
    const sf::Member* member = sf::Find(dict.value(), *key);
    if (member == nullptr)
      return Malformed("cannot find member " + *key + " of dictionary " + field());
    Result<std::string> text = sf::Serialize(*member);
    if (!text.ok()) return Malformed("could not re-marshal " + field());
    return std::vector<std::string>{std::move(text).value()};
  }
  if (sf) {
    Result<sf::Dictionary> dict = FieldDictionary(lines, field());
    if (!dict.ok()) return dict.error();
    Result<std::string> text = sf::Serialize(dict.value());
    if (!text.ok()) return Malformed("could not re-marshal " + field());
    return std::vector<std::string>{std::move(text).value()};
  }
  std::string value;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) value += ", ";
    const std::string_view line = TrimWhitespace(lines[i]);
    if (bs) {
      value += ':';
      value += Base64Encode(line);
      value += ':';
    } else {
      value += line;
    }
  }
  return std::vector<std::string>{std::move(value)};
}

}  // namespace

bool HasFlag(const sf::Item& component, std::string_view name) {
  const sf::BareItem* value = sf::Find(component.params, name);
  const bool* flag = value == nullptr ? nullptr : std::get_if<bool>(value);
  return flag != nullptr && *flag;
}

Error CheckComponent(const sf::Item& component) {
  const std::string* name = std::get_if<std::string>(&component.value);
  if (name == nullptr) return Malformed("malformed field");
  for (const auto& [param, value] : component.params) {
    const bool is_flag = param == "sf" || param == "bs" || param == "tr" || param == "req";
    const bool is_text = param == "key" || param == "name";
    if (!is_flag && !is_text) {
      return Malformed("unknown component parameter " + Quote(param) + " on component " + *name);
    }
    const bool well_typed =
        is_flag ? std::holds_alternative<bool>(value) : std::holds_alternative<std::string>(value);
    if (!well_typed) {
      return Malformed("malformed " + Quote(param) + " parameter on component " + *name);
    }
  }
  return {};
}

Result<std::vector<std::string>> ComponentValues(const http::Request& request,
                                                 const sf::Item& component,
                                                 const std::vector<QueryParam>& query) {
  if (Error e = CheckComponent(component)) return e;
  const std::string& name = std::get<std::string>(component.value);
  // A request has no associated request whose fields could be taken.
  if (HasFlag(component, "req")) {
    return Malformed("required field " + name + " but no associated message");
  }
  if (!name.empty() && name[0] == '@') return DerivedValues(request, component, name, query);
  return FieldValues(request, component, name);
}

Result<std::string> SignatureBase(const http::Request& request, const sf::InnerList& signature,
                                  const std::vector<QueryParam>& query) {
  std::string base;
  base.reserve(512);
  for (const sf::Item& component : signature.items) {
    Result<std::vector<std::string>> values = ComponentValues(request, component, query);
    if (!values.ok()) return values.error();
    size_t added = 0;
    for (const std::string& value : values.value()) added += value.size();
    if (added > kMaxSignatureBaseBytes - std::min(base.size(), kMaxSignatureBaseBytes)) {
      return Error("signature base too large");
    }
    const size_t identifier_start = base.size();
    if (sf::SerializeTo(base, component)) {
      return Malformed("could not marshal " + sf::PlainText(component.value));
    }
    // A component with several values repeats its identifier on each line.
    const std::string identifier =
        values.value().size() > 1 ? base.substr(identifier_start) : std::string();
    for (size_t i = 0; i < values.value().size(); ++i) {
      if (i > 0) base += identifier;
      base += ": ";
      base += values.value()[i];
      base += '\n';
    }
  }
  base += "\"@signature-params\": ";
  if (Error e = sf::SerializeTo(base, signature)) {
    return Malformed("could not marshal inner list: " + e.message());
  }
  return base;
}

}  // namespace ciconfig::httpsig
