// Registration steps of modules that are not built yet: each registers
// nothing. A module's real step lives in its own *_py.cpp. The placeholders
// are weak symbols, so a module's real step replaces its placeholder at link
// time even before its line here is removed; the line is removed once the
// module is built.
#include "python/steps.hpp"

namespace quorvel::py {

#define QUORVEL_PENDING(name) \
    __attribute__((weak)) void register_##name(Module&) {}

QUORVEL_PENDING(data_fetcher)
QUORVEL_PENDING(collector)
QUORVEL_PENDING(rewards)

}  // namespace quorvel::py
