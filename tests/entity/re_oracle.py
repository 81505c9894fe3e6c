#!/usr/bin/env python3
"""Reference results for the entity rules, computed with Python's `re`.

Usage: re_oracle.py INPUT.json OUTPUT.json
INPUT: {"patterns": {"url": ..., "email": ..., "date": ..., "file_path": ...,
        "price": ..., "code": ...}, "texts": [...]}
OUTPUT: one object per text: {"matches": {name: [start, text] | null},
        "entity": [type, value] | null, "kind": name}
Starts are counted in Unicode characters.
"""
import json
import re
import sys

ENTITY_ORDER = ["url", "email", "date", "file_path", "price"]
# Unicode White_Space, as the product trims.
WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {
    chr(c) for c in range(0x2000, 0x200B)
}


def to_python_syntax(source):
    # Python spells \x{HHHH} as \uHHHH; everything else in the patterns is shared syntax.
    return re.sub(r"\\x\{([0-9A-Fa-f]{4})\}", lambda m: "\\u" + m.group(1), source)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    patterns = {name: re.compile(to_python_syntax(src)) for name, src in request["patterns"].items()}
    results = []
    for text in request["texts"]:
        matches = {}
        for name, pattern in patterns.items():
            m = pattern.search(text)
            matches[name] = [m.start(), m.group(0)] if m else None
        blank = all(ch in WHITE_SPACE for ch in text)
        entity = None
        if not blank:
            for name in ENTITY_ORDER:
                if matches[name] is not None:
                    entity = [name, matches[name][1]]
                    break
        if blank:
            kind = "unknown"
        elif matches["url"] is not None:
            kind = "url"
        elif matches["code"] is not None:
            kind = "code"
        elif sum(1 for line in text.split("\n") if "|" in line) >= 2:
            kind = "table"
        else:
            kind = "text"
        results.append({"matches": matches, "entity": entity, "kind": kind})
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=True)


if __name__ == "__main__":
    main()
