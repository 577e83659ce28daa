// Everything Python sees of the trading data model: the trading enums and
// the record classes, in the order the module registers them.
#include "core/types.hpp"
#include "python/enums.hpp"
#include "python/steps.hpp"

namespace quorvel::py {

void register_trading_enums(Module& m) {
    add_enum<Side>(m);
    add_enum<OrderSide>(m);
    add_enum<OrderType>(m);
    add_enum<TimeInForce>(m);
    add_enum<OrderStatus>(m);
    add_enum<AlertLevel>(m);
}

}  // namespace quorvel::py
