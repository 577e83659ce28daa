// The reward-market query (see rewards.hpp).
#include "collector/rewards.hpp"

#include "collector/fetch_common.hpp"
#include "core/format.hpp"

namespace quorvel::collector {

// Uses fixed decimals, 4 for max_spread and 1 for min_size. For example, 3 and 50 give
// "max_spread=3.0000, min_size=50.0".
std::string RewardConfig::repr() const {
    std::string out = "RewardConfig(max_spread=";
    append_fixed(out, max_spread, 4);
    out += ", min_size=";
    append_fixed(out, min_size, 1);
    out += ')';
    return out;
}

std::string RewardMarket::repr() const {
    std::string_view q = question;
    std::string shown;
    if (q.size() <= 60) {
        shown = q;
    } else {
        // A byte of the form 10xxxxxx continues a UTF-8 character. If byte 57 is the second byte
        // of a two-byte character starting at 56, cut drops to 56, and 56 bytes plus "..." are
        // shown.
        size_t cut = 57;
        // Never split a UTF-8 character: back up to its first byte.
        while (cut > 0 && (static_cast<unsigned char>(q[cut]) & 0xC0) == 0x80) --cut;
        shown = std::string(q.substr(0, cut)) + "...";
    }
    return "RewardMarket(market_id='" + market_id + "', question='" + shown + "')";
}

// Makes one request. Any answer that is not an array is an error. Each element becomes a market
// even when its fields are missing, which leaves empty strings; market_id copies condition_id.
net::Co<Fetch<std::vector<RewardMarket>>> fetch_reward_markets_async() {
    net::HttpClient client = build_http_client();
    std::string url = std::string(kPolymarketClobUrl) + "/sampling-simplified-markets";
    auto r = co_await get_json(client, std::move(url), "sampling-simplified-markets");
    if (!r.ok()) co_return std::move(r).error();
    const json::array* arr = r.value().if_array();
    if (!arr) co_return FetchError("expected array response");
    std::vector<RewardMarket> out;
    out.reserve(arr->size());
    for (const json::value& e : *arr) {
        RewardMarket m;
        m.condition_id = text_of(e, "condition_id");
        m.market_id = m.condition_id;
        m.question = text_of(e, "question");
        const json::value* rw = key_of(e, "rewards");
        // If "rewards" is absent or null, rewards stays empty. Otherwise a value that
        // number_or_text rejects becomes 0.0, a numeric string such as "0.03" reads as 0.03, and
        // rates is left "" only when the key is missing (a JSON null there becomes "null").
        if (rw && !rw->is_null()) {
            RewardConfig c;
            c.max_spread = number_or_text(key_of(*rw, "max_spread")).value_or(0.0);
            c.min_size = number_or_text(key_of(*rw, "min_size")).value_or(0.0);
            if (const json::value* rates = key_of(*rw, "rates")) c.rates = to_json_text(*rates);
            m.rewards = std::move(c);
        }
        out.push_back(std::move(m));
    }
    co_return out;
}

}  // namespace quorvel::collector
