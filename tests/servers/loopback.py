"""Scriptable loopback HTTP, HTTPS and WebSocket servers for the tests.

Everything runs on one asyncio loop in a daemon thread and listens on
127.0.0.1 only. Tests reach the servers through host names that the test
module `_quorvel_testkit` routes to the servers' ports ("plain.test" to the
HTTP port, "tls.test" to the HTTPS port), and the HTTPS certificate comes
from a certificate authority made for this run, which the testkit makes the
product module trust.

HTTP routes are scripted with `script(path, *replies)`: each request to the
path takes the next `Reply` (the last one repeats); a route without a script
answers 404. A reply may be held back until an event is set (`Reply.hold`), and
so may the reply to the next request of any path (`hold_next`).
`interim(*codes)` makes every HTTP reply come after interim answers (100,
102, 103; 101 as an unasked protocol switch) while it is set, and
`close_idle_after(seconds)` closes each kept-alive connection that has seen
no request for that long (counted in `idle_closes`), as venues do.
WebSocket routes are scripted with `ws_script(path, *sessions)`:
each new connection takes the next session (the last one repeats), a list of
actions run in order (`Send`, `Frame`, `Ping`, `Pong`, `Sleep`, `Receive`,
`Close`, `Drop`, `Silence`, `Deaf`); after its actions a session keeps
reading (and recording) until the client leaves. `clock_offset` puts the venues' clock that many seconds
off ours in every HTTP reply's `Date` header (written by `date_text` when
set), and `reply_headers` go with every HTTP reply. Every request and every received WebSocket message is
recorded in `requests` and `ws_received`; `ws_open` counts the WebSocket
connections still being served and `ws_client_closes` those the client
ended with a close frame (its side of the closing handshake).
"""

from __future__ import annotations

import asyncio
import contextlib
import email.utils
import socket
import ssl
import threading
import time
import weakref
from dataclasses import dataclass, field
from typing import Callable

import trustme
from aiohttp import WSMsgType, web

PLAIN_HOST = "plain.test"
TLS_HOST = "tls.test"
SCRIPTED_HOST = "scripted.feed.test"  # where scripted feeds of non-REST kinds poll
# The fixed service hosts of the polling feeds, routed to the HTTPS port by
# the tests of those feeds.
FEED_HOSTS = (
    "api.manifold.markets",
    "trading.robinhood.com",
    "api.elections.kalshi.com",
    "api.stlouisfed.org",
    "site.api.espn.com",
    "www.predictit.org",
    "api.weather.gov",
)
# The fixed hosts of the streaming feeds, routed to the HTTPS port by their tests.
STREAM_HOSTS = ("stream.binance.com", "ws-subscriptions-clob.polymarket.com", "stream.data.alpaca.markets",
                "advanced-trade-ws.coinbase.com")
# Venue REST hosts the certificate also names, so tests can route a venue's
# fixed public host to the HTTPS server.
VENUE_HOSTS = ("*.polymarket.com", "*.kalshi.com", "*.elections.kalshi.com", "*.limitless.exchange", "api.coinbase.com", "api.ibkr.com", "*.alpaca.markets", "*.hyperliquid.xyz", "*.hyperliquid-testnet.xyz")


# The interim answers `interim` can send before a reply.
INTERIM = {
    100: b"HTTP/1.1 100 Continue\r\n\r\n",
    101: b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
    102: b"HTTP/1.1 102 Processing\r\n\r\n",
    103: b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n\r\n",
}


@dataclass
class Reply:
    status: int = 200
    body: bytes | str = b""
    headers: dict = field(default_factory=dict)
    delay: float = 0.0  # seconds before answering
    close: bool = False  # drop the connection instead of answering
    reason: str | None = None
    hold: threading.Event | None = None  # answered only once the event is set (the reply held back)
    interim: tuple = ()  # interim answers (keys of INTERIM) sent before this one
    after: bytes = b""  # bytes written on the connection right after the reply, asked for by no request
    raw: bytes = b""  # written as they are in one piece instead of a reply, then the connection is closed
    # Called for the pieces (bytes) written as they are, one after another as
    # the client takes them, instead of a reply; then the connection is
    # closed. The bytes written before the client went are kept in `streamed`.
    stream: Callable | None = None


