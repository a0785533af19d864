// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <gtest/gtest.h>
#include <manutil/wordmatch.h>

#include <string>

namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool expected;
};

const Case cases[] = {
    // A word followed by a separator, in any case.
    Case{"ls", "ls - list directory contents", true},
    Case{"LS", "ls - list directory contents", true},
    Case{"list", "LIST directory contents", true},
    // Wildcards at both ends find a word in the middle.
    Case{"*rect*", "list directory contents", true},
    Case{"d?rectory", "list directory contents", true},
    Case{"[a-d]irectory", "list directory contents", true},
    // The whole word must match.
    Case{"dir", "list directory contents", false},
    Case{"irectory", "list directory contents", false},
    Case{"list directory", "list directory contents", false},
    // The last word of a text, and a text of one word.
    Case{"contents", "list directory contents", true},
    Case{"cont*", "list directory contents", true},
    Case{"single", "single", true},
    // A word behind a one-letter word or behind two separators.
    Case{"list", "a list of words", true},
    Case{"list", "x\tlist", true},
    Case{"bar", "foo, bar", true},
    Case{"bar", "foo  bar", true},
    Case{"bar", "(bar)", true},
    // Digits and punctuation separate words; underscores do not.
    Case{"foo", "foo1bar", true},
    Case{"bar", "foo1bar", true},
    Case{"foo1bar", "foo1bar", false},
    Case{"*.c", "main.c", false},
    Case{"under_score", "an under_score word", true},
    Case{"under", "an under_score word", false},
    Case{"_x", "see _x here", true},
    // One-letter words are never tried on their own.
    Case{"a", "a b c", false},
    Case{"?", "x y z", false},
    Case{"*", "a b c", false},
    Case{"*", "ab", true},
    // No word characters, or no text at all.
    Case{"*", "123 --- !!! 4", false},
    Case{"*", "", false},
    Case{"", "", false},
    Case{"", "ab cd", false},
    // Bytes beyond ASCII are no letters in the C locale.
    Case{"caf", "caf\xc3\xa9 au lait", true},
    Case{"caf*", "caf\xc3\xa9", true},
};

TEST(wordmatch, matches_whole_words) {
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(word_fnmatch(c.pattern, text.c_str()), c.expected)
        << "pattern [" << c.pattern << "] text [" << c.text << "]";
    EXPECT_EQ(text, c.text) << "the caller's text was changed";
  }
}

}  // namespace
