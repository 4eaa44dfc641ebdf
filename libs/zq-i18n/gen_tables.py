#!/usr/bin/env python3
"""The message tables' generator and checker.

messages.tsv is the one source of both tables: one entry per line, "key<TAB>English<TAB>Bengali";
lines starting with "#" and empty lines are skipped; "\\n" and "\\t" inside a text stand for a line
feed and a tab. From it the build makes the packed native tables (a C++ file compiled into zq-i18n)
and the page's JSON copy, so the native side and the page always hold the same texts.

Modes:
  gen_tables.py TSV CPP_OUT JSON_OUT     check the table, then write both outputs
  gen_tables.py --check TSV [--given FIXED] [--scan DIR]... [--skip DIR]...
                                         check the table; with --given, also check that every text
                                         of FIXED (the same three columns; an empty column fixes
                                         nothing) is in the table exactly, in both languages; with
                                         --scan, also check that every key that the sources under
                                         DIR (but not under a --skip DIR) name is in the table
  gen_tables.py --check-json JSON        check a JSON pair of tables {"en": {...}, "bn": {...}}

The table check fails (exit status 1, one line per problem on standard error) when a key is in one
language and not the other, when a text's placeholders differ between the two languages, when a
key is not of the form namespace.area[.name…], or when a Bengali text holds Latin words other than
the product and service names.

Folders named "tests" are not scanned: unit tests name keys that do not exist on purpose.
Keys built in code from a prefix ("ui.models.name." + id) are accepted only for the families
listed in PREFIX_FAMILIES, and only when every member of the family is in the table. A source line
holding "i18n-scan: ignore" is skipped (for tests that name keys on purpose that do not exist).
"""
import json
import os
import re
import sys

NAMESPACES = ("err", "native", "status", "review", "ui")
KEY_SHAPE = re.compile(r"^(?:%s)(?:\.[a-z0-9_-]+)+$" % "|".join(NAMESPACES))
PLACEHOLDER = re.compile(r"%\{([A-Za-z0-9_]+)\}")

# Latin words that may stand in a Bengali text: product, service and format names, key names.
LATIN_ALLOWED = {
    "Zarni", "Claude", "Anthropic", "OpenAI", "ElevenLabs", "Google", "Cloud", "Gemma", "Tesseract",
    "whisper", "PDF", "EPUB", "Word", "MP3", "M4A", "WAV", "AI", "API", "PNG", "JPG", "JPEG", "GIF",
    "WebP", "MB", "GB", "Windows", "Linux", "Markdown", "Ctrl", "Cmd", "Shift", "Enter", "Esc", "K",
    "Tollervane",
}
LATIN_WORD = re.compile(r"[A-Za-z][A-Za-z0-9]*")

# Key families that code builds from a prefix and a value: prefix -> every suffix it can take.
MODEL_IDS = ("search", "ai", "handwriting", "dictation-bn", "dictation-en", "scan-bn", "scan-en",
             "voice-bn", "voice-en")
TOP_FOLDERS = ("inbox", "daily", "notes", "projects", "sources", "wiki")
TOUR_STEPS = ("welcome", "new", "search", "capture", "ai", "manual")
PREFIX_FAMILIES = {
    "ui.models.name.": MODEL_IDS,
    "ui.models.use.": MODEL_IDS,
    "ui.models.state.": ("installed", "downloading", "waiting", "partial", "missing"),
    "ui.models.need.": ("downloading", "waiting", "missing"),
    "ui.settings.tab.": ("ai", "dictation", "voice", "keys", "models", "folders", "about"),
    "ui.settings.provider_": ("local", "claude", "openai"),
    "ui.settings.dictation_engine_": ("local", "elevenlabs", "google"),
    "ui.settings.dictation_language_": ("bn", "en", "mixed"),
    "ui.settings.dictation_": ("elevenlabs_note", "google_note"),
    "ui.settings.dictation_engine_for_": ("bn", "en"),
    "ui.voice.engine_": ("local", "openai", "elevenlabs", "google"),
    "ui.voice.engine_for_": ("bn", "en"),
    "ui.voice.voice_for_": ("bn", "en"),
    "ui.toolbar.align_": ("left", "center", "right", "justify"),
    "ui.book.export_": ("word", "pdf", "epub"),
    "ui.note.export_": ("word", "pdf"),
    "ui.voice.": ("openai_note", "elevenlabs_note", "google_note"),
    "ui.voice.gender_": ("all", "female", "male", "neutral"),
    "ui.folder.": TOP_FOLDERS,
    "ui.folder_hint.": TOP_FOLDERS,
    "ui.tour.": tuple(f"{s}_{part}" for s in TOUR_STEPS for part in ("title", "text")),
    "ui.check.": ("space_before", "full_stop", "bar_for_danda", "doubled", "mixed_digits",
                  "mixed_letters", "unclosed"),
    "ui.audio.input_": ("mic", "system", "both", "mic_hint", "system_hint", "both_hint"),
    "ui.audio.mark_": ("important", "decision", "action"),
    "ui.scan.writing_": ("print", "hand", "both"),
    "ui.scan.language_": ("bn", "en", "both"),
    "ui.keys.used_": ("claude", "openai", "elevenlabs", "google"),
    "ui.header.": ("bn", "en"),
    "status.index.": ("scanning", "model", "embedding", "keyword_only", "no_model"),
    "native.recording.mark_": ("important", "decision", "action"),
    "native.tray.": ("show", "capture", "quit", "tooltip"),
    "err.voice.missing_": ("bn", "en"),
}