def _raw_socket(transport):
    """The socket under a transport (None once a TLS transport is torn down)."""
    try:
        return transport.get_extra_info("socket")
    except AttributeError:
        return None


@dataclass
class Send:
    data: str | bytes | Callable  # a callable makes the text from the client's last message
    text: bool = False  # bytes in a text frame as they are (say, not UTF-8)


def _text_frame(payload: bytes) -> bytes:
    """A final, unmasked text frame carrying `payload` unchecked."""
    n = len(payload)
    if n < 126:
        head = bytes([0x81, n])
    elif n < 1 << 16:
        head = bytes([0x81, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 127]) + n.to_bytes(8, "big")
    return head + payload


@dataclass
class Ping:
    payload: bytes = b""


@dataclass
class Pong:
    payload: bytes = b""


@dataclass
class Sleep:
    seconds: float


@dataclass
class Receive:
    """Waits (at most `timeout` seconds) until the connection has received
    `count` messages from the client."""

    count: int = 1
    timeout: float = 2.0


@dataclass
class Close:
    code: int = 1000
    reason: str = ""


@dataclass
class Drop:
    """Ends the TCP connection without a Close frame."""


@dataclass
class Silence:
    """Sends nothing more and waits until the client leaves."""


# Frames a client must refuse: a server's text frame "hi", masked as only a
# client's may be, and a ping not marked final (no control frame is
# fragmented).
MASKED_FRAME = b"\x81\x82\x01\x02\x03\x04" + bytes([ord("h") ^ 1, ord("i") ^ 2])
FRAGMENTED_PING = b"\x09\x00"


@dataclass
class Frame:
    """Bytes written on the connection as they are (a frame the client must
    refuse, say)."""

    data: bytes


@dataclass
class Deaf:
    """From here on the connection reads nothing, not even the TLS layer's
    records, so neither the client's close frame nor its TLS close
    notification is answered (a later `Receive` waits in vain). Once the
    session's actions are done it waits until the client leaves (its end of
    the TCP connection arrived), at most `limit` seconds."""

    limit: float = 60.0


_TCP_ESTABLISHED = 1


