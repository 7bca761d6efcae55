// The signature base of an HTTP message signature (RFC 9421 section 2.5) for a received
// request: one line per covered component value, then the "@signature-params" line. The
// service has no TLS, so derived components use the scheme "http". Pure functions over one
// request; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/message.h"
#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig {

// Checks that `component` is a string whose parameters are among sf, key, bs, tr, req and
// name, with Booleans for sf, bs, tr and req and strings for key and name.
Error CheckComponent(const sf::Item& component);

// Whether the flag parameter `name` (sf, bs, tr or req) is present and true.
bool HasFlag(const sf::Item& component, std::string_view name);

// The values of one covered component in `request`, one per line of the base.
Result<std::vector<std::string>> ComponentValues(const http::Request& request,
                                                 const sf::Item& component);

// The largest signature base that is built (1.5 MiB), "@signature-params" line included. The CI
// server's base is a few hundred bytes; this leaves room for any field of a 1 MiB head in its
// byte-sequence form (4/3 of it) next to the other lines, while a base made by covering a
// large field or target over and over would have the check hash many times what the request
// carries.
inline constexpr size_t kMaxSignatureBaseBytes = 3 * 512 * 1024;

// The signature base for the covered components and signature parameters of `signature`.
// Fails with "signature base too large" as soon as the base would exceed
// kMaxSignatureBaseBytes. Takes time linear in the sizes of the request and the base: each
// field and the query are read once, however many components name them. The fields read as
// dictionaries take what they build from `budget`, or from one of their own: the whole field
// when a component covers it with "sf", else only the members that "key" components name.
Result<std::string> SignatureBase(const http::Request& request, const sf::InnerList& signature);
Result<std::string> SignatureBase(const http::Request& request, const sf::InnerList& signature,
                                  sf::ElementBudget& budget);

}  // namespace ciconfig::httpsig
