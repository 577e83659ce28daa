// Quoting outside text: every text made from what a venue or a feed
// server sent (a reply, an id it gave) passes `quote_body` before it
// reaches an error, a log line or the journal, so a credential a server
// echoes back is never shown, and a reply cannot forge log lines. It lives
// in core (not beside the venues' HTTP layer) because the engine's own
// rooms (positions, fills, recovery) quote the venues' ids too, and need
// nothing else of that layer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Credential values to keep out of every text made from a venue's reply.
// Some venues answer an error by quoting the request back, headers
// included, raw, JSON-escaped or percent-encoded. A reply is kept as it
// arrives: the adapters read ids, codes, prices, sizes and cursors from the
// bytes the venue sent, never from a masked copy (a mask would cut an id
// that starts like a credential, or end inside a JSON escape). Masking
// applies where a reply's text leaves for a person or a file: `quote_body`
// masks every text quoted from a reply into an error, a log line or the
// journal (the body as it is, or fields the JSON parser read and
// re-serialized) for every quote (in any of those forms, see
// core/secret_mask.hpp) of a value held by a live mask of this process and
// of an authentication value of a request whose reply is still held: its
// authentication header values and the authentication values it carries
// in its body (a signature, passed to `send` by the adapter that made it).
class CredentialMask {
public:
    CredentialMask() = default;
    CredentialMask(const CredentialMask&) = delete;
    CredentialMask& operator=(const CredentialMask&) = delete;
    ~CredentialMask();

    // Holds a credential value of the client (as it is sent: a key, a
    // secret, a passphrase, a token), masked by quote_body while this mask
    // lives. Called before the first request.
    void hold(std::string_view value);

    // Holds `values` (a request's authentication values) for quote_body
    // until the returned handle and its copies are gone; the values are
    // wiped then. Kept in the reply (`HttpResponse::keep`) by `send`.
    static std::shared_ptr<const void> hold_while(std::vector<std::string> values);

private:
    std::vector<std::string> held_;
};

// Keeps the authentication values of the requests that the synchronous
// venue calls of this thread send while it lives masked by quote_body after
// those calls returned, until it ends: a text built from a call's answer
// after the call (a log line naming the venue's id of an order, a reason
// made from a look-up's answer) is masked as one built inside it. One made
// inside another hands its values on to it when it ends. Made and ended on
// the same thread, innermost first.
class KeepSentValues {
public:
    KeepSentValues();
    ~KeepSentValues();
    KeepSentValues(const KeepSentValues&) = delete;
    KeepSentValues& operator=(const KeepSentValues&) = delete;

    // The innermost one of this thread, if any.
    static KeepSentValues* current();
    void keep(std::shared_ptr<const void> held) { held_.push_back(std::move(held)); }

private:
    KeepSentValues* outer_;
    std::vector<std::shared_ptr<const void>> held_;
};

// A text from a venue's reply for an error text, a log field or the
// journal: every quote of a credential masked (see CredentialMask; the
// whole text is looked at, so a quote that crosses the cap is masked too),
// then at most `cap` bytes of it, never cutting a character short, with
// control characters written as \n, \r, \t or \uXXXX (append_printable)
// so a reply cannot forge log lines, and each ill-formed UTF-8 sequence
// written as U+FFFD (one per maximal ill-formed part, as Python's "replace"
// decoding does; stray bytes before the cap are shown so, not dropped).
std::string quote_body(std::string_view body, std::size_t cap = 500);

// Order ids for a log field: each through quote_body, comma-separated.
std::string quote_ids(const std::vector<std::string>& ids);

// The second half of quote_body alone (the cut, the escapes and U+FFFD),
// with no credential masked.
std::string printable_text(std::string_view body, std::size_t cap = 500);

// As printable_text, with the ASCII control characters alone escaped
// (append_ascii_controls_escaped): for a key an adapter makes from a reply's
// data, which must not depend on the credentials held and keeps the form
// the keys journalled so far have.
std::string key_text(std::string_view body, std::size_t cap = 500);

}  // namespace quorvel
