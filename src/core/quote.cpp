// See quote.hpp.
#include "core/quote.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <span>

#include "core/fork.hpp"
#include "core/secret_mask.hpp"
#include "core/text.hpp"
#include "crypto/encodings.hpp"

namespace quorvel {

namespace {
// The values quote_body masks: those held by every live CredentialMask and
// those of every reply still held (CredentialMask::hold_while), each with
// the number of holders. Readers take the current list (a shared, immutable
// snapshot) and mask without the lock; a value's bytes are wiped once its
// last holder and the last snapshot that lists it are gone.
struct Secret {
    std::string value;
    explicit Secret(std::string_view v) : value(v) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { crypto::secure_wipe(value.data(), value.capacity()); }
};
using SecretList = std::vector<std::shared_ptr<const Secret>>;
struct Registry {
    std::mutex m;
    std::vector<std::pair<std::shared_ptr<const Secret>, unsigned>> held;
    std::shared_ptr<const SecretList> current;
    std::atomic<bool> any{false};

    void publish() {  // under m
        auto list = std::make_shared<SecretList>();
        list->reserve(held.size());
        for (const auto& [secret, count] : held) list->push_back(secret);
        current = std::move(list);
        any.store(!held.empty(), std::memory_order_release);
    }
    void add(std::string_view v) {
        std::lock_guard<std::mutex> g(m);
        for (auto& [secret, count] : held)
            if (secret->value == v) {
                ++count;
                return;
            }
        held.emplace_back(std::make_shared<const Secret>(v), 1u);
        publish();
    }
    void remove(std::string_view v) {
        std::lock_guard<std::mutex> g(m);
        for (auto it = held.begin(); it != held.end(); ++it)
            if (it->first->value == v) {
                if (--it->second == 0) {
                    held.erase(it);
                    publish();
                }
                return;
            }
    }
    std::shared_ptr<const SecretList> snapshot() {
        if (!any.load(std::memory_order_acquire)) return nullptr;
        std::lock_guard<std::mutex> g(m);
        return current;
    }
};
Registry& registry() {
    // Never destroyed: used until exit. Runtime threads take its mutex to
    // mask what they show, so it is held through a fork (core/fork.hpp).
    static Registry* r = new_held_through_fork<Registry>();
    return *r;
}

// The values of one reply, held while it lives.
struct HeldValues {
    std::vector<std::string> values;
    ~HeldValues() {
        for (std::string& v : values) {
            registry().remove(v);
            crypto::secure_wipe(v.data(), v.capacity());
        }
    }
};
}  // namespace

CredentialMask::~CredentialMask() {
    for (std::string& v : held_) {
        registry().remove(v);
        crypto::secure_wipe(v.data(), v.capacity());
    }
}

void CredentialMask::hold(std::string_view value) {
    if (value.empty()) return;
    if (std::find(held_.begin(), held_.end(), value) != held_.end()) return;
    held_.emplace_back(value);
    registry().add(value);
}

std::shared_ptr<const void> CredentialMask::hold_while(std::vector<std::string> values) {
    auto held = std::make_shared<HeldValues>();
    held->values.reserve(values.size());
    for (std::string& v : values) {
        if (v.empty() || std::find(held->values.begin(), held->values.end(), v) != held->values.end()) {
            crypto::secure_wipe(v.data(), v.capacity());
            continue;
        }
        registry().add(v);
        held->values.push_back(std::move(v));
    }
    return held;
}

namespace {
thread_local KeepSentValues* innermost_keep = nullptr;
}  // namespace

KeepSentValues::KeepSentValues() : outer_(innermost_keep) { innermost_keep = this; }

KeepSentValues::~KeepSentValues() {
    innermost_keep = outer_;
    if (outer_)
        for (auto& h : held_) outer_->keep(std::move(h));
}

KeepSentValues* KeepSentValues::current() { return innermost_keep; }

namespace {
// The end, at `end` or past it, of a window of `raw` from its start that
// cuts no quote of a value short: every quote that starts inside the window
// (as secret_quote_end finds it in the whole text) ends inside it too, so
// masking the window masks it whole. Cut where a quote goes on past it, the
// window would keep a piece of the value too short to be masked, and the
// shown text could end with it. A quote is at most `reach` bytes long.
std::size_t uncut_window_end(std::string_view raw, std::size_t end, std::span<const std::string_view> values,
                             std::size_t reach) {
    // The bytes a quote can start with: a value's first byte, or an escape.
    std::array<bool, 256> starts{};
    starts['%'] = starts['\\'] = starts['+'] = true;
    for (std::string_view v : values)
        if (!v.empty()) starts[static_cast<unsigned char>(v[0])] = true;
    while (end < raw.size()) {
        // Never inside a character.
        while (end < raw.size() && (static_cast<unsigned char>(raw[end]) & 0xC0) == 0x80) ++end;
        std::size_t past = end;
        for (std::size_t i = end > reach ? end - reach : 0; i < end; ++i) {
            if (!starts[static_cast<unsigned char>(raw[i])]) continue;
            for (std::string_view v : values) past = std::max(past, secret_quote_end(raw, i, v));
        }
        if (past == end) break;
        end = past;
    }
    return std::min(end, raw.size());
}
}  // namespace

std::string quote_ids(const std::vector<std::string>& ids) {
    std::string named;
    for (const std::string& id : ids) {
        if (!named.empty()) named += ',';
        named += quote_body(id);
    }
    return named;
}

std::string quote_body(std::string_view raw, std::size_t cap) {
    const auto secrets = registry().snapshot();
    if (!secrets) return printable_text(raw, cap);
    // Kept per thread: errors and log lines of every venue come here.
    thread_local std::vector<std::string_view> values;
    values.clear();
    std::size_t longest = 0;
    for (const auto& s : *secrets) {
        values.emplace_back(s->value);
        longest = std::max(longest, s->value.size());
    }
    // A quote ends within six text bytes per byte of its value (\u00XX is
    // the longest form). Only a window of a long reply is masked: one that
    // reaches that far past the cap, cuts no quote short (uncut_window_end),
    // and, once masked, still holds `cap` bytes (quotes shrink to "***"),
    // so the rest of the reply cannot change what is shown.
    const std::size_t reach = 6 * longest + 6;
    std::string masked;
    std::size_t end = cap < raw.size() ? std::min(raw.size(), cap + reach) : raw.size();
    for (;;) {
        end = uncut_window_end(raw, end, values, reach);
        masked.assign(raw.substr(0, end));
        mask_secrets(masked, values);
        if (masked.size() >= cap || end >= raw.size()) break;
        // Wider at least twofold, so a reply of many quotes costs linear time.
        end += std::max(end, cap - masked.size() + reach);
    }
    values.clear();
    return printable_text(masked, cap);
}

namespace {
// The first `cap` bytes of `body`, or fewer where the cut would fall inside
// a well-formed character: the cut then moves back to its start. Stray
// continuation bytes before the cap are kept (each ill-formed part is then
// shown as U+FFFD): stepping back over them would drop the text's own
// characters before a long run of them.
std::size_t cut_at(std::string_view body, std::size_t cap) {
    std::size_t n = std::min(body.size(), cap);
    if (n == body.size()) return n;
    // A character is at most 4 bytes: its start is at most 3 bytes back.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        if ((static_cast<unsigned char>(body[n - back]) & 0xC0) == 0x80) continue;
        if (utf8_char_at(body, n - back).length > back) n -= back;
        break;
    }
    return n;
}
}  // namespace

namespace {
// The text up to the cut at `cap`, written through `append`.
template <class Append>
std::string cut_and_written(std::string_view body, std::size_t cap, Append append) {
    const std::size_t n = cut_at(body, cap);
    std::string out;
    out.reserve(n);
    append(out, body.substr(0, n));
    return out;
}
}  // namespace

std::string printable_text(std::string_view body, std::size_t cap) {
    return cut_and_written(body, cap, [](std::string& out, std::string_view s) { append_printable(out, s); });
}

std::string key_text(std::string_view body, std::size_t cap) {
    return cut_and_written(body, cap,
                           [](std::string& out, std::string_view s) { append_ascii_controls_escaped(out, s); });
}

}  // namespace quorvel
