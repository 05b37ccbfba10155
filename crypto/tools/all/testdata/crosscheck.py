#!/usr/bin/python3
"""Computes the cross-check cases with PyNaCl (libsodium) for the tool tests.

Reads a JSON file of cases (hex inputs) and prints the results as JSON."""
import json
import sys

import nacl.bindings as b
import nacl.encoding
import nacl.hash
import nacl.signing


def h(x):
    return bytes.fromhex(x)


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    out = {"ed25519": [], "x25519": [], "chacha": [], "blake2b": []}
    for c in cases["ed25519"]:
        key = nacl.signing.SigningKey(h(c["seed"]))
        sig = key.sign(h(c["msg"])).signature
        key.verify_key.verify(h(c["msg"]), sig)
        out["ed25519"].append({"pub": bytes(key.verify_key).hex(), "sig": sig.hex()})
    for c in cases["x25519"]:
        a, bb = h(c["a"]), h(c["b"])
        pub_a, pub_b = b.crypto_scalarmult_base(a), b.crypto_scalarmult_base(bb)
        shared = b.crypto_scalarmult(a, pub_b)
        assert shared == b.crypto_scalarmult(bb, pub_a)
        out["x25519"].append({"pubA": pub_a.hex(), "pubB": pub_b.hex(), "shared": shared.hex()})
    for c in cases["chacha"]:
        sealed = b.crypto_aead_chacha20poly1305_ietf_encrypt(
            h(c["msg"]), h(c["ad"]), h(c["nonce"]), h(c["key"]))
        out["chacha"].append({"sealed": sealed.hex()})
    for c in cases["blake2b"]:
        digest = nacl.hash.blake2b(h(c["data"]), digest_size=c["size"],
                                   encoder=nacl.encoding.RawEncoder)
        out["blake2b"].append({"digest": digest.hex()})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
