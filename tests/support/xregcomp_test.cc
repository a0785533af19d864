// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <manutil/xregcomp.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "testutil.h"

namespace {

// Checks xregcomp from two sides: the flags decide what a pattern matches, and an expression that
// cannot be compiled ends the whole process, which is why that case runs in a forked child.
// matches compiles, searches one text and frees the regex again; it tests no result of the
// compile, because a failed one does not return.
bool matches(const char* regex, int cflags, const char* text) {
  regex_t re;
  xregcomp(&re, regex, cflags);
  bool found = regexec(&re, text, 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

TEST(xregcomp, compiles_with_the_given_flags) {
  const int ere = REG_EXTENDED | REG_NOSUB;
  EXPECT_TRUE(matches("^(ls|cat)$", ere, "cat"));
  EXPECT_FALSE(matches("^(ls|cat)$", ere, "CAT"));
  EXPECT_TRUE(matches("^(ls|cat)$", ere | REG_ICASE, "CAT"));
  EXPECT_TRUE(matches("list.*contents", ere, "list directory contents"));
  // Without REG_EXTENDED the parentheses and the bar are literal.
  EXPECT_TRUE(matches("(a|b)", REG_NOSUB, "x(a|b)y"));
  EXPECT_FALSE(matches("(a|b)", REG_NOSUB, "a"));
}

TEST(xregcomp, invalid_expression_ends_the_process) {
  struct Case {
    const char* regex;
    int cflags;
    const char* reason;
  };
  const Case cases[] = {
      {"(", REG_EXTENDED | REG_NOSUB, "Unmatched ( or \\("},
      {"a(b", REG_EXTENDED | REG_NOSUB | REG_ICASE, "Unmatched ( or \\("},
      {"[a", REG_EXTENDED, "Unmatched [, [^, [:, [., or [="},
      {"\\(a", 0, "Unmatched ( or \\("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regex);
    auto r = testutil::run_in_child([&] {
      // Left in stdio's buffer; error flushes it before its message.
      printf("pending output");
      regex_t re;
      xregcomp(&re, c.regex, c.cflags);
      _exit(0);  // reached only when xregcomp returned
    });
    // Status 2 tells the fatal path from both other ends: a return from xregcomp gives 0, and
    // death by a signal gives -1.
    EXPECT_EQ(r.exit_code(), 2) << r.describe();
    // The child is forked without an exec, so it shares this process's program_invocation_name.
    EXPECT_EQ(r.err, std::string(program_invocation_name) + ": fatal: regex `" +
                         c.regex + "': " + c.reason + "\n");
    EXPECT_EQ(r.out, "pending output");
  }
}

}  // namespace