SCAN_SUFFIXES = (".cpp", ".cc", ".h", ".hpp", ".ts", ".tsx", ".js", ".mjs", ".vue", ".svelte", ".html")
# A quoted literal that starts like a key: a whole key when the quote closes it, a prefix when it
# ends in "." or "_" or is followed by a template substitution.
KEY_LITERAL = re.compile(r"""["'`]((?:%s)\.[A-Za-z0-9_.-]*)(["'`]|\$\{)""" % "|".join(NAMESPACES))
FILE_NAME_ENDINGS = (".json", ".md", ".txt", ".db", ".ts", ".js", ".svg", ".png", ".cpp", ".h",
                     ".html", ".css", ".wav", ".mp3")


def read_tsv(path):
    """Both tables from the source table; problems are collected, not fatal."""
    en, bn, problems = {}, {}, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) != 3:
                problems.append(f"{path}:{number}: expected key, English and Bengali separated by tabs")
                continue
            key, e, b = (c.replace("\\n", "\n").replace("\\t", "\t") for c in cols)
            if key in en:
                problems.append(f"{path}:{number}: key {key} is given twice")
                continue
            if e:
                en[key] = e
            if b:
                bn[key] = b
            if not e and not b:
                problems.append(f"{path}:{number}: key {key} has no text in either language")
    return en, bn, problems


def check_tables(en, bn):
    problems = []
    for key in sorted(set(en) | set(bn)):
        if not KEY_SHAPE.match(key):
            problems.append(f"{key}: not a key of the form namespace.area[.name] in {', '.join(NAMESPACES)}")
        if key not in bn:
            problems.append(f"{key}: missing in the Bengali table")
            continue
        if key not in en:
            problems.append(f"{key}: missing in the English table")
            continue
        pe, pb = set(PLACEHOLDER.findall(en[key])), set(PLACEHOLDER.findall(bn[key]))
        if pe != pb:
            only_en = ", ".join("%{" + p + "}" for p in sorted(pe - pb))
            only_bn = ", ".join("%{" + p + "}" for p in sorted(pb - pe))
            detail = []
            if only_en:
                detail.append(f"only in English: {only_en}")
            if only_bn:
                detail.append(f"only in Bengali: {only_bn}")
            problems.append(f"{key}: placeholders differ ({'; '.join(detail)})")
        stray = [w for w in LATIN_WORD.findall(PLACEHOLDER.sub("", bn[key])) if w not in LATIN_ALLOWED]
        if stray:
            problems.append(f"{key}: Latin words in the Bengali text: {' '.join(stray)}")
    return problems


def check_given(path, en, bn):
    """Every text that FIXED gives must be the table's text of that key, byte for byte."""
    given_en, given_bn, problems = read_tsv(path)
    for lang, given, table in (("English", given_en, en), ("Bengali", given_bn, bn)):
        for key in sorted(given):
            if key not in table:
                problems.append(f"{key}: missing in the {lang} table (fixed text: {given[key]})")
            elif table[key] != given[key]:
                problems.append(f"{key}: the {lang} text differs from the fixed text\n"
                                f"    table: {table[key]}\n    fixed: {given[key]}")
    return problems


