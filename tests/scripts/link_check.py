#!/usr/bin/env python3
"""Checks that every relative link of the Markdown files under DIR resolves.

usage: link_check.py DIR

A link [text](path), [text](path#anchor) or [text](#anchor) must name a file
or folder inside DIR that exists, and its anchor a heading of the file it
names, as GitHub makes anchors of headings. Links with a scheme (https:,
mailto:) and links inside code are not followed. Prints one line per broken
link and exits 1 if there is any; otherwise prints how many were checked.
"""
import os
import re
import sys

LINK = re.compile(r"\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)\)")
SKIPPED = {".git", "build", "out", "dist", "node_modules"}


def anchors(path, cache={}):
    """The anchors GitHub gives the headings of the file at `path`."""
    if path not in cache:
        found, seen = set(), {}
        for line in strip_code(open(path, encoding="utf-8").read()).splitlines():
            m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            slug = re.sub(r"[^\w\- ]", "", m.group(1).lower().replace("`", "")).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            found.add(slug if n == 0 else "%s-%d" % (slug, n))
        cache[path] = found
    return cache[path]


def strip_code(text):
    """The text with fenced blocks and inline code spans blanked out."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 0 if len(sys.argv) == 2 else 2
    root = os.path.realpath(sys.argv[1])
    broken, checked = [], 0
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED)
        for name in sorted(f for f in files if f.endswith(".md")):
            source = os.path.join(folder, name)
            for target in LINK.findall(strip_code(open(source, encoding="utf-8").read())):
                if re.match(r"[a-z][a-z0-9+.-]*:", target, re.I):
                    continue
                checked += 1
                path, _, anchor = target.partition("#")
                resolved = os.path.realpath(os.path.join(folder, path)) if path else source
                where = os.path.relpath(source, root)
                if not (resolved == root or resolved.startswith(root + os.sep)):
                    broken.append("%s: %s leads out of %s" % (where, target, sys.argv[1]))
                elif not os.path.exists(resolved):
                    broken.append("%s: %s names no file" % (where, target))
                elif anchor and (not resolved.endswith(".md") or anchor not in anchors(resolved)):
                    broken.append("%s: %s names no heading there" % (where, target))
    for line in broken:
        print("links: " + line)
    if not broken:
        print("links: all %d relative links under %s resolve" % (checked, sys.argv[1]))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
