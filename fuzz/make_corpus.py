#!/usr/bin/env python3
"""Writes the kept seeds of the signature, control file and byte range fuzz
targets into fuzz/corpus/<target>/: a few valid inputs and near-valid ones that
are refused for one reason each. Run again after changing a seed here; inputs a
fuzz run found are merged into the corpus by libFuzzer, not by this script.

The signature seeds are signed with the fuzz target's first test key: the
Ed25519 key libsodium derives from 32 bytes of 0x5a (the other key: 0xa5),
key id "fuzzkey1". libsodium is loaded from the system (libsodium.so.23).
"""
import base64
import ctypes
import ctypes.util
import hashlib
import pathlib

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

LIST = (b"[Main]\nversion=1.4\n\n[Pack]\nmain.zip=1048576 0123456789abcdef0123456789abcdef\n\n"
        b"[Files]\ngame.exe=0123456789abcdef0123456789abcdef\ndata/pl.txt=fedcba9876543210fedcba9876543210\n")
KEY_ID = b"fuzzkey1"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


class Signer:
    def __init__(self, seed_byte):
        self.sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
        if self.sodium.sodium_init() < 0:
            raise SystemExit("libsodium cannot be initialised")
        self.public = ctypes.create_string_buffer(32)
        self.secret = ctypes.create_string_buffer(64)
        self.sodium.crypto_sign_seed_keypair(self.public, self.secret, bytes([seed_byte]) * 32)

    def sign(self, message):
        out = ctypes.create_string_buffer(64)
        self.sodium.crypto_sign_detached(out, None, message, ctypes.c_ulonglong(len(message)), self.secret)
        return out.raw

    def signature_file(self, lst, trusted, algorithm=b"ED", eol=b"\n"):
        message = hashlib.blake2b(lst, digest_size=64).digest() if algorithm == b"ED" else lst
        sig = self.sign(message)
        lines = [b"untrusted comment: signature from the fuzz test key",
                 base64.b64encode(algorithm + KEY_ID + sig),
                 b"trusted comment: " + trusted,
                 base64.b64encode(self.sign(sig + trusted))]
        return eol.join(lines) + eol


def signature_seeds():
    signer, other = Signer(0x5a), Signer(0xa5)
    trusted = b"timestamp:1765800000\tfile:pl.txt\thashed"
    good = signer.signature_file(LIST, trusted)
    seeds = {
        "signed": LIST + b"\0" + good,
        "signed-crlf": LIST + b"\0" + signer.signature_file(LIST, trusted, eol=b"\r\n"),
        "signed-empty-list": b"\0" + signer.signature_file(b"", b"timestamp:1"),
        "other-key": LIST + b"\0" + other.signature_file(LIST, trusted),
        "legacy": LIST + b"\0" + signer.signature_file(LIST, trusted, algorithm=b"Ed"),
        "list-changed": LIST.replace(b"1.4", b"1.5") + b"\0" + good,
        "comment-changed": LIST + b"\0" + good.replace(b"1765800000", b"1765800001"),
        "three-lines": LIST + b"\0" + b"\n".join(good.split(b"\n")[:3]),
        "unpadded": LIST + b"\0" + good.replace(b"=\n", b"\n"),
        "signed-expiring": LIST + b"\0" + signer.signature_file(
            LIST, b"timestamp:1765800000\texpires:1766404800\tfile:pl.txt\thashed"),
        "signed-expiry-unreadable": LIST + b"\0" + signer.signature_file(
            LIST, b"timestamp:1765800000\texpires:soon\tfile:pl.txt\thashed"),
    }
    for name, data in seeds.items():
        write("fuzz_listsignature", name, data)


def rolling_sum(block):
    a = sum(block) & 0xffff
    b = sum((len(block) - i) * c for i, c in enumerate(block)) & 0xffff
    return a << 16 | b


def control_file(content, block_size, seq, rsum_bytes, checksum_bytes, extra=b"", eol=b"\n"):
    # The reader checks the table's size and the header, not the sums against a
    # file: a BLAKE2b stands in for the MD4 (not in every Python's hashlib).
    table = b""
    for at in range(0, len(content), block_size):
        block = content[at:at + block_size].ljust(block_size, b"\0")
        table += rolling_sum(block).to_bytes(4, "big")[4 - rsum_bytes:]
        table += hashlib.blake2b(block).digest()[:checksum_bytes]
    header = [b"zsync: 0.6.2", b"Filename: main.zip", b"MTime: Tue, 15 Dec 2026 11:15:34 +0000",
              b"Blocksize: %d" % block_size, b"Length: %d" % len(content),
              b"Hash-Lengths: %d,%d,%d" % (seq, rsum_bytes, checksum_bytes),
              b"URL: main.zip", b"SHA-1: " + hashlib.sha1(content).hexdigest().encode()]
    return eol.join(header) + eol + extra + b"\n" + table


def control_seeds():
    content = bytes((i * 7 + i // 300) & 0xff for i in range(5000))
    good = control_file(content, 2048, 2, 3, 5)
    seeds = {
        "three-blocks": good,
        "one-block": control_file(content[:700], 512, 1, 2, 3),
        "full-sums": control_file(content, 1024, 1, 4, 16),
        "crlf-header": control_file(content, 2048, 2, 3, 5, eol=b"\r\n"),
        "safe-header": control_file(content, 2048, 2, 3, 5, extra=b"Safe: Z-Map2 Recompress\nZ-Map2: 2\n"),
        "unsafe-header": control_file(content, 2048, 2, 3, 5, extra=b"Z-Map2: 2\n"),
        "table-short": good[:-1],
        "blocksize-not-power": good.replace(b"Blocksize: 2048", b"Blocksize: 2000"),
        "no-sha1": good.replace(b"SHA-1:", b"SHA1:"),
    }
    for name, data in seeds.items():
        write("fuzz_controlfile", name, data)


def part(first, content, length=1000, boundary=b"B0UND"):
    return (b"\r\n--" + boundary + b"\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes %d-%d/%d"
            % (first, first + len(content) - 1, length) + b"\r\n\r\n" + content)


def answer(length, content_type, content_range, body):
    return b"%d\n" % length + content_type + b"\n" + content_range + b"\n" + body


def range_seeds():
    mp = b"multipart/byteranges; boundary=B0UND"
    close = b"\r\n--B0UND--\r\n"
    seeds = {
        "single": answer(1000, b"application/octet-stream", b"bytes 10-14/1000", b"hello"),
        "single-unknown-length": answer(1000, b"", b"bytes 995-999/*", b"tail!"),
        "single-too-long": answer(1000, b"", b"bytes 10-14/1000", b"hello!"),
        "two-parts": answer(1000, mp, b"", part(10, b"abc") + part(500, b"0123456789") + close),
        "quoted-padded": answer(1000, b"Multipart/Byteranges; boundary=\"B0UND\"", b"",
                                b"preamble" + part(10, b"abc").replace(b"--B0UND\r\n", b"--B0UND \t\r\n")
                                + close + b"epilogue"),
        "boundary-in-content": answer(1000, mp, b"", part(0, b"\r\n--B0UND\r\n") + close),
        "overlapping-parts": answer(1000, mp, b"", part(10, b"abcdef") + part(12, b"cdef") + close),
        "outside-the-file": answer(1000, mp, b"", part(999, b"ab") + close),
        "no-closing-delimiter": answer(1000, mp, b"", part(10, b"abc")),
    }
    for name, data in seeds.items():
        write("fuzz_byteranges", name, data)


if __name__ == "__main__":
    signature_seeds()
    control_seeds()
    range_seeds()