def _tcp_state(sock) -> int:
    """The kernel's state of a TCP socket (Linux: TCP_INFO's first byte)."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    except OSError:
        return 0


class LoopbackServers:
    def __init__(self):
        self.ca = trustme.CA()
        self.ca_pem = self.ca.cert_pem.bytes().decode()
        cert = self.ca.issue_cert(PLAIN_HOST, TLS_HOST, SCRIPTED_HOST, *STREAM_HOSTS, *VENUE_HOSTS, *FEED_HOSTS,
                                  "127.0.0.1")
        self._ssl = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert.configure_cert(self._ssl)
        # A certificate for another name, to test host-name verification.
        self.wrong_ca_pem = trustme.CA().cert_pem.bytes().decode()
        self._lock = threading.Lock()
        self._scripts: dict[str, list[Reply]] = {}
        self._ws_scripts: dict[str, list[list]] = {}
        self._handlers: list = []
        self._intercepts: list = []
        self._held: tuple[threading.Event, threading.Event] | None = None
        self._interim: tuple[int, ...] = ()
        self._idle_close: float | None = None
        self._last_request = weakref.WeakKeyDictionary()  # transport -> number of its last request
        self._idle_due = weakref.WeakSet()  # transports whose idle close is scheduled
        self.idle_closes = 0
        self.requests: list[dict] = []
        self.ws_received: list[tuple[str, str | bytes]] = []
        self.ws_connections = 0
        self.ws_open = 0
        self.ws_client_closes = 0
        # Seconds the venues' clock is off ours: every HTTP reply's `Date`
        # header says so (one a reply sets itself aside).
        self.clock_offset = 0.0
        # How the `Date` header writes the venues' clock (Unix seconds ->
        # text; None: the IMF form), and headers every HTTP reply carries.
        self.date_text = None
        self.reply_headers = {}
        self.streamed = 0  # bytes a `stream` reply wrote before the client went
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self.http_port, self.https_port = asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)

    # ---- scripting ----------------------------------------------------------------------------------------

    def script(self, path: str, *replies) -> None:
        """Answers the next requests to `path` with `replies` in turn (the last
        one stays). A reply may be a function of the request record that
        makes the `Reply`."""
        with self._lock:
            self._scripts[path] = list(replies)

    def intercept(self, match, reply, times: int | None = None) -> None:
        """Answers the requests whose record `match(record)` accepts with
        `reply` (the next `times` of them, or every one while it lives),
        before scripts and handlers. Interceptions live until `clear`."""
        with self._lock:
            self._intercepts.append([match, reply, times])

    def handle(self, prefix: str, fn) -> None:
        """Answers requests whose path starts with `prefix` with `fn(record)`
        (a `Reply`; the record is the request as kept in `requests`). A
        scripted reply for the exact path comes first, so failures can be
        scripted over a handler. Handlers live until `clear`."""
        with self._lock:
            self._handlers.append((prefix, fn))

    def hold_next(self) -> tuple[threading.Event, threading.Event]:
        """Holds back the reply to the next request, whatever its path (it is
        handled as usual, its reply sent only once `release` is set); answers
        the events (`arrived`: that request came, `release`)."""
        arrived, release = threading.Event(), threading.Event()
        with self._lock:
            self._held = (arrived, release)
        return arrived, release

    def interim(self, *codes: int) -> None:
        """Sends the interim answers `codes` (keys of INTERIM) before every
        HTTP reply from now on; no codes: none."""
        with self._lock:
            self._interim = tuple(codes)

    def close_idle_after(self, seconds: float | None) -> None:
        """Closes a kept-alive connection once it has carried no request for
        `seconds` after its last reply (None: only the server's default)."""
        with self._lock:
            self._idle_close = seconds

    def ws_script(self, path: str, *sessions: list) -> None:
        """Answers the next upgrade requests to `path` with `sessions` in turn
        (the last one stays): a list of actions, or a `Reply` whose raw bytes
        or stream (none: nothing) are written instead of an upgrade."""
        with self._lock:
            self._ws_scripts[path] = [s if isinstance(s, Reply) else list(s) for s in sessions]

    def clear(self) -> None:
        with self._lock:
            self._scripts.clear()
            self._intercepts.clear()
            self._ws_scripts.clear()
            self._handlers.clear()
            self._held = None
            self._interim = ()
            self._idle_close = None
            self.idle_closes = 0
            self.requests.clear()
            self.ws_received.clear()
            self.ws_connections = 0
            self.ws_client_closes = 0
            self.clock_offset = 0.0
            self.date_text = None
            self.reply_headers = {}
            self.streamed = 0

    def url(self, path: str, tls: bool = True, scheme: str | None = None) -> str:
        scheme = scheme or ("https" if tls else "http")
        return f"{scheme}://{TLS_HOST if tls else PLAIN_HOST}{path}"

    def requests_to(self, path: str) -> list[dict]:
        with self._lock:
            return [r for r in self.requests if r["path"] == path]

    def close(self) -> None:
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)

    # ---- serving ------------------------------------------------------------------------------------------

    def _intercepted(self, record: dict):
        with self._lock:
            for entry in self._intercepts:
                match, reply, times = entry
                if (times is None or times > 0) and match(record):
                    if times is not None:
                        entry[2] = times - 1
                    return reply
        return None

    def _next(self, table: dict, path: str):
        with self._lock:
            items = table.get(path)
            if not items:
                return None
            return items.pop(0) if len(items) > 1 else items[0]

    async def _start(self):
        app = web.Application(client_max_size=64 << 20)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, handle_signals=False)
        await self._runner.setup()
        plain = web.TCPSite(self._runner, "127.0.0.1", 0)
        tls = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=self._ssl)
        await plain.start()
        await tls.start()
        return plain._server.sockets[0].getsockname()[1], tls._server.sockets[0].getsockname()[1]

    async def _handle(self, request: web.Request):
        transport = request.transport
        n = self._last_request.get(transport, 0) + 1
        if transport is not None:
            self._last_request[transport] = n
        response = await self._answer(request)
        with self._lock:
            idle = self._idle_close
        if idle is not None and transport is not None and not isinstance(response, web.WebSocketResponse):
            self._idle_due.add(transport)
            asyncio.get_running_loop().call_later(idle, self._close_if_idle, transport, n)
        return response

    def _close_if_idle(self, transport, n: int) -> None:
        if self._last_request.get(transport) == n and not transport.is_closing():
            transport.close()  # a TLS connection's close alert is written here
            # The end of the stream goes out now, not on a later turn of the
            # loop: once counted, the close has reached the client.
            sock = _raw_socket(transport)
            if sock is not None:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_WR)
            with self._lock:
                self.idle_closes += 1

    def closing_when_idle(self) -> int:
        """The connections whose idle close is scheduled (`close_idle_after`)
        and that neither side has closed yet."""
        def is_open(t):
            sock = _raw_socket(t)
            return not t.is_closing() and sock is not None and sock.fileno() != -1

        async def count():
            return sum(1 for t in list(self._idle_due) if is_open(t))
        return asyncio.run_coroutine_threadsafe(count(), self._loop).result(5)

    async def _answer(self, request: web.Request):
        body = await request.read()
        record = {
            "method": request.method,
            "path": request.path,
            "query": list(request.query.items()),
            "raw_path": request.raw_path,  # path and query as sent, not decoded
            "headers": dict(request.headers),
            "header_list": list(request.headers.items()),
            "body": body,
            "peer": request.transport.get_extra_info("peername") if request.transport else None,
        }
        with self._lock:
            self.requests.append(record)
            held, self._held = self._held, None
        if request.headers.get("Upgrade", "").lower() == "websocket":
            return await self._websocket(request)
        reply = self._intercepted(record)
        if reply is None:
            reply = self._next(self._scripts, request.path)
        if callable(reply):  # a scripted reply made from the request itself
            reply = reply(record)
        if reply is None:
            with self._lock:
                fn = next((f for prefix, f in self._handlers if request.path.startswith(prefix)), None)
            if fn is not None:
                reply = fn(record)
        if held is not None:
            held[0].set()
            await asyncio.get_running_loop().run_in_executor(None, held[1].wait)
        if reply is None:
            return web.Response(status=404)
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if reply.hold is not None:
            await asyncio.get_running_loop().run_in_executor(None, reply.hold.wait)
        if reply.close or reply.raw or reply.stream is not None:
            await self._instead_of_answer(request, reply)
        with self._lock:
            interim = reply.interim or self._interim
        for code in interim:
            await request.writer.write(INTERIM[code])
        data = reply.body.encode() if isinstance(reply.body, str) else reply.body
        headers = reply.headers
        if (self.clock_offset or self.date_text) and "Date" not in headers:
            write = self.date_text or (lambda secs: email.utils.formatdate(secs, usegmt=True))
            headers = {**headers, "Date": write(time.time() + self.clock_offset)}
        headers = {**self.reply_headers, **headers}
        response = web.Response(status=reply.status, body=data, headers=headers, reason=reply.reason)
        if reply.after:
            await response.prepare(request)
            await response.write_eof()
            request.transport.write(reply.after)
        return response

    async def _instead_of_answer(self, request, reply: Reply) -> None:
        """Writes the reply's stream, then its raw bytes, as they are, closes
        the connection and ends the request's handling."""
        if reply.stream is not None:
            await self._stream(request, reply.stream())
        transport = request.transport  # None once the client went
        if transport is not None:
            if reply.raw:
                transport.write(reply.raw)
            transport.close()
        raise asyncio.CancelledError()

    async def _stream(self, request, pieces) -> None:
        transport = request.transport
        written = 0

        def gone():
            return transport.is_closing() or request.protocol.transport is None

        for piece in pieces:
            if gone():
                break
            transport.write(piece)
            written += len(piece)
            with self._lock:  # counted as it goes: the client may be gone before the loop sees it
                self.streamed = written
            # A turn of the loop after each piece: the loss of the connection is
            # seen only once its callback ran (a TLS transport does not say it
            # closes before that, and takes further pieces without a word).
            await asyncio.sleep(0)
            # No more than 1 MiB waits for the client at any time.
            while not gone() and transport.get_write_buffer_size() > (1 << 20):
                await asyncio.sleep(0.001)

    async def _websocket(self, request: web.Request):
        session = self._next(self._ws_scripts, request.path)
        if session is None:
            return web.Response(status=404)
        if isinstance(session, Reply):  # an answer that is no upgrade: its raw bytes, or none, then the close
            await self._instead_of_answer(request, session)
        with self._lock:
            self.ws_connections += 1
        ws = web.WebSocketResponse(autoping=True, max_msg_size=64 << 20)
        await ws.prepare(request)
        with self._lock:
            self.ws_open += 1
        received = asyncio.Condition()
        counter = [0]
        reader = asyncio.ensure_future(self._receive(ws, request.path, received, counter))
        deaf = None  # the time a deaf connection stops waiting for the client to leave
        try:
            for action in session:
                if isinstance(action, Send) and callable(action.data):
                    # a message made from the last one the client sent on this path
                    with self._lock:
                        last = next((d for p, d in reversed(self.ws_received) if p == request.path), "")
                    await ws.send_str(action.data(last))
                elif isinstance(action, Send):
                    if isinstance(action.data, bytes) and action.text:
                        request.transport.write(_text_frame(action.data))
                    elif isinstance(action.data, bytes):
                        await ws.send_bytes(action.data)
                    else:
                        await ws.send_str(action.data)
                elif isinstance(action, Ping):
                    await ws.ping(action.payload)
                elif isinstance(action, Pong):
                    await ws.pong(action.payload)
                elif isinstance(action, Sleep):
                    await asyncio.sleep(action.seconds)
                elif isinstance(action, Receive):
                    async with received:
                        await asyncio.wait_for(received.wait_for(lambda: counter[0] >= action.count), action.timeout)
                elif isinstance(action, Close):
                    # The closing handshake reads the client's reply itself:
                    # no second reader may run beside it.
                    reader.cancel()
                    with contextlib.suppress(asyncio.CancelledError):
                        await reader
                    await ws.close(code=action.code, message=action.reason.encode())
                    break
                elif isinstance(action, Drop):
                    request.transport.close()
                    break
                elif isinstance(action, Silence):
                    break
                elif isinstance(action, Frame):
                    request.transport.write(action.data)
                elif isinstance(action, Deaf):
                    reader.cancel()
                    with contextlib.suppress(asyncio.CancelledError):
                        await reader
                    request.transport.pause_reading()
                    deaf = time.monotonic() + action.limit
            if deaf is not None:
                await self._until_client_left(request, deaf)
            await reader
        except (ConnectionResetError, asyncio.CancelledError):
            pass
        finally:
            reader.cancel()
            with self._lock:
                self.ws_open -= 1
        return ws

    @staticmethod
    async def _until_client_left(request: web.Request, limit: float) -> None:
        """Waits (until the monotonic time `limit`) for the client's end of a
        connection whose reading is paused, then lets the transport read
        again, which takes that end and closes the connection."""
        transport = request.transport
        if transport is None:
            return
        sock = _raw_socket(transport)
        while sock is not None and _tcp_state(sock) == _TCP_ESTABLISHED and time.monotonic() < limit:
            await asyncio.sleep(0.005)
        transport.resume_reading()
        while request.protocol.transport is not None and not transport.is_closing() and time.monotonic() < limit:
            await asyncio.sleep(0.005)

    async def _receive(self, ws: web.WebSocketResponse, path: str, received: asyncio.Condition, counter: list):
        while True:
            msg = await ws.receive()
            if msg.type is WSMsgType.CLOSE:  # the client's close frame (answered by aiohttp)
                with self._lock:
                    self.ws_client_closes += 1
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED):
                return
            if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                with self._lock:
                    self.ws_received.append((path, msg.data))
                async with received:
                    counter[0] += 1
                    received.notify_all()


def routed_servers() -> LoopbackServers:
    """Loopback servers that the venues' host names reach and whose certificate authority the
    product module trusts, through the test kit: as the tests' fixture, the benchmarks and the
    fuzzers start them. The routes stay until the process ends."""
    import _quorvel_testkit as testkit

    servers = LoopbackServers()
    testkit.route(PLAIN_HOST, servers.http_port)
    testkit.route(TLS_HOST, servers.https_port)
    testkit.route(SCRIPTED_HOST, servers.https_port)
    testkit.trust(servers.ca_pem)
    return servers
