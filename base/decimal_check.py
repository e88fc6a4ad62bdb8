#!/usr/bin/env python3
"""Differential check of morvik::Decimal against Python's decimal module.

Usage: decimal_check.py [EMULATOR...] PATH_TO_decimal_oracle

Generates a fixed pseudo-random set of operands (fixed seed; mixed scales 0..28, mantissas up to
96 bits, both signs, plus the range edges), runs every operation through the C++ oracle
(tools/decimal_oracle) and through a reference built on Python's decimal module with a context
wide enough to be exact, and requires identical results, scale included.

The reference states the rules of the C++ type:
  * add/sub/mul: the exact result (scale max(s1, s2) for add/sub, s1 + s2 for mul); when its scale
    passes 28 or its mantissa passes 96 bits, the fewest trailing digits are dropped, rounding
    half to even once from the exact value, until it fits; overflow when the scale would go below 0.
  * div: an exact quotient at the smallest scale >= max(0, s1 - s2) that holds it; otherwise
    rounded half to even at the greatest scale <= 28 whose mantissa fits 96 bits.
  * floor_to_step: the multiple of the step toward zero, at the step's scale; cut toward zero if
    it does not fit there. A step <= 0 leaves the value unchanged.
  * parse_decimal: plain notation first, then the exponent fallback (see parse_ref).
"""

import random
import re
import subprocess
import sys
from decimal import (ROUND_DOWN, ROUND_HALF_EVEN, Context, Decimal, DivisionByZero, Inexact,
                     InvalidOperation, Overflow, Rounded)

LIMIT = 1 << 96
MAX_SCALE = 28
SEED = 20240601
CASES = 3000  # per operation

# Exact arithmetic: any rounding is an error of the reference itself.
EXACT = Context(prec=500, Emax=10**6, Emin=-10**6,
                traps=[Inexact, Rounded, InvalidOperation, DivisionByZero, Overflow])
# Deliberate rounding (quantize).
ROUNDING = Context(prec=500, Emax=10**6, Emin=-10**6, traps=[InvalidOperation, Overflow])

K_MAX = str(LIMIT - 1)


def parts(d):
    """(negative, mantissa, scale) of a Decimal whose exponent is <= 0."""
    sign, digits, exponent = d.as_tuple()
    assert isinstance(exponent, int) and exponent <= 0, d
    mantissa = int("".join(map(str, digits))) if digits else 0
    return bool(sign), mantissa, -exponent


def fmt(negative, mantissa, scale):
    """Plain text at the given scale, never "-0" (Decimal::to_string)."""
    digits = str(mantissa).rjust(scale + 1, "0")
    text = digits if scale == 0 else digits[:-scale] + "." + digits[-scale:]
    return ("-" if negative and mantissa != 0 else "") + text


def text_of(d):
    return fmt(*parts(d))


def fit(exact, rounding):
    """Brings an exact result into range: scale <= 28, mantissa < 2^96, scale >= 0."""
    negative, _, scale = parts(exact)
    for target in range(min(scale, MAX_SCALE), -1, -1):
        q = exact.quantize(Decimal(1).scaleb(-target), rounding=rounding, context=ROUNDING)
        _, mantissa, qscale = parts(q)
        assert qscale == target
        if mantissa < LIMIT:
            return fmt(negative, mantissa, target)
    return "overflow"


def add_ref(a, b):
    return fit(EXACT.add(a, b), ROUND_HALF_EVEN)


def sub_ref(a, b):
    return fit(EXACT.subtract(a, b), ROUND_HALF_EVEN)


def mul_ref(a, b):
    return fit(EXACT.multiply(a, b), ROUND_HALF_EVEN)


def div_ref(a, b):
    if b == 0:
        return "divide_by_zero"
    negative = a.is_signed() != b.is_signed()
    sa, sb = parts(a)[2], parts(b)[2]
    num, den = EXACT.abs(a), EXACT.abs(b)

    def quotient(scale):  # num * 10^scale = q * den + r
        q, r = EXACT.divmod(num.scaleb(scale, context=EXACT), den)
        return int(q), r

    def rounded_at(scale):
        while scale >= 0:
            q, r = quotient(scale)
            twice = EXACT.multiply(r, 2)
            if twice > den or (twice == den and q % 2 == 1):
                q += 1
            if q < LIMIT:
                return fmt(negative, q, scale)
            scale -= 1
        return "overflow"

    preferred = max(0, sa - sb)
    for scale in range(preferred, MAX_SCALE + 1):
        q, r = quotient(scale)
        if q >= LIMIT:
            return "overflow" if scale == preferred else rounded_at(scale - 1)
        if r == 0:
            return fmt(negative, q, scale)
    return rounded_at(MAX_SCALE)


