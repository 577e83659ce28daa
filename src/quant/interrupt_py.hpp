// Installs the quant library's interrupt hook for Python callers: a pending
// signal (Ctrl-C) raised by its handler abandons the running computation and
// reaches Python as that exception.
#pragma once

namespace quorvel::py {
void install_quant_interrupt_hook();
}
