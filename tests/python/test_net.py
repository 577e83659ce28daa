"""The network layer against the loopback servers: HTTP(S) and WebSocket
clients (driven through the test module) and the URL parser and guard."""

import json
import os
import time

import pytest

import _quorvel_testkit as testkit
from helpers import SLOWDOWN, run_starved
from servers import Close, Deaf, Drop, Frame, Ping, Pong, Receive, Reply, Send, Silence, Sleep
from servers.loopback import FRAGMENTED_PING, MASKED_FRAME


# ---- URL parsing ---------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, written",
    [
        ("HTTP://EXAMPLE.com/a/../b?x=1#f", "http://example.com/b?x=1#f"),
        ("https://example.com:443/", "https://example.com/"),
        ("https:\\\\example.com\\p", "https://example.com/p"),
        ("http://2130706433/", "http://127.0.0.1/"),
        ("http://0x7f.1/", "http://127.0.0.1/"),
        ("http://0177.0.0.1/", "http://127.0.0.1/"),
        ("http://127.1/", "http://127.0.0.1/"),
        ("http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"),
        ("http://[::FFFF:7f00:1]/", "http://[::ffff:7f00:1]/"),
        ("http://[2001:db8:0:0:1:0:0:1]:8080/", "http://[2001:db8::1:0:0:1]:8080/"),
        (" http://a.b/c d ", "http://a.b/c%20d"),
        # international names become A-labels; plain ASCII labels keep their hyphens
        ("https://B\u00dcCHER.example/", "https://xn--bcher-kva.example/"),
        ("https://bu\u0308cher.example/", "https://xn--bcher-kva.example/"),
        ("https://%C3%BC.example/", "https://xn--tda.example/"),
        ("http://fa\u00df.de/", "http://xn--fa-hia.de/"),
        ("http://ab--c.\u00fc.de./", "http://ab--c.xn--tda.de./"),
        ("http://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45\u3002com/", "http://example.com/"),
        ("http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"),
        ("http://\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11:81/", "http://127.0.0.1:81/"),
    ],
)
def test_urls_are_written_back_as_browsers_do(text, written):
    assert testkit.parse(text) == written


@pytest.mark.parametrize("text", ["no-scheme", "http://", "http://a:99999/", "http://[::1/", "http://1.2.3.4.5/",
                                  "http://256.0.0.1/", "http://a b/"])
def test_unparsable_urls_are_refused(text):
    with pytest.raises(ValueError):
        testkit.parse(text)


# ---- the guard -----------------------------------------------------------------------------------------

LOCAL = "validation error: URL points to localhost"
MAPPED = "validation error: URL points to localhost (IPv6-mapped)"
LINK = "validation error: URL points to link-local address"
PRIVATE = "validation error: URL points to private network"
NONGLOBAL = "validation error: URL points to non-global address"


