"""The main example: what the native core offers today.

Run it with `make demo`. It imports the module (which installs the log
output from QUORVEL_LOG), lists what the module registers and shows the
trading enums' protocol.
"""
import os

os.environ.setdefault("QUORVEL_LOG", "info")

import _quorvel as q  # noqa: E402

print(f"_quorvel loaded: {len(q.__all__)} names registered")
print("  ", ", ".join(q.__all__))
print()
for status in (q.OrderStatus.New, q.OrderStatus.PartiallyFilled, q.OrderStatus.Filled):
    print(f"{status!r:32} int={int(status)}  open={int(status) < 4}")
print(f"{q.Side.Yes!r} prints as {q.Side.Yes}")
