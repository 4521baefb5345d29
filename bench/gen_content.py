#!/usr/bin/env python3
"""Statistics-file content for the upload benchmark, and its form body.

The content is mixed: every byte is, with even odds, one of the 66 unreserved
characters (A-Z a-z 0-9 - . _ ~, left as they are by percent-encoding) or one
of the 190 other byte values (NUL, controls, '&', '=', '%', '+', space, bytes
of 0x80 and above), so about half of the bytes need percent-encoding and the
encoded data is about twice the size of the content.

It is laid out as a random sequence of segments drawn from a fixed pool, so
that the form body "hostid=...&manager=...&data=..." can be written alongside
by urllib.parse.quote_from_bytes of each pool segment: Python's own encoder,
independent of the one under test, and fast enough for 256 MiB. Both are
deterministic for a given size.

Usage: gen_content.py SIZE CONTENT_OUT [BODY_OUT HOSTID MANAGER]
"""

import random
import sys
import urllib.parse

SEGMENT = 256
POOL = 4096
# The unreserved set of RFC 3986, exactly what quote_from_bytes(safe="") keeps.
UNRESERVED = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"
RESERVED = bytes(b for b in range(256) if b not in UNRESERVED)


def quote(data: bytes) -> bytes:
    return urllib.parse.quote_from_bytes(data, safe="").encode("ascii")


def mixed_bytes(rng: random.Random, size: int) -> bytes:
    return bytes(rng.choice(UNRESERVED) if rng.random() < 0.5 else rng.choice(RESERVED) for _ in range(size))


def form_head(host_id: str, manager: str) -> bytes:
    return (b"hostid=" + quote(host_id.encode()) + b"&manager=" + quote(manager.encode()) + b"&data=")


def generate(size: int, content_path: str, body_path: str | None = None, host_id: str = "",
             manager: str = "") -> int:
    """Writes the content (and the body); returns the body size (0 without one)."""
    rng = random.Random(0x51A7 + size)
    pool = [mixed_bytes(rng, SEGMENT) for _ in range(POOL)]
    encoded_pool = [quote(seg) for seg in pool]
    body_size = 0
    with open(content_path, "wb") as content:
        body = open(body_path, "wb") if body_path else None
        try:
            if body:
                head = form_head(host_id, manager)
                body.write(head)
                body_size += len(head)
            left = size
            while left > 0:
                picks = [rng.randrange(POOL) for _ in range(min(4096, (left + SEGMENT - 1) // SEGMENT))]
                segs = [pool[i] for i in picks]
                encs = [encoded_pool[i] for i in picks]
                chunk = b"".join(segs)
                if len(chunk) > left:
                    # The last segment is cut: encode the cut part alone.
                    cut = len(chunk) - left
                    last = segs[-1][: SEGMENT - cut]
                    chunk = chunk[:left]
                    encs[-1] = quote(last)
                content.write(chunk)
                left -= len(chunk)
                if body:
                    enc = b"".join(encs)
                    body.write(enc)
                    body_size += len(enc)
        finally:
            if body:
                body.close()
    return body_size


def main(argv: list[str]) -> int:
    if len(argv) not in (3, 6):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    size = int(argv[1])
    if len(argv) == 6:
        generate(size, argv[2], argv[3], argv[4], argv[5])
    else:
        generate(size, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
