// Addresses of services (model services, proxies) as a person may be shown
// them, and as the client libraries will read them: one mask for every line,
// record and error text that shows an address, and the readings that say
// whether a client library would take an address otherwise than it is
// written, or refuse it.
#pragma once

#include "vh/core.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vh {

// Where the authority of `url` begins: after "<scheme>://" when it starts
// with a scheme (letters, digits, "+", "-", "." after a letter), else at its
// start (a "://" later on, in a query, names no scheme).
size_t address_authority_start(const std::string& url);

// Where the user info of `url` ends (at the last "@" past the scheme), or
// npos when it has none; `start` gets where it begins. The last "@", since a
// password may hold "/", "?" or "#" unencoded, which a parser takes for the
// end of the host; an "@" later on (in a query) takes in more than the user
// info, never less. The one rule of every mask here.
size_t address_user_info_end(const std::string& url, size_t& start);

// Whether a query parameter of this name may carry a secret ("api-key",
// "token", "sig", ...), its letters and digits read in lower case.
bool secret_parameter_name(const std::string& name);

// `text` with "%XX" escapes decoded (a malformed one kept as written).
std::string percent_decoded(const std::string& text);

// Where the values of the secret "name=value" pairs of `url` lie, as
// [begin, end) spans: in the query, in ";" parameters and in the fragment
// ("#access_token=..."), a second "?" included, a name read as a server
// reads it (percent-escapes decoded), a value to the next "&" or "#". Both readings of an "@" past a "?",
// "#" or ";" count: the query begins at the first of them (the "@" is in a
// value: "?email=a@b&api-key=..."), or past the "@" (the "?" or "#" was in a
// password).
std::vector<std::pair<size_t, size_t>> secret_value_spans(const std::string& url);

// `url` as it may be shown: its user info and secret values masked ("***";
// masked stretches that meet read as one), the rest as written.
std::string masked_address(const std::string& url);

// Whether the client libraries would read `url` otherwise than it is
// written: its user info runs, to the last "@", past the first "/", "?" or
// "#" (an unencoded one in a password ends the host for a parser), or holds
// "[" or "]".
bool address_misread(const std::string& url);

// The client library that reads an address: the Ollama library's host (its
// own reading, then its HTTP client's), an HTTP client's base URL (httpx; an
// "http" or "https" one with a host), a proxy (httpx), a no_proxy entry (the
// pattern httpx makes of it), a Chroma server's address (the Chroma
// provider's reading).
enum class AddressReader { ollama, http, proxy, no_proxy, chroma };

// Whether the library reading the address `text` (a str, as the library gets
// it) as `reader` refuses it. Its words are dropped: they may quote the
// address.
bool address_refused(py::handle text, AddressReader reader);

// The address `text` (a str) as a line may show it: "***" when its library
// refuses it (no mask can tell which of it is a password), else masked.
std::string shown_address(py::handle text, AddressReader reader);

}  // namespace vh
