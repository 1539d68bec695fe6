#!/usr/bin/env python3
"""Draws the simulator's camera frames and face crops and writes them as baseline JPEGs.

Run once; the results are committed under corvane/fixtures. Standard library only, so it
runs anywhere the simulator runs. Output is deterministic: re-running gives the same bytes.

    /usr/bin/python3 tools/engine-sim/make_fixtures.py
"""
import math
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corvane", "fixtures")

# --- baseline JPEG encoder (YCbCr 4:2:0, standard Huffman tables) -------------------------

ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
]

LUMA_Q = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
]
CHROMA_Q = [
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
] + [99] * 32

DC_LUMA_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
DC_LUMA_VALS = list(range(12))
DC_CHROMA_BITS = [0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0]
DC_CHROMA_VALS = list(range(12))
AC_LUMA_BITS = [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D]
AC_LUMA_VALS = bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a25262728292a"
    "3435363738393a434445464748494a535455565758595a636465666768696a737475767778797a838485868788898a92939495"
    "969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9ea"
    "f1f2f3f4f5f6f7f8f9fa")
AC_CHROMA_BITS = [0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77]
AC_CHROMA_VALS = bytes.fromhex(
    "000102031104052131061241510761711322328108144291a1b1c109233352f0156272d10a162434e125f11718191a262728"
    "292a35363738393a434445464748494a535455565758595a636465666768696a737475767778797a82838485868788898a9293"
    "9495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9"
    "eaf2f3f4f5f6f7f8f9fa")


