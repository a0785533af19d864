#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Real builds against an installed copy of the libraries, as a program of
# the suite would make them:
#
#   consumer.sh MODE BUILD_DIR SOURCE_DIR CC CXX EXTRA_FLAGS [EMULATOR...]
#
#   pkgconfig   C and C++ programs through pkg-config; the C one, linked
#               with plain cc, needs no libstdc++; a program with a debug
#               function of its own (own_debug below)
#   own-gnulib  a C program with its own gnulib import and libgnu.a, one
#               file of it reading results through the installed gl_list.h,
#               and one without gnulib that defines its own xmalloc,
#               program_name and gettime
#   plugin      a shared object with the archives linked into it, loaded
#               with dlopen by a program that calls it
#   shared      the project built with MANUTIL_SHARED=ON and installed: the
#               shared libraries' SONAMEs and exported names, then the C,
#               C++, own-xmalloc and own-debug programs through pkg-config
#               and CMake
#   cmake       the C and C++ programs through find_package(manutil 0.2)
#   layouts     the project built and installed with CMAKE_INSTALL_LIBDIR
#               lib64, then moved, then used through pkg-config and CMake
#   subproject  a parent CMake project that takes the source tree in with
#               add_subdirectory, BUILD_TESTING=OFF, with Debian's
#               lib/<triplet> layout, then installs it
#   deb         the Debian package from cpack, unpacked into a staging root:
#               laid out as Debian's policy wants (copyright file, libraries
#               in the multiarch folder, pages compressed, the description
#               in the control file's format), then used as above
#   deb-shared  the shared build with the example: its installed example
#               finds the libraries of a moved prefix (RUNPATH from
#               $ORIGIN); cpack's runtime package per SONAME and the -dev
#               package, lintian-clean, installed with dpkg into a private
#               root and package database, used by programs through
#               pkg-config (shared, and static with the -dev archives), then
#               removed, leaving nothing
#   hardening   the archives call the stack protector's __stack_chk_fail and
#               fortified C library functions, every compilation of what is
#               installed and of gnulib has the stack protector and stack
#               clash protection, the programs are position-independent
#               with RELRO and BIND_NOW (stallet static-pie), and
#               hardening-check finds nothing missing (exit 77 without it)
#   lintian     the Debian package checked by lintian: no error, no warning,
#               none of the hardening and stripping tags (exit 77 without
#               lintian)
#   preload     the sandbox reads the target's own preload list,
#               MANUTIL_EXPECTED_PRELOAD_LIST (Android's for Android, else
#               /etc/ld.so.preload), and no other
#   manindex    the installed manual pages indexed with manidx-example, every
#               name of their NAME sections looked up (MANUTIL_MAN_NAMES)
#
# EXTRA_FLAGS (may be empty) go to both compilers, e.g. sanitizer flags.
# Configuring the project again (layouts, subproject, shared) reuses
# BUILD_DIR's gnulib import and build; the caller's own gnulib import is
# kept in BUILD_DIR.
set -eu
mode=$1 build=$2 src=$3 cc=$4 cxx=$5 extra=$6
shift 6
here="$src/tests/consumer"
# The gnulib imports and builds of BUILD_DIR, which the project configured
# again here reuses.
glcache=$(sed -n 's/^MANUTIL_GNULIB_CACHE_DIR:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$glcache" ] || glcache=$build
build_type=${MANUTIL_CONSUMER_BUILD_TYPE:-RelWithDebInfo}
jobs=${MANUTIL_CONSUMER_JOBS:-2}
work=$(mktemp -d "${TMPDIR:-/tmp}/manutil-consumer-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

fail() {
  echo "consumer $mode: $*" >&2
  exit 1
}

stage() { # stage PREFIX: install BUILD_DIR there
  cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
}

# pc_programs PCDIR TAG: build and run the C and C++ programs with the flags
# that pkg-config gives for the .pc files in PCDIR, and nothing else.
# pc_extra (normally empty) holds flags to add, for .pc files that name
# folders the programs cannot use where they are staged.
pc_extra=""
pc_programs() {
  flags="$extra $pc_extra $(PKG_CONFIG_PATH="$1" pkg-config --cflags --libs manidx manutil)"
  # shellcheck disable=SC2086
  "$cc" -std=c11 -Wall -Wextra -Werror -o "$work/$2-c" "$here/consumer.c" $flags
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 -Wall -Wextra -Werror -o "$work/$2-cc" "$here/consumer.cc" $flags
  run "$work/$2-c"
  run "$work/$2-cc"
  if readelf -d "$work/$2-c" | grep 'NEEDED' | grep -q 'libstdc++'; then
    readelf -d "$work/$2-c" | grep NEEDED >&2
    fail "the C program needs libstdc++"
  fi
}

# own_debug PCDIR TAG static|shared: own_debug.c, a program with a debug
# function of its own, linked through the .pc files in PCDIR.  Kept to
# itself (static) it links either way; as an external name it links with
# the shared libraries, which keep calling their own debug, while a static
# link names the clash.  In both the program's calls reach its function and
# the libraries' debug output is the libraries'.
own_debug() {
  flags="$extra $pc_extra $(PKG_CONFIG_PATH="$1" pkg-config --cflags --libs manidx manutil)"
  for variant in static extern; do
    def=""
    [ "$variant" = static ] && def=-DOWN_DEBUG_STATIC
    # shellcheck disable=SC2086
    if ! "$cc" -std=c11 -Wall -Wextra -Werror $def -o "$work/$2-own-debug-$variant" \
         "$here/own_debug.c" $flags 2>"$work/own-debug.log"; then
      if [ "$3" = static ] && [ "$variant" = extern ]; then
        grep -q "multiple definition of \`debug'" "$work/own-debug.log" ||
          { cat "$work/own-debug.log" >&2; fail "a static link with the program's own debug fails otherwise"; }
        echo "own debug, external, static link: multiple definition of \`debug'"
        continue
      fi
      cat "$work/own-debug.log" >&2
      fail "a program with its own $variant debug does not link ($3)"
    fi
    if [ "$3" = static ] && [ "$variant" = extern ]; then
      fail "a static link took a program's external debug beside the libraries' own"
    fi
    run "$work/$2-own-debug-$variant" >"$work/own-debug.out" 2>"$work/own-debug.err" ||
      { cat "$work/own-debug.out" "$work/own-debug.err" >&2; fail "own debug, $variant, $3: the program failed"; }
    [ "$(cat "$work/own-debug.out")" = "program's debug 1: own" ] ||
      fail "own debug, $variant, $3: the program's output is '$(cat "$work/own-debug.out")'"
    grep -q '^is_changed: a=/nonexistent/a, b=/nonexistent/b' "$work/own-debug.err" ||
      fail "own debug, $variant, $3: not the libraries' debug line: '$(cat "$work/own-debug.err")'"
    echo "own debug, $variant, $3 link: the program's and the libraries' each called by their own"
  done
}

# index_names TREE: TREE's pages indexed with manidx-example, every name of
# their NAME sections (MANUTIL_MAN_NAMES) looked up.
index_names() {
  [ -n "${MANUTIL_MAN_NAMES:-}" ] || fail "no page names given"
  run "$build/examples/manidx-example" index "$1" "$work/index.db"
  missing=0
  tried=0
  for entry in $MANUTIL_MAN_NAMES; do
    tried=$((tried + 1))
    name=${entry%"("*}
    sec=${entry#*"("}
    sec=${sec%")"}
    if out=$(run "$build/examples/manidx-example" lookup --exact "$work/index.db" "$name" "$sec"); then
      echo "$out"
    else
      echo "consumer $mode: lookup of $name($sec) found nothing" >&2
      missing=$((missing + 1))
    fi
  done
  [ "$missing" -eq 0 ] || fail "$missing of $tried names not found in the index"
  echo "consumer $mode: $tried names found"
}

# hardening_check BUILD_DIR PROGRAM...: hardening-check (devscripts) finds nothing
# missing.  Two of its checks cannot see what a static program has, so
# they are replaced there by a look at the program itself: it recognises
# the stack protector only by an undefined __stack_chk_fail, which a static
# link has resolved (its own objects are checked instead: the archives
# above, stallet's object here), and it takes a position-independent
# executable without interpreter for a shared library ("no, regular shared
# library (ignored)", which it counts as passed; readelf shows the PIE flag
# above).  Control flow integrity needs the C library's start files and
# archive marked for IBT and SHSTK, which not every release's are: without
# the marks the check is left out, saying so.
hardening_check() {
  hc_build=$1
  shift
  command -v hardening-check >/dev/null 2>&1 ||
    { echo "skipped: hardening-check (Debian package devscripts) is not installed"; exit 77; }
  cet=""
  crt=$("$cc" -print-file-name=Scrt1.o)
  if ! readelf -n "$crt" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
    echo "control flow integrity not checked: $crt has no IBT and SHSTK marks"
    cet=--nocfprotection
  fi
  for p in "$@"; do
    [ -f "$p" ] || continue
    skip=""
    if ! readelf -lW "$p" | grep -q INTERP; then
      skip=--nostackprotector
      obj=$(find "$hc_build" -path '*/stallet.dir/*' -name 'stallet.cc.o' | head -1)
      [ -n "$obj" ] || fail "no object of stallet.cc"
      nm "$obj" | grep -q ' U __stack_chk_fail$' ||
        fail "stallet.cc compiled without the stack protector"
    fi
    out=$(hardening-check $cet $skip "$p") ||
      { echo "$out" >&2; fail "hardening-check: $(basename "$p") lacks a protection (above)"; }
    echo "$out"
    # A left-out check's line ends in "(ignored)".
    if echo "$out" | grep ': no' | grep -v '(ignored)$' >&2; then
      fail "hardening-check: $(basename "$p"): a protection reported missing (above)"
    fi
  done
}

run() { "$@"; }
if [ $# -gt 0 ]; then
  emulator="$*"
  # shellcheck disable=SC2086
  run() { $emulator "$@"; }
fi

# cmake_programs PREFIX TAG [PACKAGE_DIR [CMAKE_ARGS...]]: the same programs
# through find_package; PACKAGE_DIR where CMake does not search by itself
# (lib64 on Debian).
cmake_programs() {
  p_prefix=$1 p_tag=$2 p_dir=${3:-}
  shift 2
  [ $# -eq 0 ] || shift
  cmake -S "$here/cmake" -B "$work/$p_tag-cmake" -DCMAKE_PREFIX_PATH="$p_prefix" \
    ${p_dir:+-Dmanutil_DIR="$p_dir"} "$@" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$extra" -DCMAKE_CXX_FLAGS="$extra" \
    -DCONSUMER_SOURCE_DIR="$here" >"$work/$p_tag-cmake.log" 2>&1 ||
    { cat "$work/$p_tag-cmake.log" >&2; fail "find_package project: configure failed"; }
  cmake --build "$work/$p_tag-cmake" >>"$work/$p_tag-cmake.log" 2>&1 ||
    { cat "$work/$p_tag-cmake.log" >&2; fail "find_package project: build failed"; }
  run "$work/$p_tag-cmake/consumer-c"
  run "$work/$p_tag-cmake/consumer-cc"
}

# configure_project BINARY_DIR ARGS...: this source tree, libraries only.
configure_project() {
  b=$1
  shift
  cmake -S "$src" -B "$b" -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DMANUTIL_GNULIB_CACHE_DIR="$glcache" "$@" >"$b.log" 2>&1 ||
    { cat "$b.log" >&2; fail "configure of $b failed"; }
}

case $mode in
pkgconfig)
  stage "$work/stage"
  pc_programs "$(dirname "$(find "$work/stage" -name manidx.pc)")" pc
  own_debug "$(dirname "$(find "$work/stage" -name manidx.pc)")" pc static
  ;;

own-gnulib)
  stage "$work/stage"
  pcdir=$(dirname "$(find "$work/stage" -name manidx.pc)")
  # First a program without gnulib whose own allocator is named xmalloc,
  # reading results through the installed gl_list.h.
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c11 -Wall -Wextra -Werror $extra -o "$work/own-xmalloc" \
    "$here/own_xmalloc.c" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs manidx manutil) \
    2>"$work/link.log" ||
    { cat "$work/link.log" >&2; fail "a program with its own xmalloc does not link"; }
  run "$work/own-xmalloc"
  # The caller's gnulib: imported and built once per gnulib release and
  # compiler, like the libraries' own.
  modules="xalloc xalloc-die hash array-list linked-list xlist progname"
  key=$( (gnulib-tool --version 2>/dev/null | head -1; echo "$cc $extra $modules") |
    cksum | cut -d' ' -f1)
  gl="$build/caller-gnulib-$key"
  if [ ! -f "$gl/done.stamp" ]; then
    rm -rf "$gl"
    mkdir -p "$gl"
    # Under bash gnulib-tool takes its fast paths (dash is /bin/sh).
    gltool=$(command -v gnulib-tool)
    if command -v bash >/dev/null 2>&1; then
      gltool="bash $gltool"
    fi
    $gltool --create-testdir --dir="$gl/src" --without-tests --lib=libgnu \
      $modules >"$gl/import.log" 2>&1 ||
      { cat "$gl/import.log" >&2; fail "gnulib-tool failed"; }
    mkdir "$gl/build"
    (cd "$gl/build" && "$gl/src/configure" --disable-dependency-tracking \
      CC="$cc" CFLAGS="-O2 $extra" >"$gl/configure.log" 2>&1 &&
      make -j"$jobs" >"$gl/make.log" 2>&1) ||
      { tail -40 "$gl"/*.log >&2; fail "the caller's gnulib did not build"; }
    touch "$gl/done.stamp"
  fi
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=gnu11 -Wall -Wextra -Werror $extra -I"$gl/build" -I"$gl/build/gllib" \
    -I"$gl/src/gllib" -o "$work/own-gnulib" "$here/own_gnulib.c" "$here/own_gnulib_reader.c" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs manidx manutil) \
    "$gl/build/gllib/libgnu.a" 2>"$work/link.log" ||
    { cat "$work/link.log" >&2; fail "the program with its own gnulib does not link"; }
  run "$work/own-gnulib"
  # One xmalloc, the program's; the libraries call their prefixed copy.
  n=$(nm "$work/own-gnulib" | grep -c ' [TtWw] xmalloc$' || true)
  [ "$n" -eq 1 ] || fail "$n definitions of xmalloc"
  nm "$work/own-gnulib" | grep -q ' [Tt] manutil_xmalloc$' ||
    fail "the libraries' manutil_xmalloc is missing"
  ;;

cmake)
  stage "$work/stage"
  cmake_programs "$work/stage" cmake
  # Without pkg-config the package finds its dependencies by itself.
  cmake_programs "$work/stage" nopkgconfig "" -DPKG_CONFIG_EXECUTABLE=/nonexistent
  ;;

plugin)
  stage "$work/stage"
  pcdir=$(dirname "$(find "$work/stage" -name manidx.pc)")
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c11 -Wall -Wextra -Werror $extra -shared -fPIC -o "$work/plugin.so" \
    "$here/plugin.c" $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs manidx manutil) \
    2>"$work/link.log" ||
    { cat "$work/link.log" >&2; fail "the archives do not link into a shared object"; }
  # shellcheck disable=SC2086
  "$cc" -std=c11 -Wall -Wextra -Werror $extra -o "$work/plugin-host" \
    "$here/plugin_host.c" -ldl
  # gcc 12's LeakSanitizer can crash at exit walking the dynamic TLS of an
  # object loaded with dlopen (it reads that block's bounds wrong); the
  # libraries' leaks are checked by their own tests, so the leak check is
  # off for this one program.
  case $extra in
    *address*) ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" run "$work/plugin-host" "$work/plugin.so" ;;
    *) run "$work/plugin-host" "$work/plugin.so" ;;
  esac
  ;;

shared)
  configure_project "$work/b" -DMANUTIL_SHARED=ON \
    -DMANUTIL_BUILD_TESTS=OFF -DMANUTIL_BUILD_EXAMPLES=OFF
  cmake --build "$work/b" -j"$jobs" >"$work/b-build.log" 2>&1 ||
    { tail -40 "$work/b-build.log" >&2; fail "the shared build failed"; }
  stage_dir="$work/s"
  cmake --install "$work/b" --prefix "$stage_dir" >/dev/null
  lib=$(dirname "$(dirname "$(find "$stage_dir" -name manidx.pc)")")
  for name in manidx manutil; do
    so="$lib/lib$name.so.0"
    [ -f "$so" ] || [ -L "$so" ] || fail "no lib$name.so.0"
    [ -L "$lib/lib$name.so" ] || fail "no lib$name.so link for the linker"
    [ ! -e "$lib/lib$name.a" ] || fail "lib$name.a installed by the shared build"
    soname=$(readelf -dW "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$name.so.0" ] || fail "lib$name.so.0 has the SONAME '$soname'"
    nm -D --defined-only "$so" | awk '{ print $NF }' | sed 's/@.*//' | sort -u >"$work/$name.exports"
    if grep -n '^_Z' "$work/$name.exports" >&2; then
      fail "lib$name.so.0 exports C++ names (above)"
    fi
  done
  [ ! -e "$lib/libmanutil-gnu.a" ] || fail "libmanutil-gnu.a installed by the shared build"
  readelf -dW "$lib/libmanidx.so.0" | grep -q 'NEEDED.*\[libmanutil\.so\.0\]' ||
    fail "libmanidx.so.0 does not need libmanutil.so.0"
  # The interface, and of the private gnulib only what the installed gnulib
  # headers call (under the manutil_ prefix) and the two hooks.
  for f in manidx:dbstore manidx:dblookup_all manidx:man_gdbm_open_wrapper \
           manutil:manutil_version manutil:sandbox_init manutil:new_string_list \
           manutil:debug_level manutil:manutil_gl_list_free \
           manutil:manutil_gl_array_list_implementation manutil:manutil_xmalloc \
           manutil:xalloc_die; do
    grep -qx "${f#*:}" "$work/${f%%:*}.exports" || fail "lib${f%%:*}.so.0 does not export ${f#*:}"
  done
  sed -n 's/^#define \([A-Za-z_0-9]*\) manutil_\1$/manutil_\1/p' \
    "$stage_dir/include/manutil/gnulib/"*.h | sort -u >"$work/declared"
  grep '^manutil_' "$work/manutil.exports" | grep -vx manutil_version |
    grep -vxFf "$work/declared" >"$work/extra" || true
  if [ -s "$work/extra" ]; then
    cat "$work/extra" >&2
    fail "libmanutil.so.0 exports private gnulib names no installed header declares (above)"
  fi
  for generic in xmalloc xstrdup hash_pjw_bare gl_list_free program_name \
                 rpl_regcomp; do
    if grep -qx "$generic" "$work/manutil.exports" "$work/manidx.exports"; then
      fail "a shared library exports $generic"
    fi
  done
  grep -q '^manutil_' "$work/manidx.exports" &&
    fail "libmanidx.so.0 exports private gnulib names: $(grep '^manutil_' "$work/manidx.exports" | tr '\n' ' ')"
  # The libraries bind their calls of their own functions inside
  # themselves, but for the hook xalloc_die, which a program's own replaces:
  # libmanutil calls it through a relocation the loader may point at the
  # program, and calls debug without one.
  readelf -rW "$lib/libmanutil.so.0" >"$work/relocs"
  grep -q 'JUMP_SLOT.* xalloc_die@' "$work/relocs" ||
    fail "libmanutil.so.0 binds xalloc_die inside itself: a program's own would not take over"
  if grep -E ' (debug|is_directory|push_cleanup)@' "$work/relocs" >&2; then
    fail "libmanutil.so.0 calls its own functions through the loader (above)"
  fi
  export LD_LIBRARY_PATH="$lib"
  pc_programs "$lib/pkgconfig" shared
  own_debug "$lib/pkgconfig" shared shared
  readelf -dW "$work/shared-c" | grep -q 'NEEDED.*\[libmanidx\.so\.0\]' ||
    fail "the C program is not linked with libmanidx.so.0"
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c11 -Wall -Wextra -Werror -o "$work/own-xmalloc" "$here/own_xmalloc.c" \
    $(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --cflags --libs manidx manutil) ||
    fail "a program with its own xmalloc does not link with the shared libraries"
  run "$work/own-xmalloc"
  cmake_programs "$stage_dir" shared
  ;;

layouts)
  configure_project "$work/b" -DCMAKE_INSTALL_LIBDIR=lib64 \
    -DMANUTIL_BUILD_TESTS=OFF -DMANUTIL_BUILD_EXAMPLES=OFF
  cmake --build "$work/b" -j"$jobs" >"$work/b-build.log" 2>&1 ||
    { tail -40 "$work/b-build.log" >&2; fail "build with lib64 failed"; }
  cmake --install "$work/b" --prefix "$work/s1" >/dev/null
  [ -f "$work/s1/lib64/pkgconfig/manidx.pc" ] || fail "no lib64/pkgconfig/manidx.pc"
  [ -f "$work/s1/lib64/libmanutil-gnu.a" ] || fail "no lib64/libmanutil-gnu.a"
  # Built without the example: neither it nor its page.
  [ -f "$work/s1/share/man/man1/stallet.1" ] || fail "no stallet.1"
  for f in bin/manidx-example share/man/man1/manidx-example.1; do
    [ ! -e "$work/s1/$f" ] || fail "built without the example, but installs $f"
  done
  # A moved tree still works: nothing in it names the prefix it was
  # installed to.
  mv "$work/s1" "$work/s2"
  pc_programs "$work/s2/lib64/pkgconfig" lib64
  cmake_programs "$work/s2" lib64 "$work/s2/lib64/cmake/manutil"
  ;;

subproject)
  triplet=$("$cc" -print-multiarch 2>/dev/null || true)
  [ -n "$triplet" ] || triplet=$(uname -m)-linux-gnu
  libdir="lib/$triplet"
  cmake -S "$here/subproject" -B "$work/b" -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DMANUTIL_SOURCE_DIR="$src" -DMANUTIL_GNULIB_CACHE_DIR="$glcache" \
    -DBUILD_TESTING=OFF -DCMAKE_INSTALL_LIBDIR="$libdir" >"$work/b.log" 2>&1 ||
    { cat "$work/b.log" >&2; fail "configure of the parent project failed"; }
  if grep -q 'Manually-specified variables were not used' "$work/b.log"; then
    cat "$work/b.log" >&2
    fail "a setting given to the parent project was ignored"
  fi
  cmake --build "$work/b" -j"$jobs" >"$work/b-build.log" 2>&1 ||
    { tail -40 "$work/b-build.log" >&2; fail "build of the parent project failed"; }
  run "$work/b/parent"
  [ -x "$work/b/manutil/examples/manidx-example" ] || fail "the example was not built"
  if find "$work/b/manutil" -name '*_test' -type f | grep -q .; then
    fail "tests were built with BUILD_TESTING=OFF"
  fi
  cmake --install "$work/b" --prefix "$work/s" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install of the parent failed"; }
  for f in "$libdir/pkgconfig/manutil.pc" "$libdir/libmanidx.a" bin/manidx-example \
           bin/stallet "$libdir/cmake/manutil/manutilConfig.cmake"; do
    [ -e "$work/s/$f" ] || fail "not installed: $f"
  done
  pc_programs "$work/s/$libdir/pkgconfig" triplet
  cmake_programs "$work/s" triplet
  ;;

deb)
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb' | head -1)
  [ -n "$deb" ] || fail "cpack made no .deb"
  dpkg-deb -f "$deb" Package Version Depends
  # libarchive is opened by the example at run time, so no ELF dependency
  # names it: the package must.
  case ", $(dpkg-deb -f "$deb" Depends)" in
    *", libarchive1"[0-9]*) ;;
    *) fail "the package does not depend on libarchive" ;;
  esac
  # The extended description: continuation lines start with one space
  # (two or more make a preformatted line), " ." stands for a blank line.
  dpkg-deb -f "$deb" Description >"$work/description"
  if tail -n +2 "$work/description" | grep -n -v '^ [^ ]' >&2; then
    fail "description lines not in the extended description format (above)"
  fi
  dpkg-deb -x "$deb" "$work/root"
  usr="$work/root/usr"
  triplet=$("$cc" -print-multiarch 2>/dev/null || true)
  [ -n "$triplet" ] || triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  lib="lib/$triplet"
  for f in bin/stallet bin/manidx-example include/manutil/version.h \
           include/manidx/indexdb.h include/manutil/gnulib/gl_list.h \
           share/man/man3/manutil_version.3.gz share/doc/libmanutil-dev/copyright \
           "$lib/libmanidx.a" "$lib/libmanutil.a" "$lib/libmanutil-gnu.a" \
           "$lib/pkgconfig/manidx.pc" "$lib/cmake/manutil/manutilConfig.cmake"; do
    [ -e "$usr/$f" ] || fail "not in the package: $f"
  done
  for f in bin/stallet bin/manidx-example "$lib/libmanidx.a" "$lib/libmanutil.a" \
           "$lib/libmanutil-gnu.a"; do
    if readelf -S -W "$usr/$f" | grep -q '\.debug_'; then
      fail "not stripped of its debug information: $f"
    fi
  done
  if find "$usr/lib" -mindepth 1 -maxdepth 1 ! -name "$triplet" | grep . >&2; then
    fail "in usr/lib beside the multiarch folder $triplet (above)"
  fi
  grep -q 'GPL-3.0-or-later' "$usr/share/doc/libmanutil-dev/copyright" &&
    grep -q '/usr/share/common-licenses/GPL-3' "$usr/share/doc/libmanutil-dev/copyright" ||
    fail "the copyright file does not give the licence and its common-licenses path"
  # Every page compressed as gzip -9n does it: no file name, no time
  # (bytes 3-7 zero) and the best-compression flag (byte 8 is 2).
  if find "$usr/share/man" -type f ! -name '*.gz' | grep . >&2; then
    fail "manual pages not compressed (above)"
  fi
  for page in $(find "$usr/share/man" -type f -name '*.gz'); do
    gzip -t "$page" || fail "not a gzip file: $page"
    hdr=$(od -An -tx1 -j3 -N6 "$page" | tr -d ' \n')
    [ "$hdr" = 000000000002 ] || fail "$page: not compressed with gzip -9n (header $hdr)"
    target=$(gzip -dc "$page" | sed -n 's/^\.so[ \t]*//p' | head -1)
    if [ -n "$target" ] && [ ! -f "$usr/share/man/$target.gz" ]; then
      fail "$page: .so $target names no page of the package"
    fi
  done
  index_names "$usr/share/man"
  # The .pc files name /usr, where the package puts them, and pkg-config
  # then drops the system folders from its flags.
  for pc in manidx manutil; do
    grep -qx 'prefix=/usr' "$usr/$lib/pkgconfig/$pc.pc" ||
      fail "$pc.pc: $(grep '^prefix=' "$usr/$lib/pkgconfig/$pc.pc"), not prefix=/usr"
  done
  pcflags=$(PKG_CONFIG_PATH="$usr/$lib/pkgconfig" pkg-config --cflags --libs manidx manutil)
  case " $pcflags " in
    *" -I"* | *" -L"*) fail "pkg-config gives folders for the package: $pcflags" ;;
  esac
  pc_extra="-I$usr/include -L$usr/$lib"
  pc_programs "$usr/$lib/pkgconfig" deb
  pc_extra=""
  cmake_programs "$usr" deb
  ;;