@pytest.mark.parametrize(
    "url, verdict",
    [
        ("ftp://x/a", "validation error: Unsupported URL scheme: ftp"),
        ("http://LOCALHOST/x", LOCAL),
        ("http://localhost./x", LOCAL),
        ("http://api.localhost/x", LOCAL),
        ("http://127.0.0.1/", LOCAL),
        ("http://127.0.0.2/", LOCAL),
        ("http://127.1/", LOCAL),
        ("http://2130706433/", LOCAL),
        ("http://0x7f000001/", LOCAL),
        ("http://0177.0.0.1/", LOCAL),
        ("http://0.0.0.0/", LOCAL),
        ("http://0/", LOCAL),
        ("http://[::1]/", LOCAL),
        ("http://[0:0::1]/", LOCAL),
        ("http://[::]/", LOCAL),
        ("http://[::ffff:127.0.0.1]/", MAPPED),
        ("http://[::ffff:7f00:2]/", MAPPED),
        ("http://[::127.0.0.1]/", MAPPED),
        ("http://[::ffff:0.0.0.0]/", MAPPED),
        ("http://[::ffff:10.0.0.1]/", PRIVATE),
        ("http://[::ffff:169.254.1.1]/", LINK),
        ("http://169.254.169.254/", LINK),
        ("http://[fe80::1]/", LINK),
        ("http://[febf::1]/", LINK),
        ("http://10.1.2.3/", PRIVATE),
        ("http://012.1.2.3/", PRIVATE),
        ("http://172.16.0.1/", PRIVATE),
        ("http://172.31.255.255/", PRIVATE),
        ("http://192.168.1.1/", PRIVATE),
        ("http://100.64.0.1/", PRIVATE),
        ("http://100.127.255.255/", PRIVATE),
        ("http://[fc00::1]/", PRIVATE),
        ("http://[fdff::1]/", PRIVATE),
        ("http://10.0.example.org/", PRIVATE),
        ("http://224.0.0.1/", NONGLOBAL),
        ("http://239.255.255.250/", NONGLOBAL),
        ("http://240.0.0.1/", NONGLOBAL),
        ("http://255.255.255.255/", NONGLOBAL),
        ("http://4294967295/", NONGLOBAL),
        ("http://198.18.0.1/", NONGLOBAL),
        ("http://198.19.255.255/", NONGLOBAL),
        ("http://192.0.0.8/", NONGLOBAL),
        ("http://192.0.2.1/", NONGLOBAL),
        ("http://198.51.100.7/", NONGLOBAL),
        ("http://203.0.113.255/", NONGLOBAL),
        ("http://[::ffff:224.0.0.1]/", NONGLOBAL),
        ("http://[ff02::1]/", NONGLOBAL),
        ("http://[ff00::]/", NONGLOBAL),
        ("http://[fec0::1]/", NONGLOBAL),
        ("http://[feff::1]/", NONGLOBAL),
        ("https://[2001:db8::1]/", NONGLOBAL),
        ("http://[2001:db8:ffff::1]/", NONGLOBAL),
        # NAT64 is judged by the IPv4 address it carries
        ("http://[64:ff9b::127.0.0.1]/", MAPPED),
        ("http://[64:ff9b::10.0.0.1]/", PRIVATE),
        ("http://[64:ff9b::169.254.169.254]/", LINK),
        ("http://[64:ff9b::192.0.2.1]/", NONGLOBAL),
        ("http://[64:ff9b::808:808]/", None),
        ("http://223.255.255.255/", None),
        ("http://198.17.255.255/", None),
        ("http://198.20.0.0/", None),
        ("http://192.0.1.1/", None),
        ("http://192.0.3.1/", None),
        ("http://198.51.101.1/", None),
        ("http://203.0.112.1/", None),
        ("http://[2001:db9::1]/", None),
        ("http://172.15.0.1/", None),
        ("http://172.32.0.1/", None),
        ("http://11.0.0.1/", None),
        ("http://100.128.0.1/", None),
        ("http://10.example.org/", None),
        ("https://example.com/feed?x=1", None),
    ],
)
def test_guard_table(url, verdict):
    assert testkit.validate(url) == verdict


def test_guard_parse_failures_carry_the_parser_text():
    assert testkit.validate("no scheme here").startswith("validation error: Invalid URL: ")


FULL_WIDTH_LOCALHOST = "\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54"


@pytest.mark.parametrize(
    "url, verdict",
    [
        # compatibility spellings of local names and addresses are judged as what they map to
        (f"http://{FULL_WIDTH_LOCALHOST}/", LOCAL),
        (f"http://api.{FULL_WIDTH_LOCALHOST}/", LOCAL),
        ("http://%EF%BD%8C%EF%BD%8F%EF%BD%83%EF%BD%81%EF%BD%8C%EF%BD%88%EF%BD%8F%EF%BD%93%EF%BD%94/", LOCAL),
        ("http://\u24db\u24de\u24d2\u24d0\u24db\u24d7\u24de\u24e2\u24e3/", LOCAL),
        ("http://\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11/", LOCAL),
        ("http://127\u30020\u30020\u30021/", LOCAL),
        ("http://\uff11\uff10\uff0e\uff10\uff0e\uff10\uff0e\uff11/", PRIVATE),
        ("http://\uff11\uff16\uff19\uff0e\uff12\uff15\uff14\uff0e\uff11\uff0e\uff11/", LINK),
        ("https://b\u00fccher.example/feed", None),
        ("https://\u4f8b\u3048.\u30c6\u30b9\u30c8/", None),
        # names the mapping refuses
        ("http://a\u200db.example/", "validation error: Invalid URL: invalid international domain name: "
                                      "string contains a forbidden context-j character"),
        ("http://xn--zz.example/", "validation error: Invalid URL: invalid international domain name: "
                                   "string contains invalid punycode data"),
        ("http://%FF.example/", "validation error: Invalid URL: invalid international domain name: "
                                "string encoding error"),
        ("http://\uff03.example/", "validation error: Invalid URL: invalid domain character"),
    ],
)
def test_guard_maps_international_names_first(url, verdict):
    assert testkit.validate(url) == verdict


