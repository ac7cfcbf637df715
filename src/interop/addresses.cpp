#include "vh/addresses.hpp"

#include <algorithm>
#include <cctype>

namespace vh {

size_t address_authority_start(const std::string& url) {
    if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
    size_t i = 1;
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                              url[i] == '.'))
        ++i;
    return url.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

size_t address_user_info_end(const std::string& url, size_t& start) {
    start = address_authority_start(url);
    size_t at = url.rfind('@');
    return at != std::string::npos && at >= start ? at : std::string::npos;
}

bool secret_parameter_name(const std::string& name) {
    std::string plain;
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)))
            plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "pass" and "pw" anywhere ("db_passphrase", "db_pw2"; "bypass" is masked too).
    for (const char* word : {"key", "token", "secret", "pass", "pw", "auth", "signature", "credential", "session", "jwt"})
        if (plain.find(word) != std::string::npos) return true;
    return plain == "sig" || plain == "code";
}

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::pair<size_t, size_t>> secret_value_spans(const std::string& url) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t start = 0;
    size_t at = address_user_info_end(url, start);
    for (size_t from : {start, at}) {
        if (from == std::string::npos) continue;
        for (size_t pos = url.find_first_of("?#;", from); pos < url.size();) {
            size_t stop = url.find_first_of("&;?#", pos + 1);
            if (stop == std::string::npos) stop = url.size();
            size_t eq = static_cast<size_t>(std::find(url.begin() + pos + 1, url.begin() + stop, '=') - url.begin());
            // A secret value as a server reads it: to the next "&" or "#" (a
            // ";" or "?" in it is part of it for most).
            // The next pair begins past it: a ";" or "?" in the value starts none.
            if (eq + 1 < stop && secret_parameter_name(percent_decoded(url.substr(pos + 1, eq - pos - 1)))) {
                stop = std::min(url.size(), url.find_first_of("&#", eq + 1));
                spans.emplace_back(eq + 1, stop);
            }
            pos = stop;
        }
    }
    return spans;
}

std::string masked_address(const std::string& url) {
    constexpr const char* kMask = "***";
    std::vector<bool> hidden(url.size(), false);
    size_t start = 0;
    size_t at = address_user_info_end(url, start);
    if (at != std::string::npos) std::fill(hidden.begin() + start, hidden.begin() + at, true);
    for (auto [begin, end] : secret_value_spans(url)) std::fill(hidden.begin() + begin, hidden.begin() + end, true);
    std::string out;
    out.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        if (!hidden[i])
            out += url[i];
        else if (i == 0 || !hidden[i - 1])
            out += kMask;
    }
    return out;
}

bool address_misread(const std::string& url) {
    size_t start = 0;
    size_t at = address_user_info_end(url, start);
    if (at == std::string::npos) return false;
    size_t host_end = url.find_first_of("/?#", start);
    return (host_end != std::string::npos && host_end < at) || url.find_first_of("[]", start) < at;
}

namespace {

// As the Ollama library reads its host: "http://" when no scheme is given,
// then Python's URL parser for its host and port (port 11434 unless a scheme
// names another), then the base URL it builds of them, which its HTTP client
// (httpx) reads.
void read_as_ollama(py::handle text) {
    py::tuple parts = text.attr("partition")("://");
    py::object scheme = parts[py::int_(0)], rest = parts[py::int_(2)];
    py::object port = py::int_(11434);
    if (!truthy(rest)) {
        rest = py::reinterpret_borrow<py::object>(text);
        scheme = py::str("http");
    } else if (scheme.equal(py::str("http"))) {
        port = py::int_(80);
    } else if (scheme.equal(py::str("https"))) {
        port = py::int_(443);
    }
    py::object split = import_attr("urllib.parse", "urlsplit")(scheme + py::str("://") + rest);
    py::object host = split.attr("hostname");
    if (!truthy(host)) host = py::str("127.0.0.1");
    py::object given = split.attr("port");
    if (truthy(given)) port = given;
    try {
        py::object ip = import_attr("ipaddress", "ip_address")(host);
        if (isinstance(ip, import_attr("ipaddress", "IPv6Address"))) host = py::str("[{}]").format(host);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    py::object base = py::str("{}://{}:{}").format(scheme, host, port);
    py::object path = split.attr("path").attr("strip")("/");
    if (truthy(path)) base = base + py::str("/") + path;
    import_attr("httpx", "URL")(base);
}

// The pattern httpx makes of a no_proxy entry (stripped, not empty) to
// match the hosts it sends to without a proxy.
py::object no_proxy_pattern(py::handle entry) {
    py::object text = py::reinterpret_borrow<py::object>(entry);
    if (truthy(text.attr("__contains__")("://"))) return text;
    py::object host = text.attr("split")("/")[py::int_(0)];
    auto is = [&host](const char* kind) {
        try {
            import_attr("ipaddress", kind)(host);
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    };
    if (is("IPv4Address")) return py::str("all://") + text;
    if (is("IPv6Address")) return py::str("all://[") + text + py::str("]");
    if (text.attr("lower")().equal(py::str("localhost"))) return py::str("all://") + text;
    return py::str("all://*") + text;
}

}  // namespace

bool address_refused(py::handle text, AddressReader reader) {
    try {
        switch (reader) {
            case AddressReader::ollama:
                read_as_ollama(text);
                break;
            case AddressReader::http: {
                // A base URL its client can send to: an "http" or "https"
                // scheme and a host ("localhost:1234" reads as the scheme
                // "localhost", which no request takes).
                py::object url = import_attr("httpx", "URL")(text);
                py::object scheme = url.attr("scheme");
                if (!scheme.equal(py::str("http")) && !scheme.equal(py::str("https"))) return true;
                if (!truthy(url.attr("host"))) return true;
                break;
            }
            case AddressReader::no_proxy:
                import_attr("httpx", "URL")(no_proxy_pattern(text));
                break;
            case AddressReader::proxy:
                import_attr("httpx", "Proxy")(text);
                break;
            case AddressReader::chroma: {
                // As the Chroma provider reads CHROMA.URL: trimmed, "https://"
                // when no scheme is given, then Python's URL parser's host and
                // port.
                py::object url = text.attr("strip")();
                if (!truthy(url.attr("__contains__")("://"))) url = py::str("https://") + url;
                py::object split = import_attr("urllib.parse", "urlsplit")(url);
                (void)py::object(split.attr("hostname"));
                (void)py::object(split.attr("port"));
                break;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
    return false;
}

std::string shown_address(py::handle text, AddressReader reader) {
    std::string url = str_of(text);
    if (!address_misread(url) && address_refused(text, reader)) return "***";
    return masked_address(url);
}

}  // namespace vh
