"""Loopback servers that play venues and feeds in the tests.

See loopback.py: one aiohttp application served on 127.0.0.1 over plain
HTTP and over HTTPS (certificate from a per-run test authority made with
trustme), with WebSocket routes on both, scriptable per route and per
connection, recording everything it receives.
"""

from .loopback import Close, Deaf, Drop, Frame, LoopbackServers, Ping, Pong, Receive, Reply, Send, Silence, Sleep

__all__ = ["LoopbackServers", "Reply", "Send", "Ping", "Pong", "Sleep", "Receive", "Close", "Drop", "Silence", "Frame", "Deaf"]
