#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""norvex-info only reads: its program holds none of the calls that write a
file or change a name, nor any step of the run.

  check_writers.py NM PROGRAM
"""

import subprocess
import sys

WRITERS = [
    "os_create_exclusive", "os_create_readable", "os_open_for_appending", "os_append",
    "os_write_all", "os_truncate", "os_sync", "os_remove", "os_link_open", "os_replace",
    "os_rename", "os_set_note", "os_sync_note", "os_clear_note", "os_clear_note_of",
    "os_copy_access", "os_remove_at_termination",
    "run_packer", "settle_backup", "append_from", "append_late_records", "pack_records",
]


def main():
    nm, program = sys.argv[1], sys.argv[2]
    listed = subprocess.run([nm, "--defined-only", "-C", program], capture_output=True, text=True,
                            check=True).stdout
    names = {line.split(" ", 2)[2].split("(")[0] for line in listed.splitlines() if line.count(" ") >= 2}
    found = sorted(set(WRITERS) & names)
    if found:
        sys.exit(f"{program} holds calls that write: {', '.join(found)}")
    if "os_open_to_inspect" not in names:
        sys.exit(f"{program}: no symbols to judge by (stripped?)")
    print(f"{program}: none of {len(WRITERS)} writing calls")


if __name__ == "__main__":
    main()
