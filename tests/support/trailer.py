#!/usr/bin/env python3
"""The integrity trailer, computed independently of the engine.

    trailer.py trailer KEY_HEX FILE LENGTH [mac2]
                                 the 48-byte trailer (hex) of FILE's first LENGTH bytes,
                                 marked for a hardened key with mac2
    trailer.py mac-key KEY_HEX   the mac key (hex)
"""
import hashlib
import hmac
import sys

PIECE = 1 << 20
MARKERS = {"mac1": b"kuvo_wallet_mac1", "mac2": b"kuvo_wallet_mac2"}


def mac_key(key):
    return hmac.new(key, b"kuvo_wallet mac key\x01", hashlib.sha256).digest()


def trailer(key, data, marker="mac1"):
    pieces = [data[at:at + PIECE] for at in range(0, len(data), PIECE)] or [b""]
    digests = b"".join(hashlib.sha256(piece).digest() for piece in pieces)
    return MARKERS[marker] + hmac.new(mac_key(key), digests, hashlib.sha256).digest()


def main(argv):
    if argv[1] == "mac-key":
        print(mac_key(bytes.fromhex(argv[2])).hex())
    elif argv[1] == "trailer":
        with open(argv[3], "rb") as f:
            data = f.read(int(argv[4]))
        marker = argv[5] if len(argv) > 5 else "mac1"
        print(trailer(bytes.fromhex(argv[2]), data, marker).hex())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
