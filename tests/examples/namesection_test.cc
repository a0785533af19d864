#include <config.h>
// (gnulib's configuration comes before every other header)

#include <gtest/gtest.h>

#include <string>

#include "examples/namesection.h"
#include "tests/examples/tree_fixture.h"
#include "testutil.h"

namespace {

TEST(namesection, reads_the_name_section_of_roff_sources) {
  struct Case {
    const char* what;
    const char* source;
    const char* whatis;
  };
  const Case cases[] = {
      {"man", ".TH LS 1\n.SH NAME\nls \\- list directory contents\n.SH X\n",
       "list directory contents"},
      {"pod2man preamble and quoted heading",
       ".de Vb\n..\n.IX Title \"A 3pm\"\n.SH \"NAME\"\n.IX Header \"NAME\"\n"
       "Algorithm::Diff \\- Compute `intelligent' differences\n"
       ".SH \"SYNOPSIS\"\n",
       "Compute `intelligent' differences"},
      {"mdoc",
       ".Dd x\n.Dt LS 1\n.Sh NAME\n.Nm ls ,\n.Nm dir\n"
       ".Nd list directory contents\n.Sh SYNOPSIS\n",
       "list directory contents"},
      {"translated heading",
       ".SH BEZEICHNUNG\nls \\- Verzeichnisinhalte "
       "auflisten\n.SH \xc3\x9c"
       "BERSICHT\n",
       "Verzeichnisinhalte auflisten"},
      {"several names over two lines",
       ".SH NAME\nprintf, fprintf,\nsprintf \\- formatted\noutput "
       "conversion\n.SH SYNOPSIS\n",
       "formatted output conversion"},
      {"font and glyph escapes",
       ".SH NAME\n\\fBgit\\-log\\fR \\- Show \\fIcommit\\fP logs "
       "\\(em all of\\ them\\&.\n.SH X\n",
       "Show commit logs - all of them."},
      {"comments and other requests skipped",
       ".SH NAME\n.\\\" a comment with \\- in it\n.PD 0\nfoo \\- bar "
       "\\\" trailing comment\n.SS sub\nnot this\n",
       "bar"},
      {"double dash", ".SH NAME\nfoo \\-\\- the foo tool\n.SH X\n",
       "the foo tool"},
      {"plain hyphen", ".SH NAME\nfoo - the foo tool\n", "the foo tool"},
      {"CRLF lines", ".SH NAME\r\nfoo \\- crlf page\r\n.SH X\r\n", "crlf page"},
      {"alternating fonts", ".SH NAME\n.BR foo (1)\n\\- see\n.SH X\n", "see"},
      {"string registers", ".SH NAME\nfoo \\- a \\*(lqquoted\\*(rq word\n",
       "a \"quoted\" word"},
      {"tabs and runs of blanks", ".SH NAME\nfoo \\-\tone  \t two\n",
       "one two"},
      {"one line per name, broken with .br",
       ".SH NAME\nbzip2, bunzip2 \\- a block-sorting file compressor\n.br\n"
       "bzcat \\- decompresses files to stdout\n.SH X\n",
       "a block-sorting file compressor"},
      {"break before the description",
       ".SH NAME\n.PD 0\n.br\nfoo \\- still found\n.SH X\n", "still found"},
      {"macro definitions inside the section",
       ".de Ex\n.SH NOT THIS\n..\n.SH NAME\nctags \\- tags\n.\n.de1 M\n"
       "\\\\$1 \\\\n[x]\n-\n..\n.ig\ntext\n..\n.SH SYNOPSIS\n",
       "tags"},
      {"dashes in names and a zero-width escape before the separator",
       ".SH \"NAME\"\nEVP_PKEY\\-RSA, RSA\n\\&\\- RSA keytype\n.SH X\n",
       "RSA keytype"},
      {"definition ended by a spaced-out terminator",
       ".if \\n[.g] \\{\\\n.  am URL\n.    ad l\n.  .\n.\\}\n.SH \"NAME\"\n"
       "lsblk \\- list block devices\n.SH \"SYNOPSIS\"\n",
       "list block devices"},
      {"no separator", ".SH NAME\nfoo bar\n.SH X\n", ""},
      {"no section at all", ".so man3/other.3\n", ""},
      {"empty", "", ""},
      {"NAME section last in the file", ".SH NAME\nlast \\- at the end",
       "at the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(namesection::whatis_from_source(c.source), c.whatis);
  }
}

TEST(namesection, name_section_far_down_is_not_looked_for) {
  std::string source(3000, '\n');
  source += ".SH NAME\nfoo \\- too far\n";
  EXPECT_EQ(namesection::whatis_from_source(source), "");
}

TEST(namesection, reads_plain_and_gzip_pages_by_content) {
  testutil::TempDir dir("namesection");
  std::string text = tree_fixture::source("foo", "the foo page");
  testutil::write_file(dir.file("plain.1"), text);
  tree_fixture::write_gz(dir.file("packed.1.gz"), text);
  // A long first line is read whole.
  std::string long_line = ".\\\" " + std::string(10000, 'x') + "\n" + text;
  tree_fixture::write_gz(dir.file("long.1.gz"), long_line);

  EXPECT_EQ(namesection::read_page(dir.file("plain.1")).whatis, "the foo page");
  EXPECT_EQ(namesection::read_page(dir.file("packed.1.gz")).whatis,
            "the foo page");
  EXPECT_EQ(namesection::read_page(dir.file("long.1.gz")).whatis,
            "the foo page");
  namesection::PageText missing = namesection::read_page(dir.file("missing.1"));
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(missing.whatis, "");
}

}  // namespace
