#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Boot Debian 12's own kernels under full system emulation (qemu, TCG) and
# run the kernel-facing tests inside them: the sandbox, the cleanup stack's
# signals, stallet, and the support tests that mount, map extents or open
# terminals.  Configurations:
#   x86-64            Debian's amd64 kernel as Debian boots it;
#   x86-64-nolandlock the same, with a list of security modules that leaves
#                     Landlock out;
#   x86-64-x32        the same, with the x32 system-call ABI switched on;
#   arm64             Debian's arm64 kernel on qemu's virt machine.
# Each prints its kernel, Landlock ABI and the sandbox's load path
# (tests/kernels/kernel_probe) before its tests.
#
#   bash cmake/test-kernels.sh
#
# Steps:
#   1. install the emulators and the rest (cmake/install-deps.sh kernels);
#   2. build the tests natively (build/ or $MANUTIL_BUILD_DIR, as the
#      native stage configures it) and for arm64 (build-kernels/build-arm64/:
#      as cmake/test-aarch64.sh builds them, but starting arm64 programs
#      without qemu-user);
#   3. download the kernel packages and a small userland for each
#      architecture from Debian's archive with apt-get download (no install)
#      into build-kernels/debs/, kept there so that a second run fetches
#      only what changed;
#   4. per architecture, unpack them into a root tree, add the test
#      binaries at the paths they were built for, and make an ext4 image of
#      it (mkfs.ext4 -d) plus an initramfs that loads the virtio and ext4
#      modules and switches to that image;
#   5. boot each configuration, all at once, the root opened as a snapshot
#      (each VM writes to its own copy-on-write layer) and a second disk of
#      its own for the results, which are read back with debugfs.
#
# The root is a real ext4 file system on a virtio disk, not a share of the
# host's: the tests mount loop images, ask for extent maps and make mount
# namespaces, and need a file system of the kernel's own for that.  It is
# made from Debian's packages rather than from the host's files so that the
# arm64 machine gets the same userland as the x86-64 ones.
#
# Settings (environment):
#   MANUTIL_KERNELS_CONFIGS   configurations to run (default: all four)
#   MANUTIL_KERNELS_TIMEOUT   seconds each VM may run (default 1200); each
#                             test binary inside may run a quarter of it
#   MANUTIL_KERNELS_SMP       virtual CPUs per VM (default: 2, or 1 when the
#                             host has fewer than 4 cores)
#   MANUTIL_KERNELS_FILTER    a --gtest_filter for every test binary
# Ends with "N% tests passed, N tests failed out of N" over every
# configuration (read by cmake/test-all.sh); exits non-zero when a
# configuration fails to boot, times out, or has a failed test.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/build-kernels"
# The native stage's build, as test-all.sh names it.
native_build=${MANUTIL_BUILD_DIR:-build}
case $native_build in /*) ;; *) native_build="$root/$native_build" ;; esac
arm_build="$work/build-arm64"
triplet=aarch64-linux-gnu

all_configs="x86-64 x86-64-nolandlock x86-64-x32 arm64"
configs=${MANUTIL_KERNELS_CONFIGS:-$all_configs}
for c in $configs; do
  case " $all_configs " in
    *" $c "*) ;;
    *)
      echo "test-kernels: unknown configuration '$c' (configurations: $all_configs)" >&2
      exit 2
      ;;
  esac
done
vm_timeout=${MANUTIL_KERNELS_TIMEOUT:-1200}
cores=$(nproc)
if [ "$cores" -ge 4 ]; then smp_default=2; else smp_default=1; fi
smp=${MANUTIL_KERNELS_SMP:-$smp_default}
filter=${MANUTIL_KERNELS_FILTER:-}
for v in "MANUTIL_KERNELS_TIMEOUT=$vm_timeout" "MANUTIL_KERNELS_SMP=$smp"; do
  case ${v#*=} in
    '' | *[!0-9]* | 0)
      echo "test-kernels: ${v%%=*} is not a positive whole number" >&2
      exit 2
      ;;
  esac
done

# The test binaries run inside, and the programs they start.
tests="sandbox/sandbox_sandbox_test sandbox/sandbox_rules_test
  support/support_cleanup_signals_test support/support_fileorder_test
  support/support_misc_test support/support_linelength_test
  support/support_tempdir_test tools/tools_stallet_test"
targets="stallet kernel_probe"
for t in $tests; do targets="$targets ${t#*/}"; done
# The userland: a shell and the programs the tests run (mount, losetup,
# mkfs.ext4, filefrag, mkfs.vfat, file, coreutils), kmod so that the
# kernel can load the modules of the file systems the tests mount, the
# libraries the tests link with, and a static busybox for the initramfs.
userland="dash coreutils mount e2fsprogs dosfstools file kmod libstdc++6
  libseccomp2 libgdbm6 busybox-static"