deb-shared)
  # The shared build with the example, as a distribution builds it.
  configure_project "$work/b" -DMANUTIL_SHARED=ON -DMANUTIL_BUILD_TESTS=OFF
  cmake --build "$work/b" -j"$jobs" >"$work/b-build.log" 2>&1 ||
    { tail -40 "$work/b-build.log" >&2; fail "the shared build failed"; }
  hardening_check "$work/b" "$work/b/stallet" "$work/b/examples/manidx-example"
  # The installed example finds the libraries of its own prefix through
  # its RUNPATH, also once the tree is moved.
  cmake --install "$work/b" --prefix "$work/p1" >/dev/null
  mv "$work/p1" "$work/p2"
  rpath=$(readelf -dW "$work/p2/bin/manidx-example" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case $rpath in
    '$ORIGIN/'*) ;;
    *) fail "the installed example's RUNPATH is '$rpath', not relative to \$ORIGIN" ;;
  esac
  env -u LD_LIBRARY_PATH "$work/p2/bin/manidx-example" index "$work/p2/share/man" "$work/moved.db" ||
    fail "the example of a moved prefix does not run"
  ldd "$work/p2/bin/manidx-example" | grep -q "=> $work/p2/.*/libmanidx\.so\.0 " ||
    fail "the example of a moved prefix does not load its own libmanidx.so.0: $(ldd "$work/p2/bin/manidx-example")"
  # The packages.
  (cd "$work/b" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  for pkg in libmanutil0 libmanidx0 libmanutil-dev; do
    ls "$work/pkg/${pkg}_"*.deb >/dev/null 2>&1 || fail "no package $pkg"
  done
  for pkg in libmanutil libmanidx; do
    deb=$(ls "$work/pkg/${pkg}0_"*.deb)
    dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||' | grep -v -e '/$' -e '^$' | sort >"$work/$pkg.files"
    # The library, its SONAME link and the documentation only.
    if grep -v -e "^usr/lib/[^/]*/$pkg\.so\.0$" -e "^usr/lib/[^/]*/$pkg\.so\.0\.[0-9.]*$" \
         -e "^usr/share/doc/${pkg}0/\(copyright\|changelog\.gz\)$" "$work/$pkg.files" >&2; then
      fail "${pkg}0 holds more than the library (above)"
    fi
    [ "$(dpkg-deb -I "$deb" shlibs)" = "$pkg 0 ${pkg}0 (>= $(dpkg-deb -f "$deb" Version))" ] ||
      fail "${pkg}0: shlibs file '$(dpkg-deb -I "$deb" shlibs)'"
    # The symbols file: every exported name, each with its version node.
    dpkg-deb -I "$deb" symbols >"$work/$pkg.symbols" || fail "${pkg}0 has no symbols file"
    [ "$(head -1 "$work/$pkg.symbols")" = "$pkg.so.0 ${pkg}0 #MINVER#" ] ||
      fail "${pkg}0: symbols file starts '$(head -1 "$work/$pkg.symbols")'"
    so=$(ls "$work/b/$pkg.so.0."*)
    nm -D --defined-only --with-symbol-versions "$so" |
      awk '$2 == "A" { print $3 "@" $3; next } { sub(/@@/, "@", $3); print $3 }' | sort >"$work/$pkg.exported"
    sed -n 's/^ \([^ ]*\) .*/\1/p' "$work/$pkg.symbols" | sort >"$work/$pkg.listed"
    [ -s "$work/$pkg.exported" ] || fail "lib$pkg exports nothing"
    if ! cmp -s "$work/$pkg.exported" "$work/$pkg.listed"; then
      diff "$work/$pkg.exported" "$work/$pkg.listed" >&2
      fail "${pkg}0: the symbols file does not list the exported names (above)"
    fi
    echo "${pkg}0: symbols file of $(wc -l <"$work/$pkg.listed") names"
    [ "$(dpkg-deb -I "$deb" triggers)" = "activate-noawait ldconfig" ] ||
      fail "${pkg}0: no ldconfig trigger"
    for script in postinst postrm; do
      if dpkg-deb -I "$deb" "$script" >/dev/null 2>&1; then
        fail "${pkg}0 has a $script (the trigger does its work)"
      fi
    done
  done
  dpkg-deb -f "$work/pkg/libmanidx0_"*.deb Depends | grep -q 'libmanutil0 (= ' ||
    fail "libmanidx0 does not depend on libmanutil0"
  dev_deps=$(dpkg-deb -f "$work/pkg/libmanutil-dev_"*.deb Depends)
  # libarchive is opened by the example at run time, so no ELF dependency
  # names it: the package must.
  for dep in libmanutil0 libmanidx0 libgdbm-dev libseccomp-dev libarchive1; do
    case ", $dev_deps" in *", $dep"*) ;; *) fail "libmanutil-dev does not depend on $dep: $dev_deps" ;; esac
  done
  if command -v lintian >/dev/null 2>&1; then
    lintian -I -E --pedantic -X documentation/manual "$work/pkg/"*.deb >"$work/lintian.log" 2>&1 || true
    cat "$work/lintian.log"
    if grep -E '^(E|W): ' "$work/lintian.log" >/dev/null; then
      fail "lintian: errors or warnings (above)"
    fi
  else
    echo "lintian not checked: it is not installed"
  fi
  # Installed with dpkg into a root and a package database of its own, so
  # that the machine's packages, loader cache and other tests see nothing
  # of it (and the machine's triggers do not run); the packages' own
  # dependencies are the machine's, hence --force-depends.
  root="$work/root" admin="$work/dpkg"
  mkdir -p "$root" "$admin/updates" "$admin/info" "$admin/triggers"
  : >"$admin/status"
  : >"$admin/available"
  dpkg_private() { dpkg --admindir="$admin" --instdir="$root" "$@"; }
  dpkg_private --force-depends -i "$work/pkg/"*.deb >"$work/dpkg-i.log" 2>&1 ||
    { cat "$work/dpkg-i.log" >&2; fail "dpkg -i failed"; }
  for pkg in libmanutil0 libmanidx0 libmanutil-dev; do
    st=$(dpkg-query --admindir="$admin" -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$st" = "install ok installed" ] || fail "$pkg: '$st' after dpkg -i"
  done
  usr="$root/usr"
  triplet=$("$cc" -print-multiarch 2>/dev/null || true)
  [ -n "$triplet" ] || triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  lib="$usr/lib/$triplet"
  pc_extra="-I$usr/include -L$lib"
  export LD_LIBRARY_PATH="$lib"
  pc_programs "$lib/pkgconfig" pkg
  unset LD_LIBRARY_PATH
  pc_extra=""
  readelf -dW "$work/pkg-c" | grep -q 'NEEDED.*\[libmanidx\.so\.0\]' ||
    fail "the C program is not linked with libmanidx.so.0"
  # The archives of the -dev package: the same program linked with them,
  # from pkg-config --static's flags, needs no library of the packages.
  static_libs=$(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --static --libs manidx manutil)
  case " $static_libs " in *" -lmanutil-gnu "*) ;; *) fail "pkg-config --static lacks -lmanutil-gnu: $static_libs" ;; esac
  static_libs=$(echo " $static_libs " | sed -e 's/ -lmanidx / -l:libmanidx.a /' \
    -e 's/ -lmanutil / -l:libmanutil.a /' -e 's/ -lmanutil-gnu / -l:libmanutil-gnu.a /')
  # shellcheck disable=SC2086
  "$cc" -std=c11 -Wall -Wextra -Werror -o "$work/pkg-static" "$here/consumer.c" \
    -I"$usr/include" -L"$lib" $static_libs || fail "the archives of the -dev package do not link"
  if readelf -dW "$work/pkg-static" | grep -E 'NEEDED.*libman(idx|util)' >&2; then
    fail "the program linked with the archives needs a shared library of the packages"
  fi
  run "$work/pkg-static"
  # The packaged example: no RUNPATH, the libraries from the loader's path.
  if readelf -dW "$usr/bin/manidx-example" | grep -E 'RUNPATH|RPATH' >&2; then
    fail "the packaged example has a library search path"
  fi
  LD_LIBRARY_PATH="$lib" "$usr/bin/manidx-example" index "$usr/share/man" "$work/pkg.db" ||
    fail "the packaged example does not run"
  hardening_check "$work/b" "$usr/bin/stallet" "$usr/bin/manidx-example"
  dpkg_private -r libmanutil-dev libmanidx0 libmanutil0 >"$work/dpkg-r.log" 2>&1 ||
    { cat "$work/dpkg-r.log" >&2; fail "dpkg -r failed"; }
  if find "$root" -mindepth 1 | grep . >&2; then
    fail "dpkg -r left files behind (above)"
  fi
  for pkg in libmanutil0 libmanidx0 libmanutil-dev; do
    st=$(dpkg-query --admindir="$admin" -W -f='${Status}' "$pkg" 2>/dev/null || true)
    case $st in '' | *not-installed) ;; *) fail "$pkg: '$st' after dpkg -r" ;; esac
  done
  ;;

