#!/usr/bin/env python3
"""Generates the packed native message tables and the page's JSON copy from messages.tsv.

messages.tsv: one entry per line, "key<TAB>English<TAB>Bengali"; lines starting with "#" and empty
lines are skipped; "\\n" and "\\t" inside a text stand for a line feed and a tab.
"""
import json
import sys


def read_table(path):
    en, bn = {}, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) != 3:
                sys.exit(f"{path}:{number}: expected key, English and Bengali separated by tabs")
            key, e, b = (c.replace("\\n", "\n").replace("\\t", "\t") for c in cols)
            if key in en:
                sys.exit(f"{path}:{number}: key {key} given twice")
            en[key] = e
            if b:
                bn[key] = b
    return en, bn


def packed(tag, table):
    parts = [tag, str(len(table)), ";"]
    for key in sorted(table, key=lambda k: k.encode("utf-8")):
        k, t = key.encode("utf-8"), table[key].encode("utf-8")
        parts.append(f"{len(k)},{len(t)};")
        parts.append(key + table[key])
    return "".join(parts)


def cpp_literal(text):
    data = text.encode("utf-8")
    out = []
    for i in range(0, len(data), 2000):
        chunk = data[i:i + 2000]
        out.append('"' + "".join(f"\\x{b:02x}" for b in chunk) + '"')
    return "\n".join(out) if out else '""'


def main():
    src, cpp_out, json_out = sys.argv[1:4]
    en, bn = read_table(src)
    with open(cpp_out, "w", encoding="utf-8") as f:
        f.write("// Generated from messages.tsv by gen_tables.py; do not edit.\n")
        f.write('#include "zq/i18n.h"\n\nnamespace zq::i18n {\nnamespace {\n')
        f.write(f"constexpr char EN[] =\n{cpp_literal(packed('en', en))};\n")
        f.write(f"constexpr char BN[] =\n{cpp_literal(packed('bn', bn))};\n")
        f.write("}  // namespace\n\n")
        f.write("std::string_view packed_table(bool english) {\n")
        f.write("  return english ? std::string_view(EN, sizeof EN - 1) : std::string_view(BN, sizeof BN - 1);\n")
        f.write("}\n\n}  // namespace zq::i18n\n")
    with open(json_out, "w", encoding="utf-8") as f:
        json.dump({"en": en, "bn": bn}, f, ensure_ascii=False, sort_keys=True, indent=0)


if __name__ == "__main__":
    main()
