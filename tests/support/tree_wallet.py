#!/usr/bin/env python3
"""A wallet's records and tree attributes, read and written independently of
the engine (hashlib for the key and the tag, openssl for AES-256-CBC), as
docs/file-format.md describes them.

    tree_wallet.py read PASSWORD FILE
        checks the trailer (a PBKDF2 key) and prints, as JSON, the header's
        version, the entries (key and value, hex) and the items
    tree_wallet.py block JSON
        prints the attribute block (hex) for a list of items, each an object
        with kind ("file", "folder", "link"), name (hex), mode, seconds,
        nanoseconds and, for a link, target (hex)
"""
import hashlib
import hmac
import json
import struct
import subprocess
import sys

MARKER = b"kuvo_wallet_tree"
KINDS = {1: "file", 2: "folder", 3: "link"}
PIECE = 1 << 20


def pad32(data):
    return data + b"\0" * (-len(data) % 32)


def block(items):
    encoded = b""
    order = sorted(items, key=lambda i: ([k for k, v in KINDS.items() if v == i["kind"]][0],
                                         bytes.fromhex(i["name"])))
    for item in order:
        kind = [k for k, v in KINDS.items() if v == item["kind"]][0]
        name = bytes.fromhex(item["name"])
        target = bytes.fromhex(item.get("target", ""))
        encoded += struct.pack("<B3xIqIII", kind, item["mode"], item["seconds"],
                               item["nanoseconds"], len(name), len(target)) + name + target
    return pad32(MARKER + struct.pack("<QQ", len(items), len(encoded)) + encoded)


def decrypt(key, iv, data):
    return subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", key.hex(),
                           "-iv", iv.hex()], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def parse_items(data):
    assert data[:16] == MARKER, "no attribute block"
    count, length = struct.unpack_from("<QQ", data, 16)
    assert len(data) == len(pad32(data[:32 + length])), "block of the wrong length"
    assert data[32 + length:] == b"\0" * (len(data) - 32 - length), "padding not zero"
    items, at = [], 32
    for _ in range(count):
        kind, mode, seconds, nanoseconds, name_size, target_size = struct.unpack_from(
            "<B3xIqIII", data, at)
        at += 28
        name, target = data[at:at + name_size], data[at + name_size:at + name_size + target_size]
        at += name_size + target_size
        item = {"kind": KINDS[kind], "name": name.hex(), "mode": mode, "seconds": seconds,
                "nanoseconds": nanoseconds}
        if target:
            item["target"] = target.hex()
        items.append(item)
    assert at == 32 + length, "items do not fill the block"
    return items


def read(password, path):
    data = open(path, "rb").read()
    stream, trailer = data[:-48], data[-48:]
    key = hashlib.pbkdf2_hmac("sha256", hashlib.sha256(password).digest(), data[:16], 10000, 32)
    mac_key = hmac.new(key, b"kuvo_wallet mac key\x01", hashlib.sha256).digest()
    digests = b"".join(hashlib.sha256(stream[i:i + PIECE]).digest()
                       for i in range(0, len(stream), PIECE))
    assert trailer == b"kuvo_wallet_mac1" + hmac.new(mac_key, digests,
                                                     hashlib.sha256).digest(), "tag"
    plain = decrypt(key, data[16:32], stream[32:])
    assert plain[:11] == b"kuvo_wallet", "magic"
    version, data_size, count = struct.unpack_from("<H3xQQ", plain, 11)
    body = plain[32:]
    entries, at = [], 0
    while at < data_size:
        key_size, value_size = struct.unpack_from("<II", body, at)
        entries.append({"key": body[at + 8:at + 8 + key_size].hex(),
                        "value": body[at + 8 + key_size:at + 8 + key_size + value_size].hex()})
        at += 8 + key_size + value_size
    assert at == data_size and len(entries) == count, "records"
    padded = len(pad32(body[:data_size]))
    items = parse_items(body[padded:]) if version == 201 else []
    assert version == 201 or len(body) == padded, "bytes after the records"
    return {"version": version, "entries": entries, "items": items}


def main(argv):
    if len(argv) == 4 and argv[1] == "read":
        print(json.dumps(read(argv[2].encode(), argv[3]), sort_keys=True))
    elif len(argv) == 3 and argv[1] == "block":
        print(block(json.loads(argv[2])).hex())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
