#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# cmake/install-deps.sh while another package manager run holds apt's or
# dpkg's lock (a fresh cloud machine's automatic upgrades, a second shell):
# it waits, says so, and goes on once the lock is free; it gives up with a
# message when the lock stays held past its bound.
#
#   install_deps_lock.sh SOURCE_DIR HOLDLOCK
#
# The machine's own locks are never touched: apt is pointed (APT_CONFIG) at
# a private copy of its state, where its lock files then live, and
# dpkg-query (DPKG_ADMINDIR) at a copy of dpkg's status without gzip, so
# that the script (its main profile) has one package to ask apt for; apt,
# reading the full copy, finds it installed and changes nothing.  HOLDLOCK takes the lock as apt
# and dpkg do (fcntl) and lets it go after a given time.
# Exits 77 (skipped) where it cannot run: not root (through sudo apt would
# not get APT_CONFIG and would work on the machine's own state), no apt.
set -eu
src=$1 holdlock=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (apt run through sudo would use the machine's own locks)"
  exit 77
fi
if ! command -v apt-get >/dev/null 2>&1 || [ ! -f /var/lib/dpkg/status ]; then
  echo "skipped: no apt-get or no dpkg status file"
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/manutil-deps-lock-XXXXXX")
holder=""
frontend=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  [ -z "$frontend" ] || kill "$frontend" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "install-deps lock: $*" >&2
  exit 1
}

apt="$tmp/apt"
mkdir -p "$apt/dpkg" "$apt/state/lists/partial" "$apt/cache/archives/partial" \
  "$apt/log" "$apt/etc/sources.list.d" "$apt/etc/preferences.d" "$apt/query/updates"
cp /var/lib/dpkg/status "$apt/dpkg/status"
: >"$apt/etc/sources.list"
cat >"$apt/apt.conf" <<EOF
Dir::State "$apt/state";
Dir::State::Lists "$apt/state/lists";
Dir::State::status "$apt/dpkg/status";
Dir::Cache "$apt/cache";
Dir::Log "$apt/log";
Dir::Etc::sourcelist "$apt/etc/sources.list";
Dir::Etc::sourceparts "$apt/etc/sources.list.d";
Dir::Etc::preferencesparts "$apt/etc/preferences.d";
EOF
awk 'BEGIN { RS = ""; ORS = "\n\n" } !/^Package: gzip\n/' /var/lib/dpkg/status \
  >"$apt/query/status"
export APT_CONFIG="$apt/apt.conf" DPKG_ADMINDIR="$apt/query"
dpkg-query -W -f='${Status}\n' gzip 2>/dev/null | grep -q '^install ok installed' &&
  fail "the status copy still lists gzip"
# The set-up itself leaves apt nothing to do and touches no lock.
apt-get -qq update >"$tmp/out" 2>&1 || { cat "$tmp/out" >&2; fail "apt-get update on the copy failed"; }

# taken READY LOCK: wait until the holder that writes READY has LOCK.
taken() {
  n=0
  until grep -q locked "$1"; do
    n=$((n + 1))
    [ "$n" -lt 100 ] || fail "the lock holder did not take $2"
    sleep 0.1
  done
}

# hold LOCK SECONDS: LOCK (relative to the copy) held until SECONDS pass.
hold() {
  : >"$tmp/ready"
  "$holdlock" "$apt/$1" "$2" >"$tmp/ready" &
  holder=$!
  taken "$tmp/ready" "$1"
}

release() {
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  holder=""
}

for lock in state/lists/lock dpkg/lock-frontend; do
  # Held until the script says it waits (up to 60 s), then let go: it goes
  # on and succeeds.
  hold "$lock" 60
  MANUTIL_APT_LOCK_WAIT=60 sh "$src/cmake/install-deps.sh" main >"$tmp/out" 2>&1 &
  deps=$!
  n=0
  until grep -q 'install-deps: waiting up to 60 s' "$tmp/out"; do
    kill -0 "$deps" 2>/dev/null || break
    n=$((n + 1))
    [ "$n" -lt 300 ] || break
    sleep 0.1
  done
  said=0
  grep -q 'install-deps: waiting up to 60 s' "$tmp/out" && said=1
  release
  st=0
  wait "$deps" || st=$?
  cat "$tmp/out"
  [ "$said" -eq 1 ] || fail "$lock held: no message about the wait"
  [ "$st" -eq 0 ] || fail "$lock held, then let go: install-deps.sh failed ($st)"

  # Held for 60 s, the script waits up to 2 s: it gives up, saying why,
  # long before the lock is free.
  hold "$lock" 60
  st=0
  start=$(date +%s)
  MANUTIL_APT_LOCK_WAIT=2 sh "$src/cmake/install-deps.sh" main >"$tmp/out" 2>&1 || st=$?
  took=$(($(date +%s) - start))
  release
  cat "$tmp/out"
  [ "$st" -ne 0 ] || fail "$lock held past the wait: install-deps.sh succeeded"
  grep -q 'install-deps: gave up after 2 s' "$tmp/out" ||
    fail "$lock held past the wait: no message saying why it gave up"
  [ "$took" -lt 30 ] || fail "$lock held past the wait: gave up only after $took s"
done

# Both locks held: the lists' for 3 s, dpkg's past the bound of 5 s.  The
# update waits its 3 s, and the install gets what is left of the one bound,
# not a bound of its own: the run gives up before 3 + 5 s have passed.
: >"$tmp/ready-frontend"
"$holdlock" "$apt/dpkg/lock-frontend" 60 >"$tmp/ready-frontend" &
frontend=$!
taken "$tmp/ready-frontend" dpkg/lock-frontend
hold state/lists/lock 3
st=0
start=$(date +%s)
MANUTIL_APT_LOCK_WAIT=5 sh "$src/cmake/install-deps.sh" main >"$tmp/out" 2>&1 || st=$?
took=$(($(date +%s) - start))
release
kill "$frontend" 2>/dev/null || true
wait "$frontend" 2>/dev/null || true
frontend=""
cat "$tmp/out"
[ "$st" -ne 0 ] || fail "dpkg's lock held past the wait: install-deps.sh succeeded"
grep -q 'install-deps: gave up after 5 s' "$tmp/out" ||
  fail "dpkg's lock held past the wait: no message saying why it gave up"
[ "$took" -lt 8 ] || fail "each apt step waited on its own: gave up after $took s"
[ "$(grep -c 'install-deps: waiting up to' "$tmp/out")" -eq 1 ] ||
  fail "the wait was announced more than once"
echo "install-deps lock: ok"
