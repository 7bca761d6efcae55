#include "httpsig/signature_base.h"

#include <algorithm>
#include <bitset>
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

// Without a library call per line: a field may have a hundred thousand lines.
std::string_view TrimWhitespace(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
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
  bool scanned = false;               // `lines` came from a scan of the section for this field
  bool gathered = false;              // `lines` came from the pass over the section for all names
  std::optional<std::string> joined;  // the plain value
  std::optional<std::string> byte_sequences;         // the value with "bs"
  bool whole = false;                                // a component with "sf" covers it
  sf::MemberKeys keys;                               // the members that "key" components name
  std::optional<Result<sf::Dictionary>> dictionary;  // the lines read as one dictionary: all
                                                     // of it when `whole`, else the members of
                                                     // `keys`
  std::optional<std::string> canonical;              // the dictionary written back, with "sf"
};

// The fields of one section by lower-case name. The CI server covers one field, which a scan
// finds. When more names are expected, one pass over the section gathers the lines of all of
// them and of nothing else, so a request that covers a thousand of its 40,000 fields costs
// time linear in its size, and memory for the fields covered only.
class FieldSection {
 public:
  explicit FieldSection(const http::Fields& fields) : fields_(fields) {}

  // Announces a name that Lookup will be asked for; the reference holds until the next
  // announcement or lookup.
  CoveredField& Expect(std::string_view name) { return by_name_.FindOrAdd(ascii::ToLower(name)); }

  // The field `name`; the reference holds until the next lookup.
  CoveredField& Lookup(std::string_view name) {
    CoveredField& field = by_name_.FindOrAdd(ascii::ToLower(name));
    if (field.scanned || field.gathered) return field;
    if (!gathered_ && by_name_.size() > kScans) {
      Gather();
      if (field.gathered) return field;
    }
    // A name without lines, or one not expected before the pass: an absent field ends the
    // base, so a scan follows the pass once at most, besides that for Host.
    field.lines = fields_.Values(name);
    field.scanned = true;
    return field;
  }

 private:
  // Up to this many names, a scan for each costs less than the pass for all.
  static constexpr size_t kScans = 2;
  // Name lengths told apart by the pass; longer names share one mark.
  static constexpr size_t kLengths = 64;
  // Up to this many names, the pass compares each line's name with each.
  static constexpr size_t kCompared = 8;

  // One pass over the section for the names known so far.
  void Gather() {
    gathered_ = true;
    // A line whose name has a length that no name known has is passed over at once. A few
    // names are compared where they stand; more are looked up by their hash.
    std::bitset<kLengths + 1> lengths;
    std::vector<std::pair<std::string_view, CoveredField*>> few;
    for (const auto& [name, field] : by_name_) {
      lengths.set(std::min(name.size(), kLengths));
      if (by_name_.size() <= kCompared) few.emplace_back(name, by_name_.Find(name));
    }
    std::string lower;
    for (const http::Fields::Line& line : fields_.lines()) {
      if (!lengths.test(std::min(line.name.size(), kLengths))) continue;
      CoveredField* field = nullptr;
      if (!few.empty()) {
        for (const auto& [name, known] : few) {
          if (ascii::EqualFold(line.name, name)) field = known;
        }
      } else {
        lower.resize(line.name.size());
        std::transform(line.name.begin(), line.name.end(), lower.begin(),
                       [](char c) { return ascii::ToLower(c); });
        field = by_name_.Find(lower);
      }
      if (field == nullptr || field->scanned) continue;
      field->lines.push_back(line.value);
      field->gathered = true;
    }
  }

  const http::Fields& fields_;
  bool gathered_ = false;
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

  // Announces the fields that the components of `signature` cover, and what of each field
  // read as a dictionary they need: each field is read once, for all of them.
  void Expect(const sf::InnerList& signature) {
    for (const sf::Item& component : signature.items) {
      const std::string* name = std::get_if<std::string>(&component.value);
      if (name == nullptr || (!name->empty() && (*name)[0] == '@')) continue;
      CoveredField& field = (HasFlag(component, "tr") ? trailers_ : headers_).Expect(*name);
      ExpectMembers(field, component);
    }
  }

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
      if (!field.dictionary) {
        // "sf" writes the whole dictionary back, so all of it is built; "key" needs only the
        // members named, and the others are checked without being built.
        ExpectMembers(field, component);
        field.dictionary = field.whole ? sf::ParseDictionary(field.lines, budget_)
                                       : sf::ParseDictionary(field.lines, field.keys, budget_);
      }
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

  // Notes what of `field`, read as a dictionary, `component` needs.
  static void ExpectMembers(CoveredField& field, const sf::Item& component) {
    if (HasFlag(component, "sf")) field.whole = true;
    if (const std::string* key = StringParam(component, "key")) field.keys.Add(*key);
  }

  // The lines, each without surrounding white space (and as a byte sequence with `bs`),
  // joined with ", ".
  static std::string JoinLines(const std::vector<std::string_view>& lines, bool bs) {
    std::string value;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) value.append(", ", 2);
      const std::string_view line = TrimWhitespace(lines[i]);
      if (bs) {
        value += ':';
        Base64Append(value, line);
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
  reader.Expect(signature);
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