def floor_ref(a, step):
    if step <= 0:
        return text_of(a)
    n = Decimal(int(EXACT.divide_int(EXACT.abs(a), step)))
    multiple = EXACT.multiply(n, step)
    if a.is_signed():
        multiple = EXACT.minus(multiple)
    return fit(multiple, ROUND_DOWN)


def cmp_ref(a, b):
    return str((a > b) - (a < b))


def norm_ref(a):
    negative, mantissa, scale = parts(a)
    if mantissa == 0:
        return "0"
    while scale > 0 and mantissa % 10 == 0:
        mantissa //= 10
        scale -= 1
    return fmt(negative, mantissa, scale)


def trunc_ref(a, n):
    if n >= parts(a)[2]:
        return text_of(a)
    return text_of(a.quantize(Decimal(1).scaleb(-n), rounding=ROUND_DOWN, context=ROUNDING))


PLAIN = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)", re.ASCII)
EXPONENT = re.compile(r"[+-]?[0-9]+", re.ASCII)


def plain_ref(text):
    """(negative, mantissa, scale) or None (Decimal::parse_plain)."""
    if not PLAIN.fullmatch(text):
        return None
    negative = text.startswith("-")
    whole, _, frac = text.lstrip("+-").partition(".")
    if len(frac) > MAX_SCALE:
        return None
    mantissa = int(whole + frac)
    if mantissa >= LIMIT:
        return None
    return negative, mantissa, len(frac)


def parse_ref(text):
    """(negative, mantissa, scale) or None (parse_decimal)."""
    if text == "":
        return None
    plain = plain_ref(text)
    if plain is not None:
        return plain
    match = re.search(r"[eE]", text)
    if not match:
        return None
    base = plain_ref(text[:match.start()])
    rest = text[match.end():]
    if base is None or not EXPONENT.fullmatch(rest):
        return None
    magnitude = int(rest.lstrip("+-"))
    if magnitude > 0xFFFFFFFF or magnitude > MAX_SCALE:
        return None
    negative, mantissa, scale = base
    if not rest.startswith("-"):
        if magnitude <= scale:
            return negative, mantissa, scale - magnitude
        value = EXACT.multiply(Decimal(mantissa), Decimal(10 ** (magnitude - scale)))
        if value >= LIMIT:
            return None
        return negative, int(value), 0
    scale += magnitude
    if scale <= MAX_SCALE:
        return negative, mantissa, scale
    value = Decimal(mantissa).scaleb(-scale, context=EXACT).quantize(Decimal(1).scaleb(-MAX_SCALE),
                                                      rounding=ROUND_HALF_EVEN, context=ROUNDING)
    return negative, parts(value)[1], MAX_SCALE


def parse_result(parsed):
    if parsed is None:
        return "none"
    negative, mantissa, scale = parsed
    return fmt(negative, mantissa, scale) + " " + norm_ref(Decimal(fmt(negative, mantissa, scale)))


# ---- operand generation -------------------------------------------------------------------------

