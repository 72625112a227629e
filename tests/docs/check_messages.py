#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every message a run of norvex can end with is named in the README's
table, the manual page and the Windows manual: each by its head, the text
before its first " - " or ";" (what follows is a reason, a name or
advice, which a document may shorten).

  check_messages.py LIST_MESSAGES SOURCE_DIR
"""

import re
import subprocess
import sys

DOCUMENTS = ["README.md", "doc/norvex.1.in", "doc/win/norvex.txt.in"]


def plain(text):
    """A document as a reader sees it: roff escapes and fonts undone, one
    blank between words, whatever the line breaks."""
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace("\\-", "-").replace("\\ ", " ").replace("\\e", "\\").replace("\\&", "")
    text = re.sub(r"^\.(?:B|I|BR|IR|RB|RI|TP|TQ|PP)\b ?", "", text, flags=re.M)
    text = text.replace("`", "").replace('"', "")
    return re.sub(r"\s+", " ", text)


def head(message):
    first = message.split("\\n")[0]
    return re.split(r" - |;", first, maxsplit=1)[0].rstrip(". ")


def main():
    lister, source = sys.argv[1], sys.argv[2]
    messages = subprocess.run([lister], capture_output=True, text=True, check=True).stdout.splitlines()
    heads = sorted({head(m) for m in messages if head(m)})
    if len(heads) < 10:
        sys.exit(f"only {len(heads)} message heads listed: the lister is broken")
    wrong = []
    for name in DOCUMENTS:
        with open(f"{source}/{name}", encoding="utf-8") as f:
            text = plain(f.read())
        missing = [h for h in heads if h not in text]
        wrong += [f"{name} does not name the message \"{h}\"" for h in missing]
    if wrong:
        sys.exit("\n".join(wrong))
    print(f"{len(heads)} message heads, each in {', '.join(DOCUMENTS)}")


if __name__ == "__main__":
    main()
