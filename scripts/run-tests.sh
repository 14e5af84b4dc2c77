#!/usr/bin/env bash
# Installs, builds and runs every test; exits non-zero on any failure, and when no test is found.
set -euo pipefail
cd "$(dirname "$0")/.."
# Whatever the build folder was configured with, the tests and the desktop program (and its
# tests) are built.
scripts/setup.sh -DMORVANE_BUILD_TESTS=ON -DMORVANE_BUILD_UI=ON
cd "${BUILD_DIR:-build}"

# The tests write their datasets in the temporary folder, and the program wants 1 GiB of
# working space beside a dataset's cache: with tests running side by side, about 2 GiB.
NEEDED_KIB=$((2 * 1024 * 1024))
temporary=${TMPDIR:-/tmp}
room_note=
if free_kib=$(df -Pk -- "$temporary" 2>/dev/null | awk 'NR == 2 { print $4 }') && [ -n "$free_kib" ] &&
   [ "$free_kib" -lt "$NEEDED_KIB" ]; then
  room_note=$(awk -v free="$free_kib" -v where="$temporary" 'BEGIN {
    printf "run-tests: the tests need about 2 GiB free in %s (the temporary folder, TMPDIR) but only %.1f GiB is free there, so some will fail for want of room; set TMPDIR to a folder on a larger disk.", where, free / 1048576 }')
  echo "$room_note" >&2
fi

status=0
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --no-tests=error --parallel "$(nproc)" --timeout 600 || status=$?
if [ "$status" -ne 0 ] && [ -n "$room_note" ]; then echo "$room_note" >&2; fi
exit "$status"
