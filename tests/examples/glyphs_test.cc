// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "examples/glyphs.h"
#include "testutil.h"

namespace {

TEST(glyphs, names_give_their_text) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      // What a search types: ASCII.
      {"em", "-"},
      {"en", "-"},
      {"lq", "\""},
      {"co", "(C)"},
      // groff's names, from the generated table.
      {"Fo", "\xc2\xab"},
      {"Fc", "\xc2\xbb"},
      {"oe", "\xc5\x93"},
      {"*a", "\xce\xb1"},
      {"<<", "\xe2\x89\xaa"},
      {"58", "\xe2\x85\x9d"},
      {"Eu", "\xe2\x82\xac"},
      // Accents as translated pages write them, and slashed o both ways.
      {"'e", "\xc3\xa9"},
      {":u", "\xc3\xbc"},
      {"/o", "\xc3\xb8"},
      {"o/", "\xc3\xb8"},
      // Code points, alone and composed.
      {"u00E9", "\xc3\xa9"},
      {"u0065_0301", "e\xcc\x81"},
      {"u1F600", "\xf0\x9f\x98\x80"},
      // Unknown, or no character: the escape stays visible.
      {"qqq", "\\[qqq]"},
      {"u0007", "\\[u0007]"},
      {"uD800", "\\[uD800]"},
      {"u00e9", "\\[u00e9]"},
      {"", "\\[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glyphs::text(c.name), c.text);
  }
}

// The committed table is what make-glyphs.sh makes from the groff it was
// made from; with another groff the comparison means nothing.
TEST(glyphs, table_is_what_groff_prints) {
  const std::string dir = MANUTIL_SOURCE_DIR "/examples";
  std::string table = testutil::read_file(dir + "/glyphs_table.inc");
  FILE* v = popen("groff -v 2>/dev/null | head -1", "r");
  ASSERT_NE(v, nullptr);
  char line[256] = "";
  if (fgets(line, sizeof line, v) == nullptr) line[0] = '\0';
  pclose(v);
  std::string version(line);
  if (!version.empty() && version.back() == '\n') version.pop_back();
  if (version.empty()) GTEST_SKIP() << "groff is not installed";
  if (table.find("from " + version + ";") == std::string::npos) {
    GTEST_SKIP() << "the table was made with another groff than " << version;
  }
  testutil::TempDir out("glyphs");
  std::string made = out.file("table.inc");
  std::string cmd = "bash '" + dir + "/make-glyphs.sh' > '" + made + "'";
  int status = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(testutil::read_file(made) == table)
      << "examples/glyphs_table.inc differs from what make-glyphs.sh makes";
}

}  // namespace