needs_x86=""
needs_arm=""
for c in $configs; do
  case $c in
    x86-64*) needs_x86=1 ;;
    arm64) needs_arm=1 ;;
  esac
done

bash cmake/install-deps.sh kernels

# --- The builds ----------------------------------------------------------

# The native stage's folder and settings, so that after it this builds
# nothing more.
if [ -n "$needs_x86" ]; then
  cmake -S "$root" -B "$native_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMANUTIL_BUILD_BENCH=ON -DMANUTIL_BUILD_TESTS=ON >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$native_build" --target $targets
fi
# The arm64 tests are built apart from the aarch64 stage's, whose tests
# start every arm64 program they run through qemu-user: on an arm64 kernel
# they start them directly.
if [ -n "$needs_arm" ]; then
  cmake -S "$root" -B "$arm_build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMANUTIL_CROSS_NO_EMULATOR=ON >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$arm_build" --target $targets
fi

# --- The packages --------------------------------------------------------

mkdir -p "$work/debs"

# Print the packages to fetch for Debian architecture $1: the kernel that
# linux-image-ARCH names and the userland with everything it depends on.
closure() {
  local arch=$1 p kernel
  kernel=$(apt-cache depends "linux-image-$arch:$arch" |
    sed -n "s/^ *Depends: \(linux-image-[0-9][^ :]*\).*/\1/p" | head -1)
  if [ -z "$kernel" ]; then
    echo "test-kernels: apt knows no linux-image-$arch:$arch (is the architecture added?)" >&2
    return 1
  fi
  echo "$kernel:$arch"
  local want=()
  for p in $userland; do want+=("$p:$arch"); done
  # Dependencies of other architectures (Multi-Arch: foreign ones that apt
  # lists for both) are left out: the root holds one architecture.  apt
  # names the native architecture's packages and those of all
  # architectures without a suffix.
  local native
  native=$(dpkg --print-architecture)
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${want[@]}" |
    grep -v '^[ <]' | sort -u |
    while read -r p; do
      case $p in
        *":$arch") echo "$p" ;;
        *:*) ;;
        *)
          if [ "$arch" = "$native" ]; then
            echo "$p:$arch"
          elif apt-cache show --no-all-versions "$p" 2>/dev/null |
            grep -qx 'Architecture: all'; then
            echo "$p"
          fi
          ;;
      esac
    done
}

