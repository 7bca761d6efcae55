#include "httpsig/signature_base.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/quote.h"
#include "httpsig/base64.h"
#include "httpsig/ordered_map.h"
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
  const sf::BareItem* value = component.params.Find(name);
  return value == nullptr ? nullptr : std::get_if<std::string>(value);
}

std::string RequestTarget(const http::Request& request) {
  std::string target = request.path.empty() ? "/" : request.path;
  if (request.has_query) target += "?" + request.raw_query;
  return target;
}

// One field of a section (header or trailer fields) as covered components read it: its
// lines, and each value made from them, made once however many components ask for it.
struct CoveredField {
  std::vector<std::string_view> lines;
  bool scanned = false;  // found by a scan of the whole section, so `lines` is complete
  std::optional<std::string> joined;                 // the plain value
  std::optional<std::string> byte_sequences;         // the value with "bs"
  std::optional<Result<sf::Dictionary>> dictionary;  // the lines read as one dictionary
  std::optional<std::string> canonical;              // the dictionary written back, with "sf"
};

// The fields of one section by lower-case name. The CI server covers one field, which a scan
// finds; from the third name on, one pass over the section indexes every name, so a request
// that covers tens of thousands of fields costs time linear in its size.
class FieldSection {
 public:
  explicit FieldSection(const http::Fields& fields) : fields_(fields) {}

  // The field `name`; the reference holds until the next lookup.
  CoveredField& Lookup(std::string_view name) {
    std::string lower = ascii::ToLower(name);
    if (CoveredField* known = by_name_.Find(lower)) return *known;
    if (!indexed_ && scans_ < kScans) {
      ++scans_;
      CoveredField& field = by_name_.FindOrAdd(std::move(lower));
      field.lines = fields_.Values(name);
      field.scanned = true;
      return field;
    }
    if (!indexed_) Index();
    return by_name_.FindOrAdd(std::move(lower));
  }

 private:
  static constexpr int kScans = 2;

  void Index() {
    indexed_ = true;
    for (const http::Fields::Line& line : fields_.lines()) {
      CoveredField& field = by_name_.FindOrAdd(ascii::ToLower(line.name));
      if (!field.scanned) field.lines.push_back(line.value);
    }
  }

  const http::Fields& fields_;
  int scans_ = 0;
  bool indexed_ = false;
  OrderedMap<CoveredField> by_name_;
};

// The values of the covered components of one request. Each field and the query are read
// once, however many components name them, so the work before the signature check stays
// linear in the request's size.
class ComponentReader {
 public:
  ComponentReader(const http::Request& request, sf::ElementBudget& budget)
      : request_(request),
        budget_(budget),
        headers_(request.headers),
        trailers_(request.trailers) {}

  // Passes the values of `component`, one per line of the base, to `line`, which returns an
  // error to stop.
  template <typename Line>
  Error Values(const sf::Item& component, Line&& line) {
    if (Error e = CheckComponent(component)) return e;
    const std::string& name = std::get<std::string>(component.value);
    // A request has no associated request whose fields could be taken.
    if (HasFlag(component, "req")) {
      return Malformed("required field " + name + " but no associated message");
    }
    if (name == "@query-param") return QueryParamValues(component, line);
    if (!name.empty() && name[0] == '@') {
      Result<std::string> value = DerivedValue(name);
      if (!value.ok()) return value.error();
      return line(value.value());
    }
    Result<const std::string*> value = FieldValue(component, name);
    if (!value.ok()) return value.error();
    return line(*value.value());
  }

 private:
  std::string Host() {
    const CoveredField& host = headers_.Lookup("Host");
    return host.lines.empty() ? std::string() : std::string(host.lines.front());
  }

  Result<std::string> DerivedValue(const std::string& name) {
    const http::Request& r = request_;
    if (name == "@method") return r.method;
    if (name == "@target-uri") {
      return "http://" + Host() + r.raw_path + (r.has_query ? "?" + r.raw_query : "");
    }
    if (name == "@authority") return Host();
    if (name == "@scheme") return std::string("http");
    if (name == "@request-target") return RequestTarget(r);
    if (name == "@path") return r.raw_path.empty() ? "/" : r.raw_path;
    if (name == "@query") return "?" + r.raw_query;
    return Malformed("derived header " + name + " not found");
  }

  template <typename Line>
  Error QueryParamValues(const sf::Item& component, Line& line) {
    const std::string* name = StringParam(component, "name");
    if (name == nullptr) return Malformed("missing \"name\" parameter on component @query-param");
    // The query is read only for this component, once, however many name it.
    if (!query_) {
      Result<QueryParams> read = QueryParams::Read(request_.raw_query);
      if (!read.ok()) return Malformed(read.error().message());
      query_ = std::move(read).value();
    }
    // The name parameter holds the encoded form of the query parameter's name.
    const std::vector<std::string_view>* values = query_->Find(*name);
    if (values == nullptr) return Malformed("query parameter " + *name + " not found");
    std::string encoded;
    for (const std::string_view value : *values) {
      encoded.clear();
      AppendQueryEncoded(encoded, value);
      if (Error e = line(encoded)) return e;
    }
    return {};
  }

