"""Orders signed per second: ours against coincurve.

Two rows. "sign digests": recoverable secp256k1 signatures of the same
32-byte digests by our signer and by coincurve (both RFC 6979, low-s; the
bytes are checked equal). "digest + sign": an exchange order record hashed
to its EIP-712 digest and signed, ours in one native loop, the reference
with pycryptodome's Keccak-256 and coincurve on the same records (digests
and signatures checked equal). Prints orders/s and the ratios.
"""

import os
import time

import coincurve
from Crypto.Hash import keccak as _keccak

import _quorvel  # noqa: F401  (the test module reaches into it)
import _quorvel_testkit as testkit

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
N = 5000


def keccak(b):
    h = _keccak.new(digest_bits=256)
    h.update(b)
    return h.digest()


def best(fn, rounds=3):
    t = float("inf")
    out = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - t0)
    return t, out


def coincurve_sign(pk, digests):
    out = []
    for i in range(0, len(digests), 32):
        sig = pk.sign_recoverable(digests[i:i + 32], hasher=None)
        out.append(sig[:64] + bytes([27 + sig[64]]))
    return b"".join(out)


def reference_orders(pk, n):
    w = lambda v: v.to_bytes(32, "big")
    addr = keccak(pk.public_key.format(compressed=False)[1:])[-20:]
    dom_t = keccak(b"EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)")
    domain = keccak(dom_t + keccak(b"Polymarket CTF Exchange") + keccak(b"1") + w(137) + b"\0" * 12
                    + bytes.fromhex("4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E"))
    th = keccak(b"Order(uint256 salt,address maker,address signer,address taker,uint256 tokenId,uint256 makerAmount,"
                b"uint256 takerAmount,uint256 expiration,uint256 nonce,uint256 feeRateBps,uint8 side,uint8 signatureType)")
    a = b"\0" * 12 + addr
    tail = a + a + w(0) + w(int(TOKEN)) + w(5500000) + w(10000000) + w(0) * 5
    out = []
    for salt in range(n):
        d = keccak(b"\x19\x01" + domain + keccak(th + w(salt) + tail))
        sig = pk.sign_recoverable(d, hasher=None)
        out.append(d + sig[:64] + bytes([27 + sig[64]]))
    return b"".join(out)


def main():
    pk = coincurve.PrivateKey(bytes.fromhex(KEY))
    digests = os.urandom(32 * N)
    t_ours, ours = best(lambda: testkit.evm_sign_digests(KEY, digests))
    t_ref, ref = best(lambda: coincurve_sign(pk, digests))
    assert ours == ref, "signatures differ"
    print(f"sign digests     ours {N / t_ours:12,.0f}/s  coincurve {N / t_ref:12,.0f}/s  ratio {t_ref / t_ours:5.2f}x")
    t_ours, ours = best(lambda: testkit.sign_ctf_orders(KEY, TOKEN, 5500000, 10000000, N))
    t_ref, ref = best(lambda: reference_orders(pk, N))
    assert ours == ref, "order digests or signatures differ"
    print(f"digest + sign    ours {N / t_ours:12,.0f}/s  coincurve {N / t_ref:12,.0f}/s  ratio {t_ref / t_ours:5.2f}x")


if __name__ == "__main__":
    main()