EDGES = [
    "0", "1", "-1", "0.5", "-0.5", "0.1", "3", "7", "2", "10", "0.00",
    K_MAX, "-" + K_MAX, "7.9228162514264337593543950335", "-7.9228162514264337593543950335",
    str(LIMIT - 2), str(LIMIT // 2), str(LIMIT // 2 - 1), "10000000000000000000000000000",
    "9999999999999999999999999999", "0.0000000000000000000000000001",
    "-0.0000000000000000000000000001", "0.0000000000000000000000000005",
    "1.0000000000000000000000000000", "0.9999999999999999999999999999",
]


def random_value(rng):
    roll = rng.random()
    if roll < 0.08:
        return Decimal(rng.choice(EDGES))
    negative = rng.random() < 0.5
    scale = rng.randint(0, MAX_SCALE)
    if roll < 0.14:  # the largest mantissa at some scale
        return Decimal(fmt(negative, LIMIT - 1 - rng.randint(0, 2), scale))
    if roll < 0.22:  # a few significant digits, often with trailing zeros
        mantissa = rng.randint(0, 999) * 10 ** rng.randint(0, min(scale, 6))
        return Decimal(fmt(negative, mantissa, scale))
    bits = rng.randint(0, 96)
    return Decimal(fmt(negative, rng.getrandbits(bits) if bits else 0, scale))


def related(rng, a):
    """A second operand near or equal to the first in value (cancellation, ties)."""
    negative, mantissa, scale = parts(a)
    roll = rng.random()
    if roll < 0.3:  # same value, more trailing zeros when that fits
        extra = rng.randint(0, MAX_SCALE - scale)
        if mantissa * 10 ** extra < LIMIT:
            return Decimal(fmt(negative, mantissa * 10 ** extra, scale + extra))
        return a
    if roll < 0.6:  # off by a unit in the last place
        m = min(max(mantissa + rng.choice([-1, 1]), 0), LIMIT - 1)
        return Decimal(fmt(negative, m, scale))
    return Decimal(fmt(negative, mantissa, scale)).copy_negate()


def edge_quotient(rng):
    """A dividend and an integer divisor whose quotient, at the scale where it stops, rounds up out
    of the 96 bits, so that the scale must drop once more (found by sampling)."""
    for _ in range(1000):
        k = rng.randint(2, 10**6)
        shift = len(str(k))  # 10^shift > k
        scale = rng.randint(shift, MAX_SCALE)
        mantissa = (2 * LIMIT - 1) * k // (2 * 10**shift) + rng.randint(0, 2)
        if mantissa >= LIMIT:
            continue
        q, r = divmod(mantissa * 10**shift, k)
        if q == LIMIT - 1 and 2 * r >= k:
            negative = rng.random() < 0.5
            return Decimal(fmt(negative, mantissa, scale - shift)), Decimal(k)
    raise AssertionError("no edge quotient found")


def pair(rng):
    a = random_value(rng)
    b = related(rng, a) if rng.random() < 0.15 else random_value(rng)
    return a, b


def step_value(rng):
    roll = rng.random()
    if roll < 0.05:
        return Decimal(rng.choice(["0", "-0.001", "-1"]))
    if roll < 0.6:  # lot steps: 1, 5, 25 units at some scale
        return Decimal(fmt(False, rng.choice([1, 1, 1, 5, 25, 3, 7]), rng.randint(0, 12)))
    bits = rng.randint(1, 96)
    return Decimal(fmt(False, max(1, rng.getrandbits(bits)), rng.randint(0, MAX_SCALE)))


def random_text(rng):
    """Texts for parse_decimal: mostly well-formed, some exponent forms, some broken."""
    roll = rng.random()
    if roll < 0.15:
        return rng.choice(["", "-", "+", ".", "-.", "e", "1e", "1e+", "1e-", "e5", ".e1",
                           "1e5e1", "1ee5", " 1", "1 ", "1_000", "1,5", "NaN", "inf", "0x1f",
                           "1e+-5", "1e1.5", "\u0663", "1\u0663", "1e\u0663", "1\n", "1e5\n",
                           "\x00", "1\x00", "1E-28", "1e-29", "1e29", "0e29", "1e4294967295",
                           "1e4294967296", "1e00000000000000000000000000005", "-0", "-0e-3"])
    sign = rng.choice(["", "", "", "-", "+"])
    if roll < 0.25:  # around the edge of the mantissa, at some scale, maybe with an exponent
        mantissa = rng.choice([LIMIT - 1, LIMIT, LIMIT + 1, 10**28, 10**29, 5 * 10**28])
        text = sign + fmt(False, mantissa, rng.randint(0, 30))
        if rng.random() < 0.5:
            text += rng.choice("eE") + rng.choice(["", "-", "+"]) + str(rng.randint(0, 29))
        return text
    whole = "".join(rng.choice("0123456789") for _ in range(rng.choice([0, 1, 1, 2, 5, 12, 29,
                                                                       30])))
    if rng.random() < 0.2:
        whole = "0" * rng.randint(1, 40) + whole
    text = sign + whole
    if rng.random() < 0.6:
        frac = "".join(rng.choice("0123456789") for _ in range(rng.choice([0, 1, 3, 8, 20, 28,
                                                                          29])))
        if rng.random() < 0.2:
            frac += "0" * rng.randint(1, 10)
        text += "." + frac
    if rng.random() < 0.6:
        exp_sign = rng.choice(["", "+", "-", "-", "-"])
        exponent = rng.choice([str(rng.randint(0, 30)), str(rng.randint(0, 30)),
                               "0" * rng.randint(1, 12) + str(rng.randint(0, 30)),
                               "4294967295", "4294967296", "99999999999", ""])
        text += rng.choice("eE") + exp_sign + exponent
    if rng.random() < 0.05 and text:
        at = rng.randint(0, len(text))
        text = text[:at] + rng.choice([" ", "_", ".", "e", "+", "-", "x", "\u00e9"]) + text[at:]
    return text


def build_cases(rng):
    cases = []  # (line for the oracle, expected result)
    for op, ref in (("add", add_ref), ("sub", sub_ref), ("mul", mul_ref), ("div", div_ref),
                    ("cmp", cmp_ref)):
        for _ in range(CASES):
            a, b = pair(rng)
            if op == "div" and rng.random() < 0.02:
                b = Decimal(fmt(False, 0, rng.randint(0, 5)))
            elif op == "div" and rng.random() < 0.05:
                a, b = edge_quotient(rng)
            cases.append((f"{op} {text_of(a)} {text_of(b)}", ref(a, b)))
    for _ in range(CASES):
        a, step = random_value(rng), step_value(rng)
        cases.append((f"floor {text_of(a)} {text_of(step)}", floor_ref(a, step)))
    for _ in range(CASES // 3):
        a = random_value(rng)
        n = rng.randint(0, MAX_SCALE)
        cases.append((f"trunc {text_of(a)} {n}", trunc_ref(a, n)))
        cases.append((f"norm {text_of(a)}", norm_ref(a)))
        cases.append((f"text {text_of(a)}", norm_ref(a)))
        # decimal_text reads back to the same value.
        cases.append((f"parse {norm_ref(a).encode().hex()}", parse_result(parse_ref(norm_ref(a)))))
    for _ in range(CASES * 2):
        text = random_text(rng)
        encoded = text.encode("utf-8").hex() or "-"
        cases.append((f"parse {encoded}", parse_result(parse_ref(text))))
        plain = plain_ref(text)
        cases.append((f"plain {encoded}", "none" if plain is None else
                      fmt(*plain) + " " + norm_ref(Decimal(fmt(*plain)))))
    return cases


def self_check():
    """The reference agrees with the documented examples."""
    examples = {
        "0.00010000": "0.00010000 0.0001", "1E-28": "0.0000000000000000000000000001 "
        "0.0000000000000000000000000001", "1e-8": "0.00000001 0.00000001", "2.5E3": "2500 2500",
        "1e29": "none", "1e-29": "none", "10.0": "10.0 10", "-0": "0 0", "": "none",
    }
    for text, want in examples.items():
        got = parse_result(parse_ref(text))
        assert got == want, (text, got, want)
    assert div_ref(Decimal("1"), Decimal("3")) == "0." + "3" * 28
    assert div_ref(Decimal("1"), Decimal("4")) == "0.25"
    assert add_ref(Decimal(K_MAX), Decimal("0.5")) == "overflow"


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    self_check()
    cases = build_cases(random.Random(SEED))
    stdin = "".join(line + "\n" for line, _ in cases)
    # The oracle's command: its path, after the emulator that runs it when it is cross-compiled.
    proc = subprocess.run(sys.argv[1:], input=stdin, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        print(f"oracle failed with exit code {proc.returncode}: {proc.stderr}", file=sys.stderr)
        return 1
    results = proc.stdout.split("\n")
    if len(results) != len(cases) + 1 or results[-1] != "":
        print(f"oracle gave {len(results) - 1} lines for {len(cases)} cases", file=sys.stderr)
        return 1
    mismatches = [(line, want, got) for (line, want), got in zip(cases, results) if want != got]
    for line, want, got in mismatches[:25]:
        print(f"MISMATCH {line}\n  python: {want}\n  c++:    {got}")
    counts = {}
    for line, _ in cases:
        counts[line.split(" ", 1)[0]] = counts.get(line.split(" ", 1)[0], 0) + 1
    print(f"{len(cases)} cases ({', '.join(f'{k} {v}' for k, v in counts.items())}), "
          f"{len(mismatches)} mismatches")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
