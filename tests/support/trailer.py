#!/usr/bin/env python3
"""The integrity trailer, computed independently of the engine.

    trailer.py trailer KEY_HEX FILE LENGTH   the 48-byte trailer (hex) of FILE's first LENGTH bytes
    trailer.py mac-key KEY_HEX               the mac key (hex)
"""
import hashlib
import hmac
import sys

PIECE = 1 << 20
MARKER = b"kuvo_wallet_mac1"


def mac_key(key):
    return hmac.new(key, b"kuvo_wallet mac key\x01", hashlib.sha256).digest()


def trailer(key, data):
    pieces = [data[at:at + PIECE] for at in range(0, len(data), PIECE)] or [b""]
    digests = b"".join(hashlib.sha256(piece).digest() for piece in pieces)
    return MARKER + hmac.new(mac_key(key), digests, hashlib.sha256).digest()


def main(argv):
    if argv[1] == "mac-key":
        print(mac_key(bytes.fromhex(argv[2])).hex())
    elif argv[1] == "trailer":
        with open(argv[3], "rb") as f:
            data = f.read(int(argv[4]))
        print(trailer(bytes.fromhex(argv[2]), data).hex())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