hardening)
  for a in "$build/libmanidx.a" "$build/libmanutil.a" "${MANUTIL_GNULIB_ARCHIVE:?}"; do
    [ -f "$a" ] || fail "no archive $a"
    nm "$a" 2>/dev/null | grep -q ' U __stack_chk_fail$' ||
      fail "$(basename "$a"): no stack protector (__stack_chk_fail never called)"
    if [ "$build_type" != Debug ] && [ -z "$extra" ]; then
      nm "$a" 2>/dev/null | grep -qE ' U __[a-z_]+_chk$' ||
        fail "$(basename "$a"): no fortified C library call"
    fi
  done
  # Every compilation of what is installed, and gnulib's, with the stack
  # protector and the stack clash protection.
  cc_json="$build/compile_commands.json"
  [ -f "$cc_json" ] || fail "no $cc_json"
  grep '"command":' "$cc_json" |
    grep -E -e '-o (examples/)?CMakeFiles/(manutil|manidx|stallet|manidx_example_core|manidx-example)\.dir/' \
    >"$work/ours" || true
  [ -s "$work/ours" ] || fail "no compile lines of the libraries in $cc_json"
  gl_make="$(dirname "$MANUTIL_GNULIB_ARCHIVE")/build/gllib/Makefile"
  [ -f "$gl_make" ] || fail "no $gl_make"
  grep '^CFLAGS = ' "$gl_make" >"$work/gnulib"
  for flag in -fstack-protector-strong -fstack-clash-protection; do
    if grep -v -e "$flag" "$work/ours" | grep . >&2; then
      fail "compiled without $flag (above)"
    fi
    grep -q -e "$flag" "$work/gnulib" || fail "gnulib compiled without $flag: $(cat "$work/gnulib")"
  done
  echo "$(wc -l <"$work/ours") compile lines and gnulib's CFLAGS with the stack protections"
  for p in "$build/stallet" "$build/examples/manidx-example"; do
    [ -f "$p" ] || continue
    readelf -lW "$p" | grep -q GNU_RELRO || fail "$(basename "$p"): no RELRO segment"
    readelf -dW "$p" | grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
      fail "$(basename "$p"): not linked with BIND_NOW"
    readelf -hW "$p" | grep -q 'Type: *DYN' || fail "$(basename "$p"): not position-independent"
    echo "$(basename "$p"): RELRO, BIND_NOW, PIE"
  done
  # stallet: a static position-independent executable (no interpreter, no
  # library) that relocates itself.
  if [ -z "$extra" ]; then
    readelf -lW "$build/stallet" | grep -q INTERP && fail "stallet has an interpreter"
    readelf -dW "$build/stallet" | grep -q NEEDED && fail "stallet needs a shared library"
    readelf -dW "$build/stallet" | grep -qE '\(FLAGS_1\).*PIE' || fail "stallet is not static-pie"
  fi
  hardening_check "$build" "$build/stallet" "$build/examples/manidx-example"
  ;;