# ---- HTTP(S) client --------------------------------------------------------------------------------------

def test_https_request_carries_method_headers_query_and_json_body(servers):
    servers.script("/echo", Reply(201, b'{"ok":true}', headers={"X-Reply": "1"}))
    [(status, text, headers, body)] = testkit.http(
        servers.url("/echo?a=1"), method="POST", headers=[("X-Key", "k")], body='{"q":1}',
        query=[("s p", "x&y"), ("n", "é")])
    assert (status, text, body) == (201, "201 Created", b'{"ok":true}')
    assert ("X-Reply", "1") in headers
    [req] = servers.requests_to("/echo")
    assert req["method"] == "POST" and req["headers"]["X-Key"] == "k" and req["body"] == b'{"q":1}'
    assert req["query"] == [("a", "1"), ("s p", "x&y"), ("n", "é")]
    assert "User-Agent" not in req["headers"]


@pytest.mark.parametrize("code, text", [(302, "302 Found"), (404, "404 Not Found"), (503, "503 Service Unavailable"),
                                        (429, "429 Too Many Requests"), (599, "599 <unknown status code>")])
def test_status_texts(servers, code, text):
    # A redirect is handed back as it is, never followed.
    servers.script("/s", Reply(code, b"x", headers={"Location": "/elsewhere"}))
    [(status, status_text, _, _)] = testkit.http(servers.url("/s", tls=False))
    assert (status, status_text) == (code, text)
    assert servers.requests_to("/elsewhere") == []


@pytest.mark.parametrize("method, third", [("GET", b"4"), ("POST", "error")])
def test_connection_is_kept_alive_and_only_safe_requests_are_repeated(servers, method, third):
    # The third request's connection is dropped without a reply: a GET is
    # sent once more on a fresh connection, a POST is never sent twice.
    servers.script("/k", Reply(200, b"1"), Reply(200, b"2"), Reply(close=True), Reply(200, b"4"))
    out = testkit.http(servers.url("/k"), method=method, repeat=4)
    assert [r[3] if r[0] != "error" else "error" for r in out] == [b"1", b"2", third, b"4"]
    assert len(servers.requests_to("/k")) == (5 if method == "GET" else 4)


@pytest.mark.parametrize("tls", [True, False])
@pytest.mark.parametrize("codes", [(100,), (102,), (103,), (100, 102, 103, 100)])
def test_interim_answers_are_passed_over_for_the_final_one(servers, tls, codes):
    # Each request reads its own final answer, never one meant for another.
    servers.script("/i", Reply(200, b"1"), Reply(201, b"2"), Reply(404, b"3"))
    servers.interim(*codes)
    out = testkit.http(servers.url("/i", tls=tls), method="POST", body="{}", repeat=3)
    assert [(r[0], r[3]) for r in out] == [(200, b"1"), (201, b"2"), (404, b"3")]
    assert len({r["peer"] for r in servers.requests_to("/i")}) == 1  # one kept-alive connection


STALE_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"


