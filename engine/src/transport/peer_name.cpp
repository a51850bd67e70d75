// Peer-name parsing: no resolution here, only the split into parts.
#include "transport/peer_name.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>

#include "kestrum/session.h"

namespace kestrum::transport {

namespace {

struct TransportWord {
    std::string_view word;
    Kind kind;
    bool ipv6;
};

// The words differ from each other, so the order does not matter. The ipv6 flag here is only a
// start: an IPv6 literal as host sets it later for the transports without a "6" form too.
constexpr std::array<TransportWord, 7> transport_words{{
    {"udp", Kind::udp, false},
    {"udp6", Kind::udp, true},
    {"tcp", Kind::tcp, false},
    {"tcp6", Kind::tcp, true},
    {"tls", Kind::tls, false},
    {"dtls", Kind::dtls, false},
    {"ssh", Kind::ssh, false},
}};

// Whole words only: the length test keeps "udp" from matching "udp6". The casts matter because
// tolower is undefined for negative char values, which bytes above 127 can be.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

const TransportWord *find_transport(std::string_view word) {
    for (const TransportWord &t : transport_words) {
        if (equal_ignoring_case(word, t.word)) return &t;
    }
    return nullptr;
}

// False for an empty text, a sign or a space, so std::stoul later sees nothing but digits.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool looks_like_transport_word(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// An IPv6 literal, possibly with a zone ("fe80::1%eth0").
bool is_ipv6_literal(std::string_view s) {
    // inet_pton knows no zones, so the part from '%' on is cut off and goes unchecked; without a
    // '%', find gives npos and substr takes the whole text.
    std::string address(s.substr(0, s.find('%')));
    in6_addr parsed;
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Lets a parse step store its text and return the code in one statement; error may be null when
// the caller wants no text.
int fail(std::string *error, std::string text) {
    if (error) *error = std::move(text);
    return KESTRUM_ERR_UNKNOWN_HOST;
}

}  // namespace

uint16_t default_port(Kind kind) {
    switch (kind) {
        case Kind::tls:
        case Kind::dtls:
            return 10161;
        case Kind::ssh:
            return 5161;
        default:
            return 161;
    }
}

// ipv6 matters for udp and tcp only: an ssh peer at an IPv6 address is still "ssh".
std::string_view kind_name(Kind kind, bool ipv6) {
    switch (kind) {
        case Kind::udp:
            return ipv6 ? "udp6" : "udp";
        case Kind::tcp:
            return ipv6 ? "tcp6" : "tcp";
        case Kind::tls:
            return "tls";
        case Kind::dtls:
            return "dtls";
        case Kind::ssh:
            return "ssh";
    }
    return "udp";
}

int parse_peer_name(std::string_view text, PeerName &out, std::string *error) {
    // Starts from the defaults, so nothing of an earlier parse stays. After a failure out may be
    // partly filled.
    out = PeerName{};
    std::string quoted(1, '\'');  // the name as error texts quote it
    quoted.append(text).push_back('\'');
    std::string_view rest = text;

    // The transport prefix, when the part before the first colon names one.
    size_t colon = rest.find(':');
    // The literal test must come first: in "fe80::1" the part before the colon looks like a word
    // and no digit follows the colon, so it would be refused as unknown transport "fe80".
    if (colon != std::string_view::npos && !is_ipv6_literal(rest)) {
        std::string_view word = rest.substr(0, colon);
        // A known word wins over a host of that name: "tcp:161" means host "161" over TCP.
        // "udp6:[::1]:1161" leaves "[::1]:1161" for the steps below.
        if (const TransportWord *t = find_transport(word)) {
            out.kind = t->kind;
            out.ipv6 = t->ipv6;
            rest.remove_prefix(colon + 1);
        } else if (looks_like_transport_word(word) && colon + 1 < rest.size() &&
                   !std::isdigit(static_cast<unsigned char>(rest[colon + 1]))) {
            // "foo:bar" cannot be host and port, so foo was meant as a transport.
            if (error) *error = "unknown transport '" + std::string(word) + "' in peer name " + quoted;
            return KESTRUM_ERR_BAD_TRANSPORT;
        }
    }

    std::string_view port_text;
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return fail(error, "missing ']' in peer name " + quoted);
        // For "[::1]:1161" close is 4, so the host is the three characters "::1" and after is
        // ":1161".
        out.host = std::string(rest.substr(1, close - 1));
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(error, "unexpected text after ']' in peer name " + quoted);
            port_text = after.substr(1);
            // Refused here because an empty port_text means the default port further down.
            if (port_text.empty()) return fail(error, "missing port after ':' in peer name " + quoted);
        }
        if (!is_ipv6_literal(out.host)) return fail(error, "bad IPv6 address in peer name " + quoted);
        out.ipv6 = true;
    } else if (rest.find(':') != rest.rfind(':')) {
        // Two colons or more and no brackets: only a whole IPv6 literal fits.
        if (!is_ipv6_literal(rest)) return fail(error, "malformed peer name " + quoted);
        out.host = std::string(rest);
        out.ipv6 = true;
    } else {
        size_t port_colon = rest.find(':');
        out.host = std::string(rest.substr(0, port_colon));
        if (port_colon != std::string_view::npos) {
            port_text = rest.substr(port_colon + 1);
            if (port_text.empty()) return fail(error, "missing port after ':' in peer name " + quoted);
        }
    }
    // Catches "", "udp:" and ":161" alike.
    if (out.host.empty()) return fail(error, "no host in peer name " + quoted);

    if (port_text.empty()) {
        out.port = default_port(out.kind);
    } else {
        // Five digits at most keep the value within 99999, so stoul cannot overflow; 70000 passes
        // here and fails the range test below. Leading zeros are accepted: "00161" is 161.
        if (!all_digits(port_text) || port_text.size() > 5) {
            return fail(error, "bad port '" + std::string(port_text) + "' in peer name " + quoted);
        }
        unsigned long port = std::stoul(std::string(port_text));
        if (port == 0 || port > 65535) {
            return fail(error, "bad port '" + std::string(port_text) + "' in peer name " + quoted);
        }
        out.port = static_cast<uint16_t>(port);
    }
    return 0;
}

}  // namespace kestrum::transport
