#!/usr/bin/env python3
"""Reference vectors for the Cauchy Reed-Solomon block codec.

An independent, deliberately plain implementation of the code: GF(256)
built from its defining polynomial 0x14D with generator 2, and each
recovery block computed straight from its definition

    recovery[x] = sum over j of a(x, j) * original[j]
    a(x, j)     = (k ^ j) / (x ^ j)          (x = k .. k + m - 1)

with no shortcut for the first row (its coefficients come out as 1). One
rule is not the formula: a code of a single original repeats it in every
recovery row (any block of such a code is the original). Prints, for a fixed set of
codes over seeded random data:

    tables <exp[0..254] hex> <log[1..255] as 2-byte hex>
    case <k> <m> <block bytes>
    o <hex>        k lines, the originals
    r <hex>        m lines, recovery rows k .. k + m - 1
"""

import random
import sys

POLYNOMIAL = 0x14D


def build_tables():
    exp = [0] * 255
    value = 1
    for i in range(255):
        exp[i] = value
        value <<= 1
        if value & 0x100:
            value ^= POLYNOMIAL
    log = [None] * 256
    for i, v in enumerate(exp):
        assert log[v] is None, "2 must generate the field"
        log[v] = i
    return exp, log


EXP, LOG = build_tables()


def mul(x, y):
    if x == 0 or y == 0:
        return 0
    return EXP[(LOG[x] + LOG[y]) % 255]


def div(x, y):
    assert y != 0
    if x == 0:
        return 0
    return EXP[(LOG[x] - LOG[y]) % 255]


def encode(k, m, originals):
    size = len(originals[0])
    if k == 1:
        return [originals[0]] * m
    rows = []
    for x in range(k, k + m):
        coefficients = [div(k ^ j, x ^ j) for j in range(k)]
        row = bytearray(size)
        for j, c in enumerate(coefficients):
            product_row = [mul(c, v) for v in range(256)]
            data = originals[j]
            for i in range(size):
                row[i] ^= product_row[data[i]]
        rows.append(bytes(row))
    return rows


CASES = [(1, 1, 3), (1, 3, 5), (2, 2, 1), (3, 1, 17), (3, 2, 16), (10, 3, 100),
         (32, 8, 97), (17, 47, 33), (128, 128, 8), (255, 1, 40), (200, 56, 70)]


def main():
    out = sys.stdout
    assert mul(2, 128) == 0x4D
    out.write("tables %s %s\n" % (bytes(EXP).hex(),
                                  "".join("%04x" % LOG[v] for v in range(1, 256))))
    rng = random.Random(20261212)
    for k, m, size in CASES:
        originals = [bytes(rng.getrandbits(8) for _ in range(size)) for _ in range(k)]
        out.write("case %d %d %d\n" % (k, m, size))
        for o in originals:
            out.write("o %s\n" % o.hex())
        for r in encode(k, m, originals):
            out.write("r %s\n" % r.hex())


if __name__ == "__main__":
    main()