# Fetch the packages of architecture $1 that are not in the cache yet; print
# the cached files, one a line.
fetch() {
  local arch=$1 uris url file base name ver files=() names=()
  mkdir -p "$work/debs/$arch"
  # shellcheck disable=SC2046
  uris=$(apt-get download --print-uris $(closure "$arch")) || return 1
  while read -r url file _; do
    [ -n "$url" ] || continue
    files+=("$work/debs/$arch/$file")
    [ -f "$work/debs/$arch/$file" ] && continue
    # apt-get download takes names: NAME:ARCH=VERSION (NAME=VERSION for
    # a package of all architectures) from the file's name
    # NAME_VERSION_ARCH.deb (an epoch's colon written %3a).
    base=${file%.deb}
    name=${base%%_*}
    ver=${base#*_}
    ver=${ver%_*}
    case $base in
      *_all) names+=("$name=${ver//%3a/:}") ;;
      *) names+=("$name:$arch=${ver//%3a/:}") ;;
    esac
  done <<<"$uris"
  if [ ${#names[@]} -gt 0 ]; then
    echo "test-kernels: fetching ${#names[@]} packages for $arch" >&2
    (cd "$work/debs/$arch" && apt-get download -qq "${names[@]}") 2>&1 |
      grep -v '^W: Download is performed unsandboxed' >&2 || true
  fi
  for file in "${files[@]}"; do
    if [ ! -f "$file" ]; then
      echo "test-kernels: $file was not fetched" >&2
      return 1
    fi
    echo "$file"
  done
}

# --- The root and the initramfs ------------------------------------------

# Print the modules that $2 needs, itself last, from the tree $1 of one
# kernel's modules (paths relative to it, each once, dependencies first).
module_order() {
  local dir=$1 mod
  shift
  declare -A seen=()
  visit() {
    local m=$1 deps d
    [ -n "${seen[$m]:-}" ] && return 0
    seen[$m]=1
    deps=$(awk -v m="$m:" '$1 == m { $1 = ""; print }' "$dir/modules.dep")
    for d in $deps; do visit "$d"; done
    echo "$m"
  }
  for mod in "$@"; do
    local path
    path=$(awk -F: -v n="/$mod.ko" 'index($1, n) && substr($1, length($1) - length(n) + 1) == n { print $1; exit }' "$dir/modules.dep")
    if [ -z "$path" ]; then
      echo "test-kernels: the kernel has no module $mod" >&2
      return 1
    fi
    visit "$path"
  done
}

# The script that the kernel runs first, from the initramfs: load the
# drivers of the root's disk and file system, mount it and hand over.
write_initramfs_init() {
  cat >"$1" <<'INIT'
#!/bin/busybox sh
export PATH=/bin
busybox mount -t devtmpfs dev /dev
busybox mount -t proc proc /proc
for m in $(busybox cat /modules/order); do
  busybox insmod "/modules/$m" || echo "initramfs: cannot load $m"
done
n=0
while [ ! -b /dev/vda ] && [ $n -lt 100 ]; do busybox sleep 0.1; n=$((n + 1)); done
if ! busybox mount -t ext4 /dev/vda /newroot; then
  echo "initramfs: cannot mount the root file system"
  busybox poweroff -f
fi
busybox umount /proc
busybox mount --move /dev /newroot/dev
exec busybox switch_root /newroot /kernel-tests/init
INIT
  chmod 755 "$1"
}

# The first process of the root: mount what a Debian system has, run the
# tests onto the results disk, power off.
write_root_init() {
  cat >"$1" <<'INIT'
#!/bin/sh
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LC_ALL=C
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# /tmp stays on the root's ext4, as on the machines that build: the build
# folder, with the tests' own paths in it, may lie under it.
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=755 tmpfs /run
busybox ip link set lo up 2>/dev/null
# The devices and file systems the tests ask for, loaded now so that their
# device nodes exist before the tests look.
for m in loop fuse vfat; do modprobe "$m" || echo "kernel-tests: no module $m"; done
mkdir -p /results
mount -t ext4 /dev/vdb /results
out=/results/out
mkdir -p "$out"
/kernel-tests/probe >"$out/probe" 2>&1
echo "kernel-tests: probe ended with status $?" >>"$out/probe"
cat "$out/probe"
filter=$(cat /kernel-tests/filter)
limit=$(cat /kernel-tests/limit)
# A binary that hangs is killed after its share of the machine's time, so
# that the others still run and report.
for t in $(cat /kernel-tests/tests); do
  name=${t##*/}
  echo "kernel-tests: running $name"
  start=$(date +%s)
  if [ -n "$filter" ]; then
    timeout -k 10 "$limit" "$t" --gtest_filter="$filter" </dev/null >"$out/$name.log" 2>&1
  else
    timeout -k 10 "$limit" "$t" </dev/null >"$out/$name.log" 2>&1
  fi
  st=$?
  echo $st >"$out/$name.status"
  if [ $st -eq 124 ] || [ $st -eq 137 ]; then
    echo "kernel-tests: $name killed after its time limit of $limit s" | tee -a "$out/$name.log"
  fi
  echo "kernel-tests: $name ended with status $(cat "$out/$name.status") after $(($(date +%s) - start)) s"
done
echo done >"$out/finished"
umount /results
sync
# reboot(2) at once: the sysrq trigger would power off while the shell
# still loads its next program from the root.
busybox poweroff -f
echo o >/proc/sysrq-trigger
INIT
  chmod 755 "$1"
}

# Make the root image and the initramfs of Debian architecture $1 from the
# build folder $2.
stage() {
  local arch=$1 build=$2 dir="$work/$1" files stamp tree kver t
  # Package lists older than the archive name files it no longer has.
  files=$(fetch "$arch") || {
    apt-get update -qq && files=$(fetch "$arch")
  } || return 1
  tree="$dir/tree"
  # Unpack again only when the packages changed.
  stamp=$(sha256sum <<<"$files" | cut -c1-16)
  if [ "$(cat "$dir/unpacked" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$dir"
    mkdir -p "$tree"
    while read -r f; do dpkg-deb -x "$f" "$tree"; done <<<"$files"
    kver=$(find "$tree/lib/modules" -mindepth 1 -maxdepth 1 -printf '%f\n' | head -1)
    # Installing the package would have listed the modules' dependencies.
    depmod -b "$tree" "$kver"
    echo "$stamp" >"$dir/unpacked"
  fi
  kver=$(find "$tree/lib/modules" -mindepth 1 -maxdepth 1 -printf '%f\n' | head -1)

  # The initramfs: busybox, and the modules of virtio's PCI transport, its
  # block driver and ext4 (with the checksum its metadata uses).
  local ird="$dir/initramfs"
  rm -rf "$ird"
  mkdir -p "$ird/bin" "$ird/dev" "$ird/proc" "$ird/newroot" "$ird/modules"
  cp "$tree/bin/busybox" "$ird/bin/busybox"
  local mods="$tree/lib/modules/$kver"
  module_order "$mods" virtio_pci virtio_blk ext4 crc32c_generic >"$ird/modules/order.path" ||
    return 1
  while read -r m; do
    cp "$mods/$m" "$ird/modules/${m##*/}"
    echo "${m##*/}" >>"$ird/modules/order"
  done <"$ird/modules/order.path"
  rm "$ird/modules/order.path"
  write_initramfs_init "$ird/init"
  (cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1) >"$dir/initramfs.img"

  # The root: the tree, the tests at the paths they were built for (they
  # find their build folder and stallet by absolute name), and the init.
  local rootdir="$dir/root"
  rm -rf "$rootdir"
  mkdir -p "$rootdir"
  cp -a "$tree/." "$rootdir/"
  # Only the modules of file systems, block and virtio devices and what
  # they use: the whole set would triple the image.
  rm -rf "$rootdir/lib/modules/$kver/kernel"
  mkdir -p "$rootdir/lib/modules/$kver/kernel/drivers"
  for t in fs lib crypto arch; do
    [ -d "$mods/kernel/$t" ] && cp -a "$mods/kernel/$t" "$rootdir/lib/modules/$kver/kernel/"
  done
  for t in block virtio char; do
    [ -d "$mods/kernel/drivers/$t" ] && cp -a "$mods/kernel/drivers/$t" "$rootdir/lib/modules/$kver/kernel/drivers/"
  done
  rm -rf "${rootdir:?}/boot" "$rootdir/usr/share/doc" "$rootdir/usr/share/man" \
    "$rootdir/usr/share/locale"
  mkdir -p "$rootdir/dev" "$rootdir/proc" "$rootdir/sys" "$rootdir/run" \
    "$rootdir/tmp" "$rootdir/var/tmp" "$rootdir/root" "$rootdir/etc" \
    "$rootdir/kernel-tests"
  chmod 1777 "$rootdir/tmp" "$rootdir/var/tmp"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' >"$rootdir/etc/passwd"
  printf 'root:x:0:\ntty:x:5:\nnogroup:x:65534:\n' >"$rootdir/etc/group"
  ln -sf /proc/self/mounts "$rootdir/etc/mtab"
  ln -sf dash "$rootdir/bin/sh"
  : >"$rootdir/kernel-tests/tests"
  for t in $tests; do
    mkdir -p "$rootdir$build/tests/${t%/*}"
    cp "$build/tests/$t" "$rootdir$build/tests/$t"
    echo "$build/tests/$t" >>"$rootdir/kernel-tests/tests"
  done
  cp "$build/stallet" "$rootdir$build/stallet"
  cp "$build/tests/kernels/kernel_probe" "$rootdir/kernel-tests/probe"
  printf '%s\n' "$filter" >"$rootdir/kernel-tests/filter"
  echo $((vm_timeout / 4)) >"$rootdir/kernel-tests/limit"
  write_root_init "$rootdir/kernel-tests/init"
  # Room for the images the tests make (up to 64 MiB each) besides the
  # files.
  local size
  size=$(du -sm "$rootdir" | cut -f1)
  rm -f "$dir/root.img"
  truncate -s "$((size + 768))M" "$dir/root.img"
  mkfs.ext4 -q -F -L kernel-tests -d "$rootdir" "$dir/root.img"
  rm -rf "$rootdir"
}

# --- The runs ------------------------------------------------------------

# Boot configuration $1; its console goes to $work/run/$1/console.log and
# its results to $work/run/$1/out.  Returns non-zero when the VM did not
# finish its tests.
boot() {
  local name=$1 dir="$work/run/$1" arch qemu kernel append
  local cmdline="panic=-1 loglevel=4"
  case $name in
    x86-64*) arch=amd64 ;;
    arm64) arch=arm64 ;;
  esac
  case $name in
    x86-64-nolandlock) cmdline="$cmdline lsm=lockdown,capability,yama,apparmor" ;;
    x86-64-x32) cmdline="$cmdline syscall.x32=y" ;;
  esac
  kernel=$(ls "$work/$arch/tree/boot"/vmlinuz-*)
  rm -rf "$dir"
  mkdir -p "$dir"
  truncate -s 64M "$dir/results.img"
  mkfs.ext4 -q -F "$dir/results.img"
  if [ "$arch" = amd64 ]; then
    qemu=(qemu-system-x86_64 -M q35 -cpu max)
    append="console=ttyS0 $cmdline"
  else
    # cortex-a57: qemu's "max" adds pointer authentication, which TCG
    # emulates slowly and the tests do not need.
    qemu=(qemu-system-aarch64 -M virt -cpu cortex-a57)
    append="console=ttyAMA0 $cmdline"
  fi
  local st=0 began
  began=$(date +%s)
  timeout -k 10 "$vm_timeout" "${qemu[@]}" -accel tcg,thread=multi \
    -smp "$smp" -m 1536 -nodefaults -no-user-config -display none \
    -no-reboot -serial stdio -monitor none \
    -kernel "$kernel" -initrd "$work/$arch/initramfs.img" -append "$append" \
    -drive "file=$work/$arch/root.img,format=raw,if=virtio,snapshot=on" \
    -drive "file=$dir/results.img,format=raw,if=virtio" \
    </dev/null >"$dir/console.log" 2>&1 || st=$?
  echo $(($(date +%s) - began)) >"$dir/seconds"
  if [ "$st" -eq 124 ] || [ "$st" -eq 137 ]; then
    echo "test-kernels: $name: the machine did not finish within $vm_timeout s (MANUTIL_KERNELS_TIMEOUT)" >"$dir/error"
    return 1
  fi
  debugfs -R "rdump /out $dir" "$dir/results.img" >/dev/null 2>&1 || true
  if [ ! -f "$dir/out/finished" ]; then
    echo "test-kernels: $name: the machine stopped before its tests ended (qemu status $st)" >"$dir/error"
    return 1
  fi
}

