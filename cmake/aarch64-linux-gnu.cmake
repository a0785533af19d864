# SPDX-License-Identifier: GPL-3.0-or-later
# Cross toolchain for Linux on 64-bit ARM, with Debian's cross compilers
# (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu) and the arm64 libraries
# of Debian's multiarch packages (libgdbm-dev:arm64, libseccomp-dev:arm64,
# libgtest-dev:arm64, ...).  cmake/install-deps.sh aarch64 installs them.
#
#   cmake -S . -B build-aarch64 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Test binaries run under qemu-user; cmake/test-aarch64.sh does all of it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(MANUTIL_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${MANUTIL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MANUTIL_CROSS_TRIPLET}-g++)
# Debian puts the arm64 libraries of multiarch packages under
# /usr/lib/aarch64-linux-gnu and their CMake package files under
# /usr/lib/aarch64-linux-gnu/cmake; the library architecture makes
# find_library and find_package look there and not in the host's folders.
set(CMAKE_LIBRARY_ARCHITECTURE ${MANUTIL_CROSS_TRIPLET})

set(CMAKE_FIND_ROOT_PATH /usr/${MANUTIL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# gnulib's configure builds for this host.  Where it cannot run a check
# it takes the function for working: the arm64 C library is Debian's glibc
# of the same release as the build machine's, whose native configure passes
# those checks.  The conservative default would replace mbrtowc, memchr
# and regex, which the native build takes from glibc, and the arm64 build
# would test other code than the native one.
set(MANUTIL_HOST_TRIPLET ${MANUTIL_CROSS_TRIPLET} CACHE STRING
    "Host triplet for gnulib's configure (empty: native build)")
set(MANUTIL_GNULIB_CROSS_GUESSES risky CACHE STRING
    "gnulib's --enable-cross-guesses for a cross build (empty: its default)")

# pkg-config reads the arm64 .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${MANUTIL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Test programs and test discovery run under user-mode emulation.  The
# program interpreter and the run-time libraries are the multiarch ones
# (libc6:arm64, libstdc++6:arm64, ...) in /lib/aarch64-linux-gnu, found as on
# an arm64 Debian system, so the emulator needs no -L prefix.  A prefix of
# /usr/aarch64-linux-gnu would be wrong here: the loader would come from the
# cross sysroot and libc.so.6 from the multiarch folder, which that loader
# searches first; with two glibc builds mixed, a forked child hangs.
# A build whose tests run on an arm64 kernel (cmake/test-kernels.sh boots
# one) sets MANUTIL_CROSS_NO_EMULATOR: its tests start arm64 programs
# directly, as on any arm64 machine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND NOT MANUTIL_CROSS_NO_EMULATOR)
  find_program(MANUTIL_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
  if(MANUTIL_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${MANUTIL_QEMU_AARCH64}")
  endif()
endif()
