#!/usr/bin/env python3
"""Prints the known-answer table for python_json_dumps as JSON lines.

Each line is {"input": value, "options": {...}, "expected": text}, where text is what
json.dumps writes for value with those options. The table is committed as
python_json_cases.jsonl; regenerate it with

    python3 tests/core/python_json_cases.py > tests/core/python_json_cases.jsonl

Inputs are written with floats in float form (a point or an exponent), so that a reader keeps
them floats. NaN and the infinities cannot travel in JSON and are pinned in the C++ test.
"""

import json
import sys

DEFAULT = {"sort_keys": True, "ensure_ascii": True, "compact": False}

SCALARS = [
    None, True, False,
    0, -1, 42, 2**53 + 1, 2**63 - 1, -2**63, 2**64 - 1,
    "", "plain text", 'quote " and backslash \\ and slash /',
    "\b\f\n\r\t", "\x00\x01\x1f\x7f", "\x80\x9f\xa0",
    "中文标题", "emoji 😀 and 👍🏽", "é", "\u2028\u2029", "\ufffe\uffff", "\U00010000\U0010ffff",
]

FLOATS = [
    0.0, -0.0, 1.0, -1.5, 0.1, 0.3, 1 / 3, 2 / 3, 100.0, 12345.678,
    0.0001, 0.00012345, 1e-05, 2.5e-07, -1.25e-10, 5e-324, 2.2250738585072014e-308,
    1e15, 1234567890123456.7, 9999999999999998.0, 1e16, 1e+22, 123456789012345678.0,
    9007199254740993.0, 1.5e300, 1.7976931348623157e308, -1e100,
]

STRUCTURES = [
    [], {}, [[]], {"a": {}}, [{}, [], None],
    {"b": 1, "a": {"d": [1, 2.0, {"z": None, "y": True}], "c": "x"}},
    # Code point order: U+FFFF sorts before U+1F600 although UTF-16 would put it after.
    {"é": 1, "z": 2, "Z": 3, "😀": 4, "中": 5, "": 6, "\uffff": 7, "a b": 8, "a": 9, "ab": 10},
    {"nested": {"list": [1, [2, [3, [4.5, "five", {"six": 6}]]]], "text": "über\n"}},
    {"id": "6f1c0a7e-8a3b-4d2e-9f10-2b3c4d5e6f70", "n": 3, "ts": 1765766666.123, "tags": ["x", "y"]},
]

OPTION_VARIANTS = [
    {"sort_keys": True, "ensure_ascii": False, "compact": False},
    {"sort_keys": True, "ensure_ascii": True, "compact": True},
    {"sort_keys": False, "ensure_ascii": True, "compact": False},
    {"sort_keys": False, "ensure_ascii": False, "compact": True},
]

MIXED = {
    "zeta": ["中文", "😀", "\x7f", "\t"],
    "alpha": {"y": 1.0, "x": -0.0, "w": 1e-07},
    "mid": [{}, [], "", 2**64 - 1],
}


def dumps(value, options):
    separators = (",", ":") if options["compact"] else (", ", ": ")
    return json.dumps(value, sort_keys=options["sort_keys"], ensure_ascii=options["ensure_ascii"],
                      separators=separators)


def main():
    cases = [(value, DEFAULT) for value in SCALARS + FLOATS + STRUCTURES]
    cases.append((FLOATS, DEFAULT))
    cases.append((SCALARS, DEFAULT))
    for options in OPTION_VARIANTS:
        cases.append((MIXED, options))
        cases.append((SCALARS, options))
    for value, options in cases:
        record = {"input": value, "options": options, "expected": dumps(value, options)}
        sys.stdout.write(json.dumps(record, allow_nan=False) + "\n")


if __name__ == "__main__":
    main()
