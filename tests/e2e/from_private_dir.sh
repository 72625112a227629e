#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs end-to-end suites with the programs under a directory that only its
# owner may enter, as a checkout under a home directory or a `mktemp -d`
# lies: every case that runs a program as another user must still pass.
#   from_private_dir.sh BIN_DIR SUITE.py [ARGS...] [-- SUITE.py [ARGS...]]...
set -eu
bin=$1
shift
top=$(mktemp -d /tmp/norvex-private-XXXXXX)  # 0700
trap 'rm -rf "$top"' EXIT INT TERM
mkdir "$top/bin"
cp -p "$bin/norvex" "$bin/norvex-info" "$bin/norvex-batch" "$top/bin/"
status=0
while [ $# -gt 0 ]; do
    suite=$1
    shift
    args=
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        args="$args $1"
        shift
    done
    [ $# -gt 0 ] && shift
    rc=0
    # shellcheck disable=SC2086
    NORVEX_PROGRAM="$top/bin/norvex" NORVEX_INFO="$top/bin/norvex-info" NORVEX_BATCH="$top/bin/norvex-batch" \
        python3 -B "$suite" $args || rc=$?
    # A suite that lacks what it needs says so and ends with 77 (skipped).
    if [ "$rc" -eq 77 ] && [ "$status" -eq 0 ]; then
        status=77
    elif [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
        status=1
    fi
done
exit $status
