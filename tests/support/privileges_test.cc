// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <gtest/gtest.h>
#include <manutil/privileges.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace {

std::string ids() {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0)
    return "unknown";
  return "uid " + std::to_string(ru) + "/" + std::to_string(eu) + "/" +
         std::to_string(su) + " gid " + std::to_string(rg) + "/" +
         std::to_string(eg) + "/" + std::to_string(sg);
}

// Every call, in order, and the ids after it, one line each.
void call_all_and_print_ids() {
  struct {
    const char* name;
    void (*fn)();
  } calls[] = {
      {"init_security", init_security},
      {"drop_effective_privs", drop_effective_privs},
      {"regain_effective_privs", regain_effective_privs},
      {"drop_privs", drop_privs},
  };
  printf("start %s setuid=%d\n", ids().c_str(), running_setuid());
  for (const auto& c : calls) {
    c.fn();
    printf("%s %s setuid=%d\n", c.name, ids().c_str(), running_setuid());
  }
}

std::string expected_lines(const std::string& ids) {
  std::string out;
  for (const char* name : {"start", "init_security", "drop_effective_privs",
                           "regain_effective_privs", "drop_privs"})
    out += std::string(name) + " " + ids + " setuid=0\n";
  return out;
}

TEST(privileges, nothing_changes_with_own_ids) {
  auto r = testutil::run_in_child(call_all_and_print_ids);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, expected_lines(ids()));
}

// A process whose effective ids differ from its real ones is exactly the
// one the calls would act on if they did anything.
TEST(privileges, nothing_changes_with_other_effective_ids) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give a child other effective ids";
  auto r = testutil::run_in_child(
      [] {
        if (setresgid(0, 65534, 0) != 0 || setresuid(0, 65534, 0) != 0) {
          printf("setresuid failed\n");
          return;
        }
        call_all_and_print_ids();
        // Ends without exit handlers: LeakSanitizer's exit-time check cannot
        // inspect a process whose effective and real ids differ.
      },
      testutil::ChildEnd::quick_exit);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, expected_lines("uid 0/65534/0 gid 0/65534/0"));
}

}  // namespace