lintian)
  command -v lintian >/dev/null 2>&1 || { echo "skipped: lintian is not installed"; exit 77; }
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb' | head -1)
  [ -n "$deb" ] || fail "cpack made no .deb"
  # documentation/manual runs the machine's own manual-page programs on the
  # pages; mandoc lints them (tests/man).
  lintian -I -E --pedantic -X documentation/manual "$deb" >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  if grep -E '^(E|W): |hardening-|binary-has-unneeded-section' "$work/lintian.log" >/dev/null; then
    fail "lintian: errors, warnings or hardening tags (above)"
  fi
  ;;

preload)
  want=${MANUTIL_EXPECTED_PRELOAD_LIST:?}
  strings -a "$build/libmanutil.a" | grep 'ld\.so\.preload' | sort -u >"$work/lists"
  cat "$work/lists"
  [ "$(cat "$work/lists")" = "$want" ] ||
    fail "the sandbox reads $(tr '\n' ' ' <"$work/lists")instead of $want"
  ;;

manindex)
  stage "$work/stage"
  index_names "$work/stage/share/man"
  ;;

*)
  fail "unknown mode (pkgconfig own-gnulib plugin shared cmake layouts subproject deb deb-shared hardening lintian preload manindex)"
  ;;
esac
echo "consumer $mode: ok"
