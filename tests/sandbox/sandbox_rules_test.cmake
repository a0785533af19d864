# SPDX-License-Identifier: GPL-3.0-or-later
# The sandbox compiled a second time, into a binary of its own rather than
# linked from libmanutil.a, so that no second copy of its symbols can come
# in with the library.  Two things differ from the shipped module:
#   - the system preload list is "ld.so.preload" relative to the working
#     directory, so that each forked test child chdirs into its own
#     temporary directory and brings its own fixture (tests run in parallel);
#     so are the preload daemons' sockets, "daemon.sock" and those in
#     "daemons" ("missing" is never made);
#   - the calls on the C library and libseccomp that the tests observe or
#     make fail are wrapped (__wrap_NAME in the test, passing through to
#     __real_NAME unless a test says otherwise).
manutil_add_test(sandbox_rules_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/sandbox_rules_test.cc"
          "${PROJECT_SOURCE_DIR}/sandbox/sandbox.cc"
          "${PROJECT_SOURCE_DIR}/support/debug.cc"
  LIBS gnulib PkgConfig::SECCOMP
  WRAP open mmap prctl seccomp_init seccomp_syscall_resolve_name
       seccomp_rule_add seccomp_load seccomp_attr_set seccomp_attr_get
       syscall
  DEFINES "MANUTIL_PRELOAD_LIST=\"ld.so.preload\""
          "MANUTIL_PRELOAD_SOCKETS=\"daemon.sock:missing:daemons\"")
target_include_directories(sandbox_rules_test PRIVATE "${MANUTIL_INCLUDE_DIR}"
                                                      "${MANUTIL_GENERATED_DIR}")
add_dependencies(sandbox_rules_test sandbox_programs)
