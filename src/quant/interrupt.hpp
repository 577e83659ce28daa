// A way for long numerical loops to answer Ctrl-C without knowing about
// Python. The quant code calls `poll_interrupt()` between chunks of work;
// when the module is loaded into an interpreter, the binding layer installs
// a check that runs the interpreter's signal handlers and, if one raised,
// throws out of the computation (the call then ends with that exception and
// nothing is returned). Outside an interpreter, or with no check installed,
// polling does nothing, so results never depend on it.
#pragma once

namespace quorvel::quant {

using InterruptCheck = void (*)();

// Installs the check called by `poll_interrupt` (null removes it).
void set_interrupt_check(InterruptCheck check);

// Runs the installed check, if any; it may throw.
void poll_interrupt();

// Calls `poll_interrupt` once every `every` ticks.
class InterruptPoller {
public:
    explicit InterruptPoller(unsigned long every) : every_(every == 0 ? 1 : every) {}
    void tick(unsigned long work = 1) {
        count_ += work;
        if (count_ >= every_) {
            count_ = 0;
            poll_interrupt();
        }
    }

private:
    unsigned long every_;
    unsigned long count_ = 0;
};

}  // namespace quorvel::quant
