// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <gtest/gtest.h>
#include <manutil/wordmatch.h>

#include <iconv.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/testutil.h"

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

// The cases of one locale: its name for setlocale, how to build it when
// the C library has no copy of its own (localedef -i, -f; null for C.UTF-8,
// which glibc always has), and the coding of the table's texts (written in
// UTF-8, converted with iconv before matching).
struct LocaleCases {
  const char* name;
  const char* source;
  const char* charmap;
  const char* coding;
  std::vector<Case> cases;
};

std::string converted(const char* utf8, const char* coding) {
  iconv_t cd = iconv_open(coding, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in = utf8, out(in.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - ol);
  return out;
}

// In a multibyte locale a word is made of characters, not bytes: the
// letters of German, Russian and Japanese words are word characters, case
// is ignored beyond ASCII, and a byte that begins no character separates
// words.  A single-byte locale tests each byte with isalpha, so Latin-1's
// letters are letters there.
TEST(wordmatch, words_are_made_of_the_letters_of_the_locale) {
  const std::vector<Case> utf8 = {
      // German: the word with a non-ASCII letter is found whole.
      Case{"*für*", "Konfigurationsdatei für den Dienst", true},
      Case{"für", "Konfigurationsdatei für den Dienst", true},
      Case{"FÜR", "Konfigurationsdatei für den Dienst", true},
      Case{"f", "Konfigurationsdatei für den Dienst", false},
      Case{"*datei", "Konfigurationsdatei für den Dienst", true},
      Case{"grö?e", "die Größe", true},
      // Russian, upper case against lower.
      Case{"*файл*", "настройка файлов службы", true},
      Case{"*ФАЙЛ*", "настройка файлов службы", true},
      Case{"файл", "настройка файлов службы", false},
      Case{"службы", "настройка файлов службы", true},
      // Japanese: a run of kana and kanji is one word; the ASCII
      // punctuation beside it separates.
      Case{"*ファイル*", "設定ファイルを読む", true},
      Case{"*ファイル*", "(設定ファイル)", true},
      Case{"ファイル", "設定ファイルを読む", false},
      // A one-letter word is a character, whatever its bytes.
      Case{"*", "ü ж", false},
      Case{"für", "ü für", true},
      Case{"??", "ab", true},
      Case{"??", "für", false},
      Case{"???", "für", true},
      // Digits and punctuation separate as in any locale.
      Case{"über", "5über", true},
      Case{"*", "12 -- 34", false},
  };
  // Bytes that begin no UTF-8 character separate words.
  std::vector<Case> broken = utf8;
  broken.push_back(Case{"caf", "caf\xff au lait", true});
  broken.push_back(Case{"au", "caf\xc3 au lait", true});
  broken.push_back(Case{"*", "\xe3\x83", false});
  const LocaleCases locales[] = {
      {"C.UTF-8", nullptr, nullptr, "UTF-8", broken},
      {"de_DE.UTF-8", "de_DE", "UTF-8", "UTF-8", utf8},
      {"ru_RU.UTF-8", "ru_RU", "UTF-8", "UTF-8", utf8},
      {"ja_JP.UTF-8", "ja_JP", "UTF-8", "UTF-8", utf8},
      {"ja_JP.EUC-JP",
       "ja_JP",
       "EUC-JP",
       "EUC-JP",
       {
           Case{"*ファイル*", "設定ファイルを読む", true},
           Case{"ファイル", "設定ファイルを読む", false},
           Case{"*", "ア", false},
           Case{"??", "ファ", true},
       }},
      {"de_DE.ISO-8859-1",
       "de_DE",
       "ISO-8859-1",
       "ISO-8859-1",
       {
           Case{"*für*", "Datei für den Dienst", true},
           Case{"FÜR", "Datei für den Dienst", true},
           Case{"f", "Datei für den Dienst", false},
           Case{"grö?e", "die Größe", true},
       }},
  };
  testutil::TempDir dir("wordmatch-locales");
  ASSERT_EQ(setenv("LOCPATH", dir.path().c_str(), 1), 0);
  for (const LocaleCases& l : locales) {
    SCOPED_TRACE(l.name);
    if (l.source != nullptr) {
      // localedef warns about the charmap and the source and may exit 1
      // while it writes the locale all the same: the file decides.
      std::string cmd = std::string("localedef -c --no-warnings=ascii -i ") +
                        l.source + " -f " + l.charmap + " '" +
                        dir.file(l.name) + "' >/dev/null 2>&1";
      (void)!system(cmd.c_str());
      struct stat st;
      ASSERT_EQ(stat(dir.file(std::string(l.name) + "/LC_CTYPE").c_str(), &st),
                0)
          << "localedef could not build " << l.name
          << " (the locales package is in cmake/install-deps.sh)";
    }
    ASSERT_NE(setlocale(LC_ALL, l.name), nullptr) << "no locale " << l.name;
    for (const Case& c : l.cases) {
      std::string pattern = converted(c.pattern, l.coding);
      // A text of broken bytes does not convert: it is taken as it is.
      std::string text = converted(c.text, l.coding);
      if (text.empty()) text = c.text;
      ASSERT_FALSE(pattern.empty() && *c.pattern != '\0') << c.pattern;
      const std::string before = text;
      EXPECT_EQ(word_fnmatch(pattern.c_str(), text.c_str()), c.expected)
          << "pattern [" << c.pattern << "] text [" << c.text << "]";
      EXPECT_EQ(text, before) << "the caller's text was changed";
    }
  }
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

}  // namespace