# Print the outcome of configuration $1 and add its counts to the totals.
report() {
  local name=$1 dir="$work/run/$1" t log ran failed skipped st
  echo "--- $name"
  if [ -f "$dir/out/probe" ]; then
    cat "$dir/out/probe"
  fi
  if [ -f "$dir/error" ]; then
    cat "$dir/error"
    echo "the console's last lines:"
    tail -n 30 "$dir/console.log" | sed 's/^/  /'
    total_failed=$((total_failed + 1))
    bad=1
    return
  fi
  local c_passed=0 c_failed=0 c_skipped=0
  for t in $tests; do
    t=${t#*/}
    log="$dir/out/$t.log"
    st=$(cat "$dir/out/$t.status" 2>/dev/null || echo none)
    ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log" | tail -1)
    failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:/\1/p' "$log" | tail -1)
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:/\1/p' "$log" | tail -1)
    failed=${failed:-0}
    skipped=${skipped:-0}
    if [ -z "$ran" ]; then
      # The binary ended before its summary: a crash counts as one failure.
      echo "$t: ended with status $st before its summary; its last lines:"
      tail -n 20 "$log" | sed 's/^/  /'
      c_failed=$((c_failed + 1))
      continue
    fi
    if [ "$st" != 0 ] && [ "$failed" -eq 0 ]; then
      echo "$t: status $st with no failed test"
      failed=1
    fi
    c_passed=$((c_passed + ran - failed))
    c_failed=$((c_failed + failed))
    c_skipped=$((c_skipped + skipped))
    if [ "$failed" -gt 0 ]; then
      echo "$t: failed:"
      sed -n '/^\[  FAILED  \] [0-9]* tests\{0,1\}, listed below:/,$p' "$log" |
        sed -n '2,$s/^\[  FAILED  \] \([^ ]*\).*/  \1/p'
      # And each failure's message, for a log that must say why.
      awk '/^\[ RUN      \]/ { buf = ""; name = $4 }
           { buf = buf "    " $0 "\n" }
           /^\[  FAILED  \] [^ ]+ \(/ { printf "  %s:\n%s", name, buf; buf = "" }' "$log" | head -n 200
    fi
    if [ "$skipped" -gt 0 ]; then
      # "FILE:LINE: Skipped" and the reason, then "[  SKIPPED ] NAME".
      awk -v bin="$t" '/: Skipped$/ { want = 1; reason = ""; next }
           /^\[  SKIPPED \] [^ ]+ \(/ { if (want) printf "%s: skipped %s: %s\n", bin, $4, reason; want = 0; next }
           want { reason = reason == "" ? $0 : reason " " $0 }' "$log"
    fi
  done
  # A configuration that did not get the kernel it asks for proves
  # nothing: its boot options must show in the probe, and what they are
  # for must have run.
  local wrong=""
  case $name in
    x86-64-nolandlock)
      grep -qx 'Landlock ABI: none.*' "$dir/out/probe" ||
        wrong="the kernel kept Landlock" ;;
    x86-64-x32)
      if ! grep -qx 'x32 system calls: yes' "$dir/out/probe"; then
        wrong="the kernel has no x32 system calls"
      elif grep -q '^\[  SKIPPED \] sandbox\.strict_filter_covers_the_x32_abi ' \
        "$dir/out/sandbox_sandbox_test.log"; then
        wrong="sandbox.strict_filter_covers_the_x32_abi skipped"
      fi ;;
    *)
      grep -qE '^Landlock ABI: [0-9]+$' "$dir/out/probe" ||
        wrong="the kernel has no Landlock" ;;
  esac
  if [ -n "$wrong" ]; then
    echo "$name: not the configuration asked for: $wrong"
    c_failed=$((c_failed + 1))
  fi
  echo "$name: $c_passed passed, $c_failed failed, $c_skipped skipped" \
    "(kernel $(sed -n 's/^kernel: //p' "$dir/out/probe"), $(cat "$dir/seconds") s)"
  total_passed=$((total_passed + c_passed))
  total_failed=$((total_failed + c_failed))
  [ "$c_failed" -eq 0 ] || bad=1
}

# Plain calls, so that errexit holds inside.
if [ -n "$needs_x86" ]; then stage amd64 "$native_build"; fi
if [ -n "$needs_arm" ]; then stage arm64 "$arm_build"; fi

start=$(date +%s)
pids=()
for c in $configs; do
  boot "$c" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
echo "test-kernels: the machines ran for $(($(date +%s) - start)) s ($smp CPUs each)"

total_passed=0
total_failed=0
bad=0
for c in $configs; do report "$c"; done
all=$((total_passed + total_failed))
pct=100
[ "$all" -eq 0 ] || pct=$((total_passed * 100 / all))
echo "$pct% tests passed, $total_failed tests failed out of $all"
exit $bad
