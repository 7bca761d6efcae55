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
#include "httpsig/query.h"
#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig {

// Checks that `component` is a string whose parameters are among sf, key, bs, tr, req and
// name, with Booleans for sf, bs, tr and req and strings for key and name.
Error CheckComponent(const sf::Item& component);

// Whether the flag parameter `name` (sf, bs, tr or req) is present and true.
bool HasFlag(const sf::Item& component, std::string_view name);

// The values of one covered component in `request`, whose query parameters are `query`, one
// per line of the base.
Result<std::vector<std::string>> ComponentValues(const http::Request& request,
                                                 const sf::Item& component,
                                                 const std::vector<QueryParam>& query);

// The largest signature base that is built. A base that names each component once stays
// within a few times the request head (at most about 1 MiB); covering one large field or
// target over and over would otherwise make a small request cost gigabytes before the
// signature is even checked.
inline constexpr size_t kMaxSignatureBaseBytes = 8 * 1024 * 1024;

// The signature base for the covered components and signature parameters of `signature`;
// `query` holds the request's query parameters (ParseQuery of its raw query). Fails with
// "signature base too large" when the lines of the covered components would exceed
// kMaxSignatureBaseBytes. Takes time linear in the sizes of the request and the base: each
// field and the query are read once, however many components name them.
Result<std::string> SignatureBase(const http::Request& request, const sf::InnerList& signature,
                                  const std::vector<QueryParam>& query);

}  // namespace ciconfig::httpsig
