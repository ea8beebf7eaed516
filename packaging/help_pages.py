#!/usr/bin/env python3
"""Turns one help source (packaging/help/<program>.txt) into the program's --help text (a C++
header and a plain copy for the tests) and its man page (roff, and gzipped as Debian wants).

A help source is the --help text itself, below one line for the man page's NAME section:

    orv5_cli - call the configuration server's functions from a shell
    <blank line>
    Usage: orv5_cli ...            the rest is printed by --help exactly as written

The man page is read out of the help text's layout:
  - the block that starts with "Usage: " is the SYNOPSIS;
  - a line at column 0 of one to three words ending in ":" ("Options:", "Exit status:")
    starts a section of that name;
  - a line indented by two spaces with a gap of two or more spaces after its first words is
    a list item (term, then description); lines indented further continue the description;
  - any other indented line is literal text (examples, paths);
  - everything else is running text, paragraphs separated by blank lines; the text before
    the first section is the DESCRIPTION.
Files are rewritten only when their contents change, so a new date alone rebuilds nothing.
"""
import argparse
import gzip
import os
import re
import sys
import textwrap

HEADING = re.compile(r"^[A-Z][A-Za-z]*(?: [A-Za-z]+){0,2}:$")
ITEM = re.compile(r"^  (\S(?:.*?\S)?)\s{2,}(\S.*)$")
METAVARIABLE = re.compile(r"^[\[(]?[A-Z][A-Z0-9_]*[\])]?,?$")


class SourceError(Exception):
    pass


def read_source(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if len(lines) < 3 or " - " not in lines[0] or lines[1] != "":
        raise SourceError(f"{path}: line 1 must be 'program - summary', line 2 empty")
    name, summary = lines[0].split(" - ", 1)
    body = lines[2:]
    while body and body[-1] == "":
        body.pop()
    for number, line in enumerate(body, start=3):
        if "\t" in line or line != line.rstrip():
            raise SourceError(f"{path}:{number}: tabs or trailing blanks")
    return name.strip(), summary.strip(), body


def roff_text(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def roff_term(term):
    """A list item's term: switches and words in bold, metavariables (FILE, N) in italics."""
    words = []
    for word in term.split(" "):
        font = "I" if METAVARIABLE.match(word) else "B"
        words.append(f"\\f{font}{roff_text(word)}\\fR" if word else "")
    return " ".join(words)


def roff_section(title):
    title = title.upper()
    return f'.SH "{title}"' if " " in title else f".SH {title}"


def man_page(name, summary, body, version, date):
    out = [
        f'.TH {name.upper()} 1 {date} "orv5 {version}" "User Commands"',
        ".SH NAME",
        f"{roff_text(name)} \\- {roff_text(summary)}",
    ]
    i = 0
    if not body or not body[0].startswith("Usage: "):
        raise SourceError(f"{name}: the help text must start with 'Usage: '")
    out += [".SH SYNOPSIS", ".nf"]
    while i < len(body) and body[i]:
        line = body[i][len("Usage: "):]
        if line.startswith(name + " ") or line == name:
            line = f"\\fB{roff_text(name)}\\fR" + roff_text(line[len(name):])
        else:
            line = roff_text(line)
        out.append(line)
        i += 1
    out.append(".fi")

    out.append(".SH DESCRIPTION")
    # What the previous line opened: "heading", "text", "literal", "item", or None after a
    # blank line.
    state = "heading"
    for line in body[i:]:
        if not line:
            if state == "literal":
                out += [".fi", ".RE"]
            if state != "heading":
                state = None
            continue
        if HEADING.match(line):
            if state == "literal":
                out += [".fi", ".RE"]
            out.append(roff_section(line[:-1]))
            state = "heading"
            continue
        item = ITEM.match(line)
        if item:
            if state == "literal":
                out += [".fi", ".RE"]
            out += [".TP", roff_term(item.group(1)), roff_text(item.group(2))]
            state = "item"
        elif line.startswith("   ") and state == "item":
            out.append(roff_text(line.strip()))
        elif line.startswith("  "):
            if state != "literal":
                out += [".RS", ".nf"]
            out.append(roff_text(line[2:]))
            state = "literal"
        else:
            if state == "literal":
                out += [".fi", ".RE"]
            if state is None:
                out.append(".PP")
            # roff fills running text anyway; short input lines keep the page's source tidy.
            out += [roff_text(part) for part in textwrap.wrap(line, 72, break_on_hyphens=False)]
            state = "text"
    if state == "literal":
        out += [".fi", ".RE"]
    return "\n".join(out) + "\n"


def cpp_header(name, source_name, help_text):
    constant = "k" + "".join(part.capitalize() for part in name.split("_"))
    delimiter = "help"
    if f"){delimiter}\"" in help_text:
        raise SourceError(f"{name}: the help text contains ){delimiter}\"")
    return (
        f"// {name}'s --help text, generated from {source_name} by packaging/help_pages.py:\n"
        "// edit that file, not this one.\n"
        "#pragma once\n\n"
        "namespace orv::help {\n\n"
        f'inline constexpr char {constant}[] = R"{delimiter}({help_text}){delimiter}";\n\n'
        "}  // namespace orv::help\n"
    )


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("source")
    parser.add_argument("--version", required=True)
    parser.add_argument("--date", required=True, help="the man page's date, YYYY-MM-DD")
    parser.add_argument("--header", required=True, help="the C++ header to write")
    parser.add_argument("--text", required=True, help="the plain --help text to write")
    parser.add_argument("--man", required=True, help="the man page to write; also MAN.gz")
    args = parser.parse_args()
    try:
        name, summary, body = read_source(args.source)
        page = man_page(name, summary, body, args.version, args.date)
    except SourceError as e:
        print(f"help_pages.py: {e}", file=sys.stderr)
        return 1
    help_text = "\n".join(body) + "\n"
    source_name = "packaging/help/" + os.path.basename(args.source)
    write_if_changed(args.header, cpp_header(name, source_name, help_text).encode())
    write_if_changed(args.text, help_text.encode())
    write_if_changed(args.man, page.encode())
    # No name and no time in the gzip header: the same page gives the same bytes.
    write_if_changed(args.man + ".gz", gzip.compress(page.encode(), compresslevel=9, mtime=0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
