#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# cmake/fuzz.sh refuses a duration that is no whole number of seconds,
# before it builds anything: libFuzzer would read it as "no limit".
#
#   fuzz_duration.sh SOURCE_DIR
set -u
src=$1
status=0
for secs in abc 10s 0 -5 1.5 ' 7'; do
  err=$(bash "$src/cmake/fuzz.sh" "$secs" 2>&1 >/dev/null)
  st=$?
  want="fuzz: '$secs' is not a number of seconds (1 or more)"
  if [ "$st" -ne 2 ] || [ "$err" != "$want" ]; then
    echo "fuzz.sh '$secs': status $st, message [$err], wanted 2 and [$want]" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "fuzz duration: ok"
exit $status