def scan_sources(roots, keys, skip):
    """Keys and key prefixes named in the sources under the roots that the table cannot answer."""
    missing = {}  # key or prefix -> first place it was seen
    for root in roots:
        for folder, dirs, files in os.walk(root):
            # Unit tests name keys that do not exist on purpose (the unknown-key fallback).
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "dist", ".git", "tests") and
                             not d.startswith("build"))
            for name in sorted(files):
                path = os.path.join(folder, name)
                if not name.endswith(SCAN_SUFFIXES) or os.path.abspath(path).startswith(skip):
                    continue
                try:
                    with open(path, encoding="utf-8") as f:
                        lines = f.readlines()
                except (UnicodeDecodeError, OSError):
                    continue
                for number, line in enumerate(lines, 1):
                    if "i18n-scan: ignore" in line:
                        continue
                    for m in KEY_LITERAL.finditer(line):
                        literal, end = m.group(1), m.group(2)
                        if literal.endswith(FILE_NAME_ENDINGS):
                            continue
                        place = f"{os.path.relpath(path, root)}:{number}"
                        if end == "${" or literal.endswith((".", "_")):
                            for problem in check_prefix(literal, keys):
                                missing.setdefault(problem, place)
                        elif literal not in keys:
                            missing.setdefault(literal, place)
    return missing


def check_prefix(prefix, keys):
    family = PREFIX_FAMILIES.get(prefix)
    if family is None:
        # The members of an unlisted family are unknown, so the table cannot be shown to hold them.
        return [f"{prefix}… (a key built from this prefix: list its members in PREFIX_FAMILIES)"]
    return [prefix + s for s in family if prefix + s not in keys]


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


def write_replacing(path, text):
    # Write beside the target and rename over it, so an interrupted build never leaves half a file.
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def fail(problems, what):
    print(f"{what}: {len(problems)} problem(s)", file=sys.stderr)
    for p in problems:
        print("  " + p, file=sys.stderr)
    sys.exit(1)


def generate(src, cpp_out, json_out):
    en, bn, problems = read_tsv(src)
    problems += check_tables(en, bn)
    if problems:
        fail(problems, f"the message table {src}")
    cpp = ["// Generated from messages.tsv by gen_tables.py; do not edit.\n",
           '#include "zq/i18n.h"\n\nnamespace zq::i18n {\nnamespace {\n',
           f"constexpr char EN[] =\n{cpp_literal(packed('en', en))};\n",
           f"constexpr char BN[] =\n{cpp_literal(packed('bn', bn))};\n",
           "}  // namespace\n\n",
           "std::string_view packed_table(bool english) {\n",
           "  return english ? std::string_view(EN, sizeof EN - 1) : std::string_view(BN, sizeof BN - 1);\n",
           "}\n\n}  // namespace zq::i18n\n"]
    write_replacing(cpp_out, "".join(cpp))
    write_replacing(json_out, json.dumps({"en": en, "bn": bn}, ensure_ascii=False, sort_keys=True, indent=0) + "\n")


def main(argv):
    if len(argv) >= 2 and argv[0] == "--check":
        src, roots, skips, givens = argv[1], [], [], []
        rest = argv[2:]
        while rest:
            if rest[0] not in ("--scan", "--skip", "--given") or len(rest) < 2:
                sys.exit("usage: gen_tables.py --check TSV [--given FIXED] [--scan DIR]... [--skip DIR]...")
            {"--scan": roots, "--skip": skips, "--given": givens}[rest[0]].append(rest[1])
            rest = rest[2:]
        en, bn, problems = read_tsv(src)
        problems += check_tables(en, bn)
        for given in givens:
            problems += check_given(given, en, bn)
        if problems:
            fail(problems, f"the message table {src}")
        skip = tuple(os.path.abspath(d) + os.sep for d in skips)
        missing = scan_sources(roots, set(en), skip)
        if missing:
            fail([f"{k} (first used at {place})" for k, place in sorted(missing.items())],
                 f"keys used in the sources but missing from {src}; add them there")
        print(f"{src}: {len(en)} keys in both languages; every key the sources use is present")
        return
    if len(argv) == 2 and argv[0] == "--check-json":
        with open(argv[1], encoding="utf-8") as f:
            pair = json.load(f)
        problems = check_tables(pair.get("en", {}), pair.get("bn", {}))
        if problems:
            fail(problems, f"the message tables {argv[1]}")
        print(f"{argv[1]}: {len(pair.get('en', {}))} keys in both languages")
        return
    if len(argv) == 3:
        generate(*argv)
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
