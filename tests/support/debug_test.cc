// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <manutil/debug.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "testutil.h"

namespace {

using testutil::run_in_child;

// Only the exact value "1" turns the switch on, and nothing turns it off.
TEST(debug, init_debug_turns_on_only_for_exactly_one) {
  struct Case {
    const char* value;  // null: unset
    bool before;
    bool after;
  };
  const Case cases[] = {
      {nullptr, false, false}, {"", false, false},   {"0", false, false},
      {"yes", false, false},   {"11", false, false}, {"1 ", false, false},
      {" 1", false, false},    {"1", false, true},   {"1", true, true},
      {nullptr, true, true},   {"0", true, true},    {"", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") +
                 (c.before ? ", already on" : ""));
    // Each row sets or removes the variable itself, so a value left by the previous row cannot
    // decide this one.
    if (c.value)
      setenv("MAN_DEBUG", c.value, 1);
    else
      unsetenv("MAN_DEBUG");
    // The starting state must be in place before init_debug runs: with "0" and the switch already
    // on, the row expects it to stay on.
    debug_level = c.before;
    init_debug();
    EXPECT_EQ(debug_level, c.after);
  }
  // This part runs in the test process itself, so the variable and the switch are put back for the
  // tests that follow.
  unsetenv("MAN_DEBUG");
  debug_level = false;
}

TEST(debug, writes_nothing_while_off) {
  // The child's output is captured, and its changes to debug_level and errno end with it.
  auto r = run_in_child([] {
    debug_level = false;
    errno = ENOENT;
    debug("visible %s %d\n", "text", 42);
    debug_error("failed to open %s", "x");
  });
  ASSERT_TRUE(r.exited()) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

TEST(debug, writes_exactly_the_formatted_text_and_leaves_lines_open) {
  auto r = run_in_child([] {
    debug_level = true;
    debug("is_changed: a=%s, b=%s", "x", "y");
    // Continues the line begun by the previous call; debug adds no separator or newline of its
    // own.
    debug(" (%d)\n", -3);
    debug("%s", "no newline");
  });
  ASSERT_TRUE(r.exited()) << r.describe();
  EXPECT_EQ(r.err, "is_changed: a=x, b=y (-3)\nno newline");
  EXPECT_EQ(r.out, "");
}

TEST(debug, output_follows_the_switch_at_each_call) {
  auto r = run_in_child([] {
    debug("1");
    debug_level = true;
    debug("2");
    debug_level = false;
    debug("3");
    debug_error("4");
    debug_level = true;
    debug("5");
  });
  ASSERT_TRUE(r.exited()) << r.describe();
  // Only the calls made while the switch was on leave text: "2" and "5", but not "1", "3" or "4".
  EXPECT_EQ(r.err, "25");
}

TEST(debug, debug_error_appends_the_errno_text_on_one_line) {
  const std::string enoent = strerror(ENOENT);
  const std::string eacces = strerror(EACCES);
  auto r = run_in_child([] {
    debug_level = true;
    errno = ENOENT;
    debug_error("open failed");
    // errno is set again right before the call, since the first debug_error may have changed it
    // while writing.
    errno = EACCES;
    debug_error("cannot read %s (%d)", "/x", 7);
  });
  ASSERT_TRUE(r.exited()) << r.describe();
  EXPECT_EQ(r.err, "open failed: " + enoent +
                       "\ncannot read /x (7): " + eacces + "\n");
}

}  // namespace