@pytest.mark.parametrize(
    "first, error, pause",
    [
        # A protocol switch nobody asked for fails the request (the peer may have acted on it).
        (Reply(200, b"1", interim=(101,)), "response failed: unexpected 101 Switching Protocols", 0.0),
        # Bytes past an answer belong to no request: the next one goes on a
        # fresh connection, whether they came with the answer or after it.
        (Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1" + STALE_ANSWER), None, 0.0),
        (Reply(200, b"1", after=STALE_ANSWER), None, 0.2),
        (Reply(200, b"1", after=b"HTTP/1.1 100 Continue\r\n\r\n"), None, 0.2),
    ],
)
def test_a_connection_with_an_unasked_answer_is_never_read_again(servers, first, error, pause):
    servers.script("/u", first, Reply(200, b"2"))
    out = testkit.http(servers.url("/u"), method="POST", body="{}", repeat=2, pause=pause * SLOWDOWN)
    assert out[0] == ("error", error) if error else out[0][3] == b"1"
    assert out[1][3] == b"2"
    peers = [r["peer"] for r in servers.requests_to("/u")]
    assert len(peers) == 2 and peers[0] != peers[1]


@pytest.mark.parametrize("tls", [True, False])
@pytest.mark.parametrize("method", ["POST", "DELETE"])
def test_a_connection_the_server_closed_while_idle_is_not_written_to(servers, tls, method):
    # The server closes the kept-alive connection 0.2 s after its answer; the
    # second request, 1 s later, goes on a fresh connection, sent once.
    servers.close_idle_after(0.2)
    servers.script("/c", Reply(200, b"1"), Reply(200, b"2"))
    out = testkit.http(servers.url("/c", tls=tls), method=method, repeat=2, pause=1.0 * SLOWDOWN)
    assert [r[3] if r[0] != "error" else r for r in out] == [b"1", b"2"]
    assert len(servers.requests_to("/c")) == 2


@pytest.mark.parametrize(
    "reply, kw, error",
    [
        (Reply(200, b"x" * 5000), {"body_limit": 1000}, "response body exceeds 1000 bytes"),
        (Reply(200, b"late", delay=1.0 * SLOWDOWN), {"total_timeout": 0.2}, "request timed out"),
        (Reply(close=True), {}, "response failed: "),
    ],
)
def test_request_failures(servers, reply, kw, error):
    servers.script("/f", reply)
    t0 = time.monotonic()
    [(kind, text)] = testkit.http(servers.url("/f"), **kw)
    assert kind == "error" and text.startswith(error)
    assert time.monotonic() - t0 < 0.9 * SLOWDOWN


CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
TRAILER_BOUND = "response failed: chunk size line or trailer section exceeds 8192 bytes"


def endless(first, piece, total=48 << 20):
    """`first`, then `piece` again and again up to `total` bytes in all."""
    def pieces():
        yield first
        for _ in range(total // len(piece)):
            yield piece
    return pieces


@pytest.mark.parametrize(
    "stream, error",
    [
        # trailer lines after the last chunk, for ever
        (endless(CHUNKED_HEAD + b"0\r\n", b"X-Trailer: " + b"t" * 1000 + b"\r\n"), TRAILER_BOUND),
        # a chunk's size line that never ends (its extension)
        (endless(CHUNKED_HEAD + b"5;ext=", b"e" * 65536), TRAILER_BOUND),
        # a trailer within the bound is read and passed over
        (endless(CHUNKED_HEAD + b"0\r\nX-Trailer: " + b"t" * 7000 + b"\r\n\r\n", b"", 0), None),
    ],
)
def test_every_part_of_a_chunked_reply_is_bounded(servers, stream, error):
    servers.script("/t", Reply(stream=stream))
    [out] = testkit.http(servers.url("/t", tls=False))
    assert out == ("error", error) if error else out[3] == b"hello"
    # The client stopped reading well before the 48 MiB on offer (the
    # server writes only as the client takes them).
    assert servers.streamed < 16 << 20


def test_header_values_that_would_write_lines_of_their_own_are_refused(servers):
    servers.script("/h", Reply(200, b"x"))
    # Any control character but the tab: HTTP allows no other in a value.
    for value in ("a\r\nX-Injected: 1", "a\nb", "a\rb", "a\x0bb", "a\x7fb", "a\x01b", "a\x1b[2J"):
        [out] = testkit.http(servers.url("/h"), headers=[("X-Key", value)])
        assert out == ("error", "header X-Key holds characters not allowed in a header")
    assert servers.requests_to("/h") == []
    [out] = testkit.http(servers.url("/h"), headers=[("X-Key", "a\tb")])
    assert out[0] != "error" and servers.requests_to("/h")[0]["headers"]["X-Key"] == "a\tb"


def test_certificate_of_an_untrusted_authority_is_refused(servers):
    # The loopback port speaks TLS with the run's certificate; asking for
    # it under a name the certificate does not carry fails verification.
    testkit.route("other.test", servers.https_port)
    [(kind, text)] = testkit.http("https://other.test/x")
    assert kind == "error" and "certificate verify failed" in text
    assert servers.requests_to("/x") == []


def test_guard_refuses_resolved_loopback_before_connecting(servers):
    servers.script("/g", Reply(200, b"x"))
    [(kind, text)] = testkit.http(f"http://127.0.0.1:{servers.http_port}/g")
    assert (kind, text) == ("error", "URL points to localhost")
    [(kind, text)] = testkit.http(f"http://localhost:{servers.http_port}/g")
    assert (kind, text) == ("error", "URL points to localhost")
    assert servers.requests_to("/g") == []


@pytest.mark.parametrize(
    "address, verdict",
    [("127.0.0.1", "URL points to localhost"), ("10.9.8.7", "URL points to private network"),
     ("169.254.0.9", "URL points to link-local address"), ("::1", "URL points to localhost"),
     ("::ffff:127.0.0.1", "URL points to localhost (IPv6-mapped)"), ("fd00::1", "URL points to private network"),
     ("224.0.0.251", "URL points to non-global address"), ("203.0.113.5", "URL points to non-global address"),
     ("2001:db8::5", "URL points to non-global address"), ("ff05::2", "URL points to non-global address"),
     ("64:ff9b::7f00:1", "URL points to localhost (IPv6-mapped)")],
)
def test_names_resolving_to_refused_addresses_are_never_connected(servers, address, verdict):
    testkit.route("resolved.test", servers.http_port, address, vetted=False)
    servers.script("/r", Reply(200, b"x"))
    [(kind, text)] = testkit.http("http://resolved.test/r")
    [(wkind, wtext)] = testkit.ws("ws://resolved.test/r")
    assert (kind, text, wkind, wtext) == ("error", verdict, "connect_error", verdict.encode())
    assert servers.requests_to("/r") == []


def test_international_names_resolve_and_are_vetted_as_their_ascii_form(servers):
    servers.script("/i", Reply(200, b"ok"))
    testkit.route("xn--bcher-kva.test", servers.http_port)
    [(status, _, _, body)] = testkit.http("http://b\u00fccher.test/i")
    assert (status, body) == (200, b"ok")
    assert servers.requests_to("/i")[0]["headers"]["Host"].startswith("xn--bcher-kva.test")
    testkit.route("xn--tda.test", servers.http_port, "127.0.0.1", vetted=False)
    [(kind, text)] = testkit.http("http://\u00fc.test/i")
    assert (kind, text) == ("error", "URL points to localhost")
    assert len(servers.requests_to("/i")) == 1


def test_connect_refused_is_reported(servers):
    testkit.route("closed.test", 1)
    [(kind, text)] = testkit.http("http://closed.test/x")
    assert kind == "error" and text.startswith("connect failed")


def test_a_host_whose_first_address_refuses_is_reached_at_its_next(servers):
    """The name lists two addresses; nothing listens at the first: the request goes to the second."""
    servers.script("/n", Reply(200, b"ok"))
    testkit.route("two-addresses.test", 1)
    testkit.route_next("two-addresses.test", servers.http_port)
    [(status, _, _, body)] = testkit.http("http://two-addresses.test/n")
    assert (status, body) == (200, b"ok")


# ---- WebSocket client ------------------------------------------------------------------------------------

def test_wss_session_reads_messages_and_control_frames(servers):
    # The pause lets the client's automatic pong arrive before the closing
    # handshake, which reads one frame and expects the client's Close.
    servers.ws_script("/ws", [Send("hello"), Send(b"\x01\x02"), Ping(b"p1"), Pong(b"p2"), Send("last"),
                              Receive(1), Sleep(0.3 * SLOWDOWN), Close(1000, "bye")])
    events = testkit.ws(servers.url("/ws", scheme="wss"), send=["sub"], reads=10)
    assert events == [("text", b"hello"), ("binary", b"\x01\x02"), ("ping", b"p1"), ("pong", b"p2"),
                      ("text", b"last"), ("close", b"bye")]
    assert servers.ws_received == [("/ws", "sub")]


@pytest.mark.parametrize(
    "session, kw, last",
    [
        ([Silence()], {"reads": 1, "idle_timeout": 0.2}, ("idle", b"")),
        ([Drop()], {"reads": 2}, None),
        # a failed connection reports its cause, not how the closing went after it
        ([Send("y" * 3000)], {"reads": 1, "max_message": 1000}, ("error", b"message exceeds the size limit")),
        ([Send("ok"), Send(b"\xc3\x28", text=True), Send("z" * 65536)], {"reads": 2},
         ("error", b"The WebSocket frame payload was not valid utf8")),
        # a frame the protocol forbids, then a peer that never answers the
        # client's close: the client's own close bound ends the connection,
        # long before the read's idle limit, and the cause is said
        ([Send("ok"), Deaf(), Send(b"\xc3\x28", text=True)], {"reads": 2, "idle_timeout": 2.0 * SLOWDOWN},
         ("error", b"The WebSocket frame payload was not valid utf8")),
        ([Deaf(), Frame(MASKED_FRAME)], {"idle_timeout": 2.0 * SLOWDOWN}, ("error", b"The WebSocket frame was masked")),
        ([Deaf(), Frame(FRAGMENTED_PING)], {"idle_timeout": 2.0 * SLOWDOWN},
         ("error", b"The WebSocket control frame was fragmented")),
        ([Frame(MASKED_FRAME), Silence()], {"idle_timeout": 2.0 * SLOWDOWN},
         ("error", b"The WebSocket frame was masked")),
    ],
)
@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_ws_endings(servers, session, kw, last, scheme):
    servers.ws_script("/w", session)
    events = testkit.ws(servers.url("/w", tls=scheme == "wss", scheme=scheme), **kw)
    if last is None:
        assert events[-1][0] in ("end", "error")
    else:
        assert events[-1] == last


@pytest.mark.parametrize(
    "answer, text",
    [
        (None, b"WebSocket upgrade refused: HTTP 404 Not Found"),
        (Reply(close=True), b"WebSocket upgrade failed: the server closed the connection without answering"),
        (Reply(raw=b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"),
         b"WebSocket upgrade failed: the server closed the connection in the middle of its answer"),
        (Reply(raw=b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   + b"X-Filler: " + b"f" * 9000 + b"\r\n\r\n"),
         b"WebSocket upgrade failed: the answer's header block exceeds 8192 bytes"),
    ],
)
def test_a_failed_upgrade_says_what_happened(servers, answer, text):
    if answer is not None:
        servers.ws_script("/up", answer)
    assert testkit.ws(servers.url("/up", scheme="wss")) == [("connect_error", text)]


REFUSED_UPGRADE = b"HTTP/1.1 503 Service Unavailable\r\n"


@pytest.mark.parametrize(
    "stream",
    [
        # a chunked body without end
        endless(REFUSED_UPGRADE + b"Transfer-Encoding: chunked\r\n\r\n", b"10000\r\n" + b"b" * 65536 + b"\r\n"),
        # a chunked body, then trailer lines for ever
        endless(REFUSED_UPGRADE + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
                b"X-Trailer: " + b"t" * 1000 + b"\r\n"),
        # a body read to the close that never closes
        endless(REFUSED_UPGRADE + b"\r\n", b"b" * 65536),
    ],
)
@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_every_part_of_an_upgrade_answer_is_bounded(servers, stream, scheme):
    servers.ws_script("/ub", Reply(stream=stream))
    out = testkit.ws(servers.url("/ub", tls=scheme == "wss", scheme=scheme), connect_timeout=2.0 * SLOWDOWN)
    assert out == [("connect_error", b"WebSocket upgrade failed: the answer exceeds 1048576 bytes")]
    # The client stopped reading well before the 48 MiB on offer.
    assert servers.streamed < 16 << 20


def test_ws_upgrade_guard(servers):
    [(kind, text)] = testkit.ws(f"ws://127.0.0.1:{servers.http_port}/w")
    assert (kind, text) == ("connect_error", b"URL points to localhost")


# ---- Out of file descriptors -----------------------------------------------------------------------------

STARVED_CONNECT = """
import _quorvel_testkit as testkit
testkit.route("starved.test", 1)
testkit.http("http://starved.test/warm")  # the test module's runtime, made while descriptors are free
with descriptors_left(0):
    [(kind, text)] = testkit.http("http://starved.test/x")
print(kind, text)
"""


def test_a_connect_without_a_free_descriptor_names_the_cause():
    assert run_starved(STARVED_CONNECT) == "error connect failed: Too many open files\n"


STARVED_TRUST = """
import json, sys
import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, Side
testkit.route("tls.test", int(sys.argv[2]))
for free in range(8):
    with descriptors_left(free):
        try:
            e = Engine(**json.loads(sys.argv[1]))
        except RuntimeError:
            continue
    try:
        print(free, "placed", e.submit_order(OrderRequest("AAPL", Side.Long, OrderSide.Buy, 1.0, 0.5)))
    except RuntimeError as err:
        print(free, "failed", err)
    del e
"""


def test_trusted_certificates_are_loaded_again_after_a_load_without_descriptors(servers, tmp_path):
    """The child trusts the test authority through a bundle file (as a user
    points SSL_CERT_FILE at one), which an engine made with few descriptors
    free could not read: its requests verify once descriptors are back."""
    from servers.alpaca import AlpacaVenue

    bundle = tmp_path / "bundle.pem"
    bundle.write_text(servers.ca_pem)
    kwargs = AlpacaVenue(servers).engine_kwargs()
    env = dict(os.environ, SSL_CERT_FILE=str(bundle), QUORVEL_LOG="error")
    out = run_starved(STARVED_TRUST, json.dumps(kwargs), str(servers.https_port), env=env).splitlines()
    assert out and all(" placed " in line for line in out), out
