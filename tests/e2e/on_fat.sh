#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs one end-to-end suite in a real FAT file system: a fresh mkfs.vfat
# image mounted through FUSE with fusefat, which has neither hard links nor
# permission bits. Needs root and /dev/fuse.
#   on_fat.sh SUITE.py [ARGS...]
set -eu
# Without root, FUSE or the tools the suite cannot run here: skipped.
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ] || ! command -v fusefat >/dev/null || ! command -v mkfs.vfat >/dev/null; then
    if [ "${CI:-}" = true ]; then
        echo "on_fat.sh: needs root, /dev/fuse, fusefat and mkfs.vfat; failed, as a skip fails under CI=true" >&2
        exit 1
    fi
    echo "on_fat.sh: needs root, /dev/fuse, fusefat and mkfs.vfat; skipped" >&2
    exit 77
fi
top=$(mktemp -d /tmp/norvex-fat-XXXXXX)
mkdir "$top/mnt"
cleanup() {
    fusermount -u "$top/mnt" 2>/dev/null || umount "$top/mnt" 2>/dev/null || true
    rm -rf "$top"
}
trap cleanup EXIT INT TERM
mkfs.vfat -C "$top/image" 262144 >/dev/null
fusefat -o rw+ "$top/image" "$top/mnt" >/dev/null
NORVEX_TEST_DIR="$top/mnt" NORVEX_TEST_FS=fat python3 -B "$@"