def _huff_codes(bits, vals):
    codes = {}
    code = 0
    k = 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[vals[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def _scaled(table, quality):
    quality = max(1, min(100, quality))
    scale = 5000 // quality if quality < 50 else 200 - quality * 2
    return [max(1, min(255, (q * scale + 50) // 100)) for q in table]


_COS = [[math.cos((2 * x + 1) * u * math.pi / 16) * (math.sqrt(0.5) if u == 0 else 1.0)
         for x in range(8)] for u in range(8)]


def _fdct(block):
    tmp = [0.0] * 64
    for y in range(8):
        row = block[y * 8:(y + 1) * 8]
        for u in range(8):
            c = _COS[u]
            tmp[y * 8 + u] = sum(row[x] * c[x] for x in range(8)) / 2
    out = [0.0] * 64
    for u in range(8):
        col = [tmp[y * 8 + u] for y in range(8)]
        for v in range(8):
            c = _COS[v]
            out[v * 8 + u] = sum(col[y] * c[y] for y in range(8)) / 2
    return out


class _Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, code, length):
        self.acc = (self.acc << length) | code
        self.n += length
        while self.n >= 8:
            byte = (self.acc >> (self.n - 8)) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)
            self.n -= 8
        self.acc &= (1 << self.n) - 1

    def flush(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)


def _category(v):
    v = abs(v)
    n = 0
    while v:
        n += 1
        v >>= 1
    return n


def _encode_block(bits, block, q, prev_dc, dc_codes, ac_codes):
    coeffs = _fdct([p - 128 for p in block])
    zz = [int(round(coeffs[ZIGZAG[i]] / q[ZIGZAG[i]])) for i in range(64)]
    diff = zz[0] - prev_dc
    cat = _category(diff)
    bits.put(*dc_codes[cat])
    if cat:
        bits.put(diff if diff > 0 else diff + (1 << cat) - 1, cat)
    run = 0
    for i in range(1, 64):
        v = zz[i]
        if v == 0:
            run += 1
            continue
        while run > 15:
            bits.put(*ac_codes[0xF0])
            run -= 16
        cat = _category(v)
        bits.put(*ac_codes[(run << 4) | cat])
        bits.put(v if v > 0 else v + (1 << cat) - 1, cat)
        run = 0
    if run:
        bits.put(*ac_codes[0x00])
    return zz[0]


def encode_jpeg(width, height, pixel, quality):
    """pixel(x, y) -> (r, g, b); returns the bytes of a baseline JFIF file."""
    rgb = [pixel(x, y) for y in range(height) for x in range(width)]
    Y = [0.0] * (width * height)
    Cb = [0.0] * (width * height)
    Cr = [0.0] * (width * height)
    for i, (r, g, b) in enumerate(rgb):
        Y[i] = 0.299 * r + 0.587 * g + 0.114 * b
        Cb[i] = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b
        Cr[i] = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b

    def at(plane, x, y):
        return plane[min(y, height - 1) * width + min(x, width - 1)]

    lq = _scaled(LUMA_Q, quality)
    cq = _scaled(CHROMA_Q, quality)
    dcl = _huff_codes(DC_LUMA_BITS, DC_LUMA_VALS)
    dcc = _huff_codes(DC_CHROMA_BITS, DC_CHROMA_VALS)
    acl = _huff_codes(AC_LUMA_BITS, AC_LUMA_VALS)
    acc = _huff_codes(AC_CHROMA_BITS, AC_CHROMA_VALS)

    bits = _Bits()
    pdc = [0, 0, 0]
    for my in range(0, height, 16):
        for mx in range(0, width, 16):
            for by, bx in ((0, 0), (0, 8), (8, 0), (8, 8)):
                blk = [at(Y, mx + bx + i, my + by + j) for j in range(8) for i in range(8)]
                pdc[0] = _encode_block(bits, blk, lq, pdc[0], dcl, acl)
            for ci, plane in ((1, Cb), (2, Cr)):
                blk = []
                for j in range(8):
                    for i in range(8):
                        x, y = mx + 2 * i, my + 2 * j
                        blk.append((at(plane, x, y) + at(plane, x + 1, y) + at(plane, x, y + 1)
                                    + at(plane, x + 1, y + 1)) / 4)
                pdc[ci] = _encode_block(bits, blk, cq, pdc[ci], dcc, acc)
    bits.flush()

    def seg(marker, payload):
        return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload

    out = bytearray(b"\xff\xd8")
    out += seg(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += seg(0xDB, bytes([0]) + bytes(lq[ZIGZAG[i]] for i in range(64))
               + bytes([1]) + bytes(cq[ZIGZAG[i]] for i in range(64)))
    out += seg(0xC0, struct.pack(">BHHB", 8, height, width, 3)
               + bytes([1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]))
    out += seg(0xC4, bytes([0x00]) + bytes(DC_LUMA_BITS) + bytes(DC_LUMA_VALS)
               + bytes([0x10]) + bytes(AC_LUMA_BITS) + AC_LUMA_VALS
               + bytes([0x01]) + bytes(DC_CHROMA_BITS) + bytes(DC_CHROMA_VALS)
               + bytes([0x11]) + bytes(AC_CHROMA_BITS) + AC_CHROMA_VALS)
    out += seg(0xDA, bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]))
    out += bits.out
    out += b"\xff\xd9"
    return bytes(out)


# --- scenes --------------------------------------------------------------------------------

def _shop(person_at):
    """A shop entrance seen from above the door; person_at is the person's centre as a fraction
    of the width, or None for the empty shop."""
    def pixel(u, v):  # u, v in [0, 1)
        if v > 0.72:
            return (120, 118, 112) if (int(u * 12) + int(v * 20)) % 2 else (132, 130, 124)
        colour = (226, 214, 190)
        if 0.06 < u < 0.30 and 0.18 < v < 0.72:
            colour = (150, 110, 70) if not (0.08 < u < 0.28 and 0.21 < v < 0.72) else (196, 220, 232)
        if 0.62 < u < 0.95 and v < 0.70 and int(v * 10) % 3 == 0:
            colour = (110, 80, 50)
        if person_at is not None:
            dx = (u - person_at) * 16 / 9
            if dx * dx / 0.0036 + (v - 0.30) ** 2 / 0.0064 < 1:
                colour = (224, 172, 140)
            elif abs(dx) < 0.10 and 0.38 < v < 0.78:
                colour = (40, 70, 150)
        return colour
    return pixel


def _face(tone, shirt):
    def pixel(u, v):
        dx, dy = u - 0.5, v - 0.46
        if dx * dx / 0.09 + dy * dy / 0.14 < 1:
            if (abs(u - 0.37) < 0.05 or abs(u - 0.63) < 0.05) and abs(v - 0.40) < 0.03:
                return (40, 30, 30)
            if abs(u - 0.5) < 0.12 and abs(v - 0.64) < 0.02:
                return (150, 60, 60)
            return tone
        if v > 0.86:
            return shirt
        return (200, 204, 210)
    return pixel


def _write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    print(f"{name}: {len(data)} bytes")


def main():
    os.makedirs(OUT, exist_ok=True)
    scenes = [None, 0.22, 0.46, 0.70]
    for i, pos in enumerate(scenes):
        scene = _shop(pos)
        for width, height in ((640, 360), (320, 180)):
            for quality in (80, 40):
                data = encode_jpeg(width, height, lambda x, y: scene(x / width, y / height), quality)
                _write(f"frame-{i}-{width}-q{quality}.jpg", data)
    for i, (tone, shirt) in enumerate([((224, 172, 140), (40, 70, 150)),
                                       ((150, 105, 80), (160, 40, 40)),
                                       ((240, 200, 170), (50, 120, 60))]):
        face = _face(tone, shirt)
        _write(f"face-{i}.jpg", encode_jpeg(112, 112, lambda x, y: face(x / 112, y / 112), 80))


if __name__ == "__main__":
    main()
