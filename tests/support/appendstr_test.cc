// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <gtest/gtest.h>
#include <manutil/appendstr.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xalloc.h"

namespace {

std::string take(char* s) {
  std::string copy = s;
  free(s);
  return copy;
}

TEST(appendstr, joins_pieces_behind_the_start) {
  EXPECT_EQ(take(appendstr(nullptr, nullptr)), "");
  EXPECT_EQ(take(appendstr(nullptr, "\t", "ls", "\t", "1", nullptr)),
            "\tls\t1");
  EXPECT_EQ(take(appendstr(xstrdup("abc"), nullptr)), "abc");
  EXPECT_EQ(take(appendstr(xstrdup("abc"), "", "d", "", "ef", nullptr)),
            "abcdef");
  EXPECT_EQ(take(appendstr(xstrdup(""), "", nullptr)), "");
}

// The way multi-entry contents are rebuilt: one buffer grown entry by entry,
// long enough that the buffer has to move.
TEST(appendstr, accumulates_in_one_buffer) {
  char* buffer = nullptr;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string name = "page" + std::to_string(i);
    buffer = appendstr(buffer, "\t", name.c_str(), "\t", "1", nullptr);
    expected += "\t" + name + "\t1";
    ASSERT_EQ(strlen(buffer), expected.size());
  }
  EXPECT_EQ(take(buffer), expected);
}

// Pieces that point into the string being grown (the whole of it, or its
// tail) are read as the string was before the call, also when it has to
// move to grow; they were read from the released block before.
TEST(appendstr, pieces_may_point_into_the_string_itself) {
  char* s = xstrdup("ab");
  std::string expected = "ab";
  for (int i = 0; i < 12; ++i) {
    size_t len = strlen(s);
    s = appendstr(s, s, "-", s + len / 2, s + len, nullptr);
    expected = expected + expected + "-" + expected.substr(len / 2);
    ASSERT_EQ(std::string(s), expected) << "round " << i;
  }
  EXPECT_EQ(take(s), expected);
}

}  // namespace
