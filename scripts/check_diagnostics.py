#!/usr/bin/env python3
"""Every ReasonCode a gate can reply with or record is explained in the
DIAGNOSTICS table of its page in docs/, and the table explains no word that
the code never gives.

The words are read from the code: every double-quoted lower-case word of the
gate's own sources, less the words that are no ReasonCode (state names, file
names, JSON members; NOT_REASONS below). The library's words (the endings of
the shared line protocol) must be in at least one gate's table. A new
ReasonCode thus fails this check until it is documented; a new literal that
is no ReasonCode goes into NOT_REASONS.

    scripts/check_diagnostics.py [REPOSITORY]     exit 0, or 1 with the gaps
"""

import os
import re
import sys

GATES = ("c1-gate", "c1-keyfilter")
LIBRARY = "gate-common"
WORD = re.compile(r'"([a-z][a-z_]{1,62})"')
NOT_REASONS = {
    # states and members of the status lines
    "stock", "armed", "stopped", "blocked", "true", "false", "null", "status",
    "activation_timeout_phase", "input_timeout_phase", "reconnecting",
    # files of the StateDir and RunDir, and what a record names
    "active", "config", "lock", "outcome", "stat", "channel_read", "health", "broker",
    # the luna-send runner's detail code, a vocabulary of its own
    "interrupted",
    # the envelope's members
    "params",
    # c1-keyfilter's words for the state of the system it asks the init system about
    "reboot", "shutdown",
    # the config reader's names for what is wrong in a line or in the file
    # (gate-doctor shows them; a reply says config_invalid)
    "boot", "crlf", "dev", "ino", "magic", "mode", "mtime_ns", "not_regular", "not_root",
    "size", "token", "trailing",
}


def code_words(repo, folder):
    words = set()
    for root, _, names in os.walk(os.path.join(repo, folder)):
        for name in names:
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(root, name)) as f:
                for line in f:
                    if line.lstrip().startswith(("#include", "//")):
                        continue
                    words.update(WORD.findall(line))
    return words - NOT_REASONS


def table_words(repo, gate):
    """The words in backquotes in the first column of the DIAGNOSTICS table."""
    path = os.path.join(repo, "docs", gate + ".md")
    with open(path) as f:
        text = f.read()
    match = re.search(r"^## DIAGNOSTICS\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if match is None:
        return None
    words = set()
    for line in match.group(1).splitlines():
        if line.startswith("| `"):
            words.update(re.findall(r"`([a-z_]+)`", line.split("|")[1]))
    return words


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    library = code_words(repo, LIBRARY)
    gaps = []
    documented = set()
    for gate in GATES:
        table = table_words(repo, gate)
        if table is None:
            gaps.append("docs/%s.md: no DIAGNOSTICS section" % gate)
            continue
        documented |= table
        own = code_words(repo, gate)
        for word in sorted(own - table):
            gaps.append("docs/%s.md: DIAGNOSTICS does not explain %s" % (gate, word))
        for word in sorted(table - own - library):
            gaps.append("docs/%s.md: DIAGNOSTICS explains %s, which %s never gives" % (gate, word, gate))
    for word in sorted(library - documented):
        gaps.append("no DIAGNOSTICS table explains %s (gate-common)" % word)
    for gap in gaps:
        print(gap)
    return 1 if gaps else 0


if __name__ == "__main__":
    sys.exit(main())