  // The value of a field component, made once per field and form.
  Result<const std::string*> FieldValue(const sf::Item& component, const std::string& name) {
    // Messages name the field in lower case.
    const auto lower = [&name] { return ascii::ToLower(name); };
    CoveredField& field = (HasFlag(component, "tr") ? trailers_ : headers_).Lookup(name);
    if (field.lines.empty()) {
      // The Content-Digest field is the one that ties the body to the signature: without it
      // the body cannot be checked, whichever step notices first.
      const Error::Code code = ascii::EqualFold(name, "content-digest")
                                   ? Error::Code::kDigestMismatch
                                   : Error::Code::kMalformedSignature;
      return Error(code, "header " + lower() + " not found");
    }
    const bool sf = HasFlag(component, "sf");
    const bool bs = HasFlag(component, "bs");
    const std::string* key = StringParam(component, "key");
    if (bs && sf) return Malformed("the \"bs\" and \"sf\" flags are incompatible");
    // A byte-sequence value has no members to select.
    if (bs && key != nullptr) return Malformed("the \"bs\" and \"key\" flags are incompatible");

    if (key != nullptr || sf) {
      if (!field.dictionary) field.dictionary = sf::ParseDictionary(field.lines, budget_);
      const Result<sf::Dictionary>& dict = *field.dictionary;
      if (!dict.ok()) {
        return Malformed("could not unmarshal " + lower() +
                         ", possibly not a structured field: " + dict.error().message());
      }
      if (key != nullptr) {
        const sf::Member* member = dict.value().Find(*key);
        if (member == nullptr) {
          return Malformed("cannot find member " + *key + " of dictionary " + lower());
        }
        Result<std::string> text = sf::Serialize(*member);
        if (!text.ok()) return Malformed("could not re-marshal " + lower());
        scratch_ = std::move(text).value();
        return &scratch_;
      }
      if (!field.canonical) {
        Result<std::string> text = sf::Serialize(dict.value());
        if (!text.ok()) return Malformed("could not re-marshal " + lower());
        field.canonical = std::move(text).value();
      }
      return &*field.canonical;
    }
    std::optional<std::string>& value = bs ? field.byte_sequences : field.joined;
    if (!value) value = JoinLines(field.lines, bs);
    return &*value;
  }

  // The lines, each without surrounding white space (and as a byte sequence with `bs`),
  // joined with ", ".
  static std::string JoinLines(const std::vector<std::string_view>& lines, bool bs) {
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
    return value;
  }

  const http::Request& request_;
  // Shared by the dictionaries read, so that many fields cannot each hold the most one may.
  sf::ElementBudget& budget_;
  FieldSection headers_;
  FieldSection trailers_;
  // The query's parameters, from the first "@query-param".
  std::optional<QueryParams> query_;
  // The value of the last "key" component.
  std::string scratch_;
};

Error TooLarge() { return Error("signature base too large"); }

constexpr size_t kLargeBaseBytes = 64 * 1024;

}  // namespace

bool HasFlag(const sf::Item& component, std::string_view name) {
  const sf::BareItem* value = component.params.Find(name);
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
                                                 const sf::Item& component) {
  std::vector<std::string> values;
  sf::ElementBudget budget;
  Error e = ComponentReader(request, budget).Values(component, [&values](std::string_view value) {
    values.emplace_back(value);
    return Error();
  });
  if (e) return e;
  return values;
}

Result<std::string> SignatureBase(const http::Request& request, const sf::InnerList& signature) {
  sf::ElementBudget budget;
  return SignatureBase(request, signature, budget);
}

Result<std::string> SignatureBase(const http::Request& request, const sf::InnerList& signature,
                                  sf::ElementBudget& budget) {
  ComponentReader reader(request, budget);
  std::string base;
  base.reserve(512);
  std::string identifier;
  for (const sf::Item& component : signature.items) {
    if (Error e = CheckComponent(component)) return e;
    identifier.clear();
    if (sf::SerializeTo(identifier, component)) {
      return Malformed("could not marshal " + sf::PlainText(component.value));
    }
    // Each value makes one line: the identifier, ": ", the value and a line feed. A
    // component with many values (a query parameter given over and over) repeats a long
    // identifier as often, so the identifiers count against the limit as much as the values.
    Error e = reader.Values(component, [&](std::string_view value) {
      const size_t line_size = identifier.size() + value.size() + 3;
      if (line_size > kMaxSignatureBaseBytes - base.size()) return TooLarge();
      // A base far larger than requests carry gets its largest size at once: growing it step
      // by step would copy it and take fresh pages for it twice over.
      if (base.size() + line_size > base.capacity() && base.capacity() >= kLargeBaseBytes) {
        base.reserve(kMaxSignatureBaseBytes);
      }
      base += identifier;
      base += ": ";
      base += value;
      base += '\n';
      return Error();
    });
    if (e) return e;
  }
  base += "\"@signature-params\": ";
  if (Error e = sf::SerializeTo(base, signature)) {
    return Malformed("could not marshal inner list: " + e.message());
  }
  if (base.size() > kMaxSignatureBaseBytes) return TooLarge();
  return base;
}

}  // namespace ciconfig::httpsig
