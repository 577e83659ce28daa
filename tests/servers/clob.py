"""Independent checks of what the Polymarket adapter sends to the loopback
CLOB server: the HMAC request headers (Python's hmac) and the EIP-712 order
signatures, recovered to an address with coincurve and a plain-Python
Keccak-256. Nothing here uses the module under test."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json

import coincurve

from .keccak import keccak256 as keccak

CTF_EXCHANGE = bytes.fromhex("4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E")
NEG_RISK_CTF_EXCHANGE = bytes.fromhex("C5d563A36AE78145C45a50134d48A1215220f80a")
ORDER_TYPE = (
    b"Order(uint256 salt,address maker,address signer,address taker,uint256 tokenId,uint256 makerAmount,"
    b"uint256 takerAmount,uint256 expiration,uint256 nonce,uint256 feeRateBps,uint8 side,uint8 signatureType)"
)


def word(v: int) -> bytes:
    return v.to_bytes(32, "big")


def addr_word(text: str) -> bytes:
    return b"\0" * 12 + bytes.fromhex(text[2:])


def domain_separator(contract: bytes) -> bytes:
    t = keccak(b"EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)")
    return keccak(t + keccak(b"Polymarket CTF Exchange") + keccak(b"1") + word(137) + b"\0" * 12 + contract)


def order_digest(o: dict, neg_risk: bool = False) -> bytes:
    enc = (
        keccak(ORDER_TYPE)
        + word(int(o["salt"]))
        + addr_word(o["maker"])
        + addr_word(o["signer"])
        + addr_word(o["taker"])
        + word(int(o["tokenId"]))
        + word(int(o["makerAmount"]))
        + word(int(o["takerAmount"]))
        + word(int(o["expiration"]))
        + word(int(o["nonce"]))
        + word(int(o["feeRateBps"]))
        + word(0 if o["side"] == "BUY" else 1)
        + word(int(o["signatureType"]))
    )
    sep = domain_separator(NEG_RISK_CTF_EXCHANGE if neg_risk else CTF_EXCHANGE)
    return keccak(b"\x19\x01" + sep + keccak(enc))


def address_of_public(pub: coincurve.PublicKey) -> str:
    return "0x" + keccak(pub.format(compressed=False)[1:])[-20:].hex()


def recover_signer(o: dict, neg_risk: bool = False) -> str:
    sig = bytes.fromhex(o["signature"][2:])
    assert len(sig) == 65 and sig[64] in (27, 28)
    n = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
    assert int.from_bytes(sig[32:64], "big") <= (n - 1) // 2, "high-s signature"
    pub = coincurve.PublicKey.from_signature_and_message(sig[:64] + bytes([sig[64] - 27]), order_digest(o, neg_risk), hasher=None)
    return address_of_public(pub)


def check_l2(request: dict, secret_b64: str, api_key: str, passphrase: str, address: str | None) -> None:
    """Asserts the request carries valid authentication headers."""
    h = request["headers"]
    assert h["POLY-API-KEY"] == api_key and h["POLY-PASSPHRASE"] == passphrase
    assert h.get("POLY-ADDRESS") == address
    msg = h["POLY-TIMESTAMP"] + request["method"] + request["path"] + request["body"].decode()
    key = base64.urlsafe_b64decode(secret_b64 + "=" * (-len(secret_b64) % 4))
    want = base64.urlsafe_b64encode(hmac.new(key, msg.encode(), hashlib.sha256).digest()).decode()
    assert h["POLY-SIGNATURE"] == want


def body(request: dict):
    return json.loads(request["body"])
