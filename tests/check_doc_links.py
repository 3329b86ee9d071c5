#!/usr/bin/env python3
"""Fails when a relative link in a Markdown document names a file that does
not exist, or an #anchor that no heading of that file makes.

Anchors are made as the Git forges make them: the heading's text in lower
case, without Markdown marks and punctuation but for hyphens and
underscores, blanks turned to hyphens; a repeated heading gets -1, -2, ...

Usage: check_doc_links.py SOURCE_DIR
"""
import os
import re
import sys

SKIPPED_FOLDERS = {".git", "build", "dist"}
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def markdown_files(source_dir):
    for folder, subfolders, files in os.walk(source_dir):
        subfolders[:] = sorted(name for name in subfolders if name not in SKIPPED_FOLDERS)
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def prose(text):
    """The text outside fenced code blocks, with code spans blanked; a link's
    text may run over a line end."""
    fenced = False
    kept = []
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            kept.append(re.sub(r"`[^`]*`", lambda span: " " * len(span.group(0)), line))
    return "\n".join(kept)


def anchors(path):
    made = set()
    seen = {}
    fenced = False
    with open(path, encoding="utf-8") as file:
        for line in file:
            if FENCE.match(line):
                fenced = not fenced
                continue
            heading = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
            if fenced or not heading:
                continue
            text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.group(1))
            slug = re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            made.add(slug if count == 0 else f"{slug}-{count}")
    return made


def main():
    source_dir = os.path.abspath(sys.argv[1])
    problems = []
    checked = 0
    for document in markdown_files(source_dir):
        with open(document, encoding="utf-8") as file:
            text = file.read()
        where = os.path.relpath(document, source_dir)
        for target in LINK.findall(prose(text)):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):  # https:, mailto: ...
                continue
            checked += 1
            path, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(document), path)) \
                if path else document
            if not os.path.exists(linked):
                problems.append(f"{where}: {target}: no file {os.path.relpath(linked, source_dir)}")
            elif anchor and (not linked.endswith(".md") or anchor not in anchors(linked)):
                problems.append(f"{where}: {target}: no heading makes #{anchor}")
    if problems:
        print("Broken links:")
        print("\n".join("  " + problem for problem in problems))
        return 1
    print(f"{checked} relative links resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main())
