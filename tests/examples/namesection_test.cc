// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <archive.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "examples/namesection.h"
#include "tests/examples/tree_fixture.h"
#include "testutil.h"

namespace {

using namesection::PageText;

// One table row for check_sources(): a label, the page text and the description expected from it,
// where "" stands for a page that yields no description. The source is a C string and ends at its
// first NUL, so pages with NUL bytes are built as std::string in the file tests further down.
struct SourceCase {
  const char* what;
  const char* source;
  const char* whatis;
};

// Takes a pointer range so that tables of different lengths share it. SCOPED_TRACE puts the row's
// label into a failure message, and EXPECT instead of ASSERT lets the rows after a failing one
// still run.
void check_sources(const SourceCase* begin, const SourceCase* end) {
  for (const SourceCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->what);
    EXPECT_EQ(namesection::whatis_from_source(c->source), c->whatis);
  }
}

TEST(namesection, reads_the_name_section_of_roff_sources) {
  // Text lines of the section are joined with a blank before the description is taken: "printf,
  // fprintf," and "sprintf \- formatted" and "output conversion" give "formatted output
  // conversion". The dash in "git\-log" has no blanks around it and stays part of the name, while
  // the later "\-" separates. The literal before "BERSICHT" is split because B and E are hex
  // digits and would be read into the \x9c escape.
  const SourceCase cases[] = {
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
  check_sources(std::begin(cases), std::end(cases));
}

// Pages as translators and generators write them: the separator a UTF-8
// or Windows-1252 page types as a character, mdoc text lines around .Nd,
// breaks inside a long list of names, and glyphs beyond the common ones.
TEST(namesection, reads_the_separators_and_breaks_that_pages_use) {
  // The first dash that stands between blanks separates, whether typed as a character or as an
  // escape, so "ITU\-T" further along the line keeps its hyphen. The bytes \x96 and \x97 on their
  // own are not valid UTF-8, which is what makes those lines count as Windows-1252. An unknown
  // glyph is put out in its bracket form, so "\(zz" becomes "\[zz]". The split before "bar" keeps
  // b and a out of the hex escape.
  const SourceCase cases[] = {
      {"raw en dash",
       ".SH NOM\nepoll \xe2\x80\x93 Notifications d'\xc3\xa9v\xc3\xa9nements\n"
       ".SH SYNOPSIS\n",
       "Notifications d'\xc3\xa9v\xc3\xa9nements"},
      {"raw en dash before an escaped hyphen of the description",
       ".SH NOM\nx25 \xe2\x80\x93 Interface du protocole ITU\\-T "
       "X.25/ISO\\-8208\n.SH X\n",
       "Interface du protocole ITU-T X.25/ISO-8208"},
      {"raw em dash",
       ".SH NAME\nfsck.fat \xe2\x80\x94 check and repair MS\\-DOS FAT "
       "filesystems\n.SH X\n",
       "check and repair MS-DOS FAT filesystems"},
      {"Windows-1252 en dash of an 8-bit page",
       ".SH NOM\nfoo \x96 la commande foo\n.SH X\n", "la commande foo"},
      {"Windows-1252 em dash of an 8-bit page",
       ".SH NOM\nfoo \x97 l'outil\n.SH X\n", "l'outil"},
      {"a dash inside a name is no separator",
       ".SH NAME\nfoo\xe2\x80\x93" "bar \\- the real one\n.SH X\n",
       "the real one"},
      {"mdoc: a text line with an em dash before .Nd",
       ".Dd x\n.Dt BITSET 9\n.Sh NAME\n.Nm BIT_CLR ,\n.Nm BIT_SET\n\\(em\n"
       ".Nm BIT_ISSET\n.Nd bitset manipulation macros\n.Sh SYNOPSIS\n",
       "bitset manipulation macros"},
      {"mdoc: an em dash text line with words before .Nd",
       ".Sh NAME\n.Nm one ,\n.Nm two\n\\(em and the rest\n.Nd what they do\n"
       ".Sh SYNOPSIS\n",
       "what they do"},
      {"mdoc without .Nd: the text after the names",
       ".Sh \xe5\x90\x8d\xe5\x89\x8d\n.Nm rup\nshow host status\n.Sh SYNOPSIS\n",
       "show host status"},
      {"man: .PP inside the list of names",
       ".SH \"NAME\"\nOSSL_FOO_log_open, OSSL_FOO_log_close,\n.PP\n"
       "OSSL_FOO_print_errors \\- functions for logging\n.SH \"SYNOPSIS\"\n",
       "functions for logging"},
      {"man: a break after the whole first name line still ends it",
       ".SH NAME\nfoo \\- first\n.PP\nbar \\- second\n.SH X\n", "first"},
      {"French quotes and a ligature",
       ".SH NOM\nfoo \\- \\[Fo]les n\\[oe]uds\\[Fc] et \\(Fo\\(fo\\(fc\\(Fc\n",
       "\xc2\xables n\xc5\x93uds\xc2\xbb et \xc2\xab<>\xc2\xbb"},
      {"more of the named glyphs",
       ".SH NAME\nfoo \\- \\(*a\\(*b \\[OE]\\(ss \\(de \\(Eu \\(<< \\(r!\n",
       "\xce\xb1\xce\xb2 \xc5\x92\xc3\x9f \xc2\xb0 \xe2\x82\xac \xe2\x89\xaa "
       "\xc2\xa1"},
      {"a glyph no table knows stays visible",
       ".SH NAME\nfoo \\- a \\[qqq] and \\(zz glyph\n",
       "a \\[qqq] and \\[zz] glyph"},
  };
  check_sources(std::begin(cases), std::end(cases));
}

// The names a NAME section lists, each of which the index stores under
// its own key.
TEST(namesection, lists_every_name_of_the_name_section) {
  // Holds a vector instead of one string, because the order of the names and the dropping of
  // repeated ones are part of what is expected.
  struct Case {
    const char* what;
    const char* source;
    std::vector<std::string> names;
  };
  // A repeated name is dropped without regard to case and the first spelling stays: "err, verr,
  // warn\-x, ERR, err" gives err, verr, warn-x. The kind of break matters too. After a finished
  // line, .br followed by "bzcat \- to stdout" adds bzcat, but the prose sentence after .PP adds
  // nothing although it holds a "\-". In mdoc, a .Nm behind the next .Sh no longer counts.
  const Case cases[] = {
      {"man: names before the separator",
       ".SH NAME\nsystemd, init \\- systemd system and service manager\n",
       {"systemd", "init"}},
      {"man: escapes and fonts in names, a name twice, case ignored",
       ".SH NAME\n\\fBerr\\fP, \\fIverr\\fR,\nwarn\\-x, ERR, err \\- errors\n",
       {"err", "verr", "warn-x"}},
      {"man: names with colons and dots, quoted as pod2man leaves them",
       ".SH NAME\nttk::button, fsck.fat, \"Try::Tiny\" \\- x\n",
       {"ttk::button", "fsck.fat", "Try::Tiny"}},
      {"man: the names of later lines broken with .br",
       ".SH NAME\nbzip2, bunzip2 \\- a compressor\n.br\nbzcat \\- to stdout\n"
       ".br\nbzip2recover \\- recovers\n.SH X\n",
       {"bzip2", "bunzip2", "bzcat", "bzip2recover"}},
      {"man: a paragraph of prose after the line adds no names",
       ".SH NAME\nfoo \\- bar\n.PP\nSee the notes below \\- they matter\n",
       {"foo"}},
      {"man: .PP inside the list",
       ".SH NAME\nOSSL_a, OSSL_b,\n.PP\nOSSL_c \\- logging\n.SH X\n",
       {"OSSL_a", "OSSL_b", "OSSL_c"}},
      {"raw en dash",
       ".SH NOM\nepoll \xe2\x80\x93 Notifications\n", {"epoll"}},
      {"mdoc: every .Nm, punctuation and macros left out",
       ".Sh NAME\n.Nm funopen ,\n.Nm fropen ,\n.Nm fwopen Ns\n\\(em\n"
       ".Nd open a stream\n.Sh SYNOPSIS\n.Nm not_this\n",
       {"funopen", "fropen", "fwopen"}},
      {"mdoc without .Nd", ".Sh NAME\n.Nm rup ,\n.Nm rup2\nshow status\n",
       {"rup", "rup2"}},
      {"no separator: no names", ".SH NAME\nfoo bar\n.SH X\n", {}},
      {"no NAME section", ".TH X 1\ntext\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole vectors checks the number and the order of the names as well as their
    // spelling.
    EXPECT_EQ(namesection::page_from_source(c.source).names, c.names);
  }
}

TEST(namesection, interpolates_strings_of_the_page_and_predefined_ones) {
  // Strings are replaced before the separator is looked for, which is why a string that holds "\-"
  // can split the line. In the quote row, .ds stores two blanks and "two blanks", .as appends "
  // after", and the run of blanks then shrinks to one, giving "[ two blanks after]". Conditions
  // are decided as for nroff: "n" holds and "t" does not, so ".ie t" is passed over and its .el
  // defines Aq as "!". A string that refers to itself has to end and leaves nothing behind, hence
  // "xyz".
  const SourceCase cases[] = {
      // DocBook's preamble: the apostrophe string, defined under a
      // condition for groff and its alternative.
      {"groupmems-like \\*(Aq",
       "'\\\" t\n.ie \\n(.g .ds Aq \\(aq\n.el       .ds Aq '\n.SH \"NAME\"\n"
       "groupmems \\- administer members of a user\\*(Aqs primary group\n"
       ".SH \"SYNOPSIS\"\n",
       "administer members of a user's primary group"},
      {"the other branch of the condition",
       ".ie t .ds Aq \\(cq\n.el .ds Aq !\n.SH NAME\nx \\- a\\*(Aqb\n", "a!b"},
      {"\\*(Aq that the page does not define",
       ".SH NAME\ngit-shortlog \\- Summarize \\*(Aqgit log\\*(Aq output\n",
       "Summarize 'git log' output"},
      {"one-letter and long names",
       ".ds x ex\n.ds long-name the long one\n.SH NAME\nn \\- \\*x and "
       "\\*[long-name]\n",
       "ex and the long one"},
      {"a value kept from its leading quote on, and appended to",
       ".ds Q \"  two blanks\n.as Q \" after\n.SH NAME\nn \\- [\\*Q]\n",
       "[ two blanks after]"},
      // \\*(ou takes two letters: "ter" is text.
      {"a string holding a string and an escape",
       ".ds in \\fBinner\\fP\n.ds out <\\*(in>\n.SH NAME\nn \\- \\*[out] "
       "\\*(outer\n",
       "<inner> ter"},
      {"a string holding the separator",
       ".ds D \\-\n.SH NAME\nname \\*D what it does\n", "what it does"},
      {"pod2man's quote strings, defined in blocks for nroff",
       ".ie n \\{\\\n.    ds C` \"\"\n.    ds C' \"\"\n'br\\}\n.el\\{\\\n"
       ".    ds C`\n.    ds C'\n'br\\}\n.SH \"NAME\"\nPod::Foo \\- the "
       "\\*(C`foo\\*(C' module\n.SH \"SYNOPSIS\"\n",
       "the \"foo\" module"},
      {"a string that refers to itself ends",
       ".ds a \\*a\\*a\\*a\\*a\n.ds b \\*b\\*b\n.SH NAME\nn \\- x\\*ay\\*bz\n",
       "xyz"},
      {"an escaped backslash before a star is no string",
       ".ds a no\n.SH NAME\nn \\- a\\\\*ab\n", "a\\*ab"},
      {"predefined glyphs and strings",
       ".SH NAME\nn \\- \\(aq\\[aq]\\(lq\\(rq \\*(lq\\*(rq \\*R \\(em \\[u00E9]"
       " \\C'em'\n",
       "''\"\" \"\" (R) - \xc3\xa9 -"},
      {"accented letters of translated pages",
       ".SH NOM\nn \\- d\\('efinit les param\\(`etres, \\(:u \\[:o] \\(,c "
       "\\(ss\n",
       "d\xc3\xa9"
       "finit les param\xc3\xa8tres, \xc3\xbc \xc3\xb6 \xc3\xa7 "
       "\xc3\x9f"},
      {"a condition whose block does not run hides its text",
       ".SH NAME\n.if t \\{\\\nnot \\- this\n.\\}\nthat \\- one\n.SH X\n",
       "one"},
  };
  check_sources(std::begin(cases), std::end(cases));
}

TEST(namesection, finds_separators_behind_fonts_and_sizes) {
  // Font and size escapes take no room, so the blank that makes a dash a separator may stand on
  // the far side of one: in "fp-fix-timestamps \fP- helper" the blank comes before \fP. A
  // backslash at the end of a text line joins the next line to it, but one at the end of a comment
  // does not, or the line with "foo \- one" would vanish into the comment.
  const SourceCase cases[] = {
      {"fp-fix-timestamps-like \\fP-",
       ".SH NAME\n\\fBfp-fix-timestamps \\fP- helper script for Free Pascal\n"
       "\\fB\n.SH SYNOPSIS\n",
       "helper script for Free Pascal"},
      {"bold separator", ".SH NAME\nfoo \\fB\\-\\fR bar\n", "bar"},
      {"font by name", ".SH NAME\n\\f[B]foo\\f[] \\f(CW\\-\\fP bar\n", "bar"},
      {"size escapes around the name",
       ".SH NAME\n\\s-1FOO\\s0 \\- the \\s-1FOO\\s+1 \\s(10tool\\s0\n",
       "the FOO tool"},
      {"a name list over several lines with fonts",
       ".SH NAME\n\\fBa\\fR,\n\\fBb\\fR,\n\\fBc\\fR\n\\- three\n", "three"},
      {"a line continued by a backslash", ".SH NAME\nfoo \\- one \\\ntwo\n",
       "one two"},
      {"a comment's backslash continues nothing",
       ".SH NAME\n.\\\" a comment \\\nfoo \\- one\n", "one"},
  };
  check_sources(std::begin(cases), std::end(cases));
}

TEST(namesection, prints_mdoc_inline_macros) {
  // Inline macros are turned into the text a reader would see. "Xr ls 1 ," becomes "ls(1),", with
  // the punctuation moved behind the macro's output, and "Fn open path flags ;" becomes
  // "open(path, flags);". An Ar without arguments prints "file ...". Ns drops the blank that would
  // otherwise follow, so "Fl Ns Ar n" gives "-n", and a .Nm without an argument repeats the page's
  // first name.
  const SourceCase cases[] = {
      {"getnetpath-like .Pa and .Ev lines",
       ".Sh NAME\n.Nm getnetpath ,\n.Nm setnetpath\n.Nd get\n"
       ".Pa /etc/netconfig\nentry corresponding to\n.Ev NETPATH\n"
       "component\n.Sh SYNOPSIS\n",
       "get /etc/netconfig entry corresponding to NETPATH component"},
      {"rpc_clnt_create-like .Vt after a quoted .Nd",
       ".Sh NAME\n.Nm rpc_clnt_create ,\n.Nm clnt_control\n"
       ".Nd \"library routines for dealing with\"\n.Vt CLIENT\nhandles\n"
       ".Sh SYNOPSIS\n",
       "library routines for dealing with CLIENT handles"},
      {"macros called inside .Nd",
       ".Sh NAME\n.Nm x\n.Nd see Xr ls 1 , Fn open path flags ; and Ar\n",
       "see ls(1), open(path, flags); and file ..."},
      // An enclosure takes the rest of its line, up to the punctuation at
      // its end.
      {"quotes and parentheses",
       ".Sh NAME\n.Nm x\n.Nd a Dq quoted Em word , then Pq aside .\n",
       "a \"quoted word, then (aside)\"."},
      {"font macros on lines of their own",
       ".Sh NAME\n.Nm x\n.Nd the\n.Sy bold\nand\n.Li literal\n.Em words\n"
       ".Sh X\n",
       "the bold and literal words"},
      {"the page's own name from .Nm",
       ".Sh NAME\n.Nm ffi_prep_cif\n.Nd Prepare a\n.Nm ffi_cif\n"
       "structure for\n.Nm\n.\n.Sh SYNOPSIS\n",
       "Prepare a ffi_cif structure for ffi_prep_cif"},
      {"flags, open and close marks, no space",
       ".Sh NAME\n.Nm x\n.Nd run Fl v Fl Ns Ar n Oo Ar opt Oc Do done Dc\n",
       "run -v -n [opt] \"done\""},
      {"operating systems", ".Sh NAME\n.Nm x\n.Nd from Bx 4.4 and Ux\n",
       "from BSD 4.4 and UNIX"},
      {"an apostrophe", ".Sh NAME\n.Nm x\n.Nd the Xr ls 1 Ap s output\n",
       "the ls(1)'s output"},
  };
  check_sources(std::begin(cases), std::end(cases));
}

TEST(namesection, name_section_far_down_is_not_looked_for) {
  // These are 3000 empty lines but also just 3000 bytes, far less than the 100 KiB that near.1
  // below has in front of a section that is found. What puts the section out of reach here is the
  // number of lines, not the size.
  std::string source(3000, '\n');
  source += ".SH NAME\nfoo \\- too far\n";
  EXPECT_EQ(namesection::whatis_from_source(source), "");
}

// A stub is a page whose one piece of content is a .so request. Comments, blank lines and a lone
// "." do not count as content, but any other request before or after the .so makes the page an
// ordinary one with an empty so_target.
TEST(namesection, detects_so_stubs) {
  struct Case {
    const char* what;
    const char* source;
    const char* target;
  };
  // The target comes back as written, without the trailing comment, the carriage return or the
  // newline: ".so man3/stpcpy.3 \" comment" gives "man3/stpcpy.3". The path is not looked up, so
  // none of these files has to exist.
  const Case cases[] = {
      {"queue(3)-like stub", ".so man7/queue.7\n", "man7/queue.7"},
      {"comments and blank lines around it",
       ".\\\" a stub\n\n.so man3/stpcpy.3 \\\" comment\n.\n", "man3/stpcpy.3"},
      {"no newline at the end", ".so man2/x.2", "man2/x.2"},
      {"CRLF", ".so man4/tty_ioctl.4\r\n", "man4/tty_ioctl.4"},
      {"a page that includes a macro file first is no stub",
       ".so man.macros\n.TH X 1\n.SH NAME\nx \\- y\n", ""},
      {"a .so after other content", ".TH X 1\n.so man7/x.7\n", ""},
      {".so without a file", ".so\n", ""},
      {"a page without .so", ".TH X 1\n.SH NAME\nx \\- y\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageText got = namesection::page_from_source(c.source);
    EXPECT_EQ(got.so_target, c.target);
    // Not being a stub is no failure, so error stays 0 in the rows with an empty target too.
    EXPECT_EQ(got.error, 0);
  }
  // The same page as in the table's macro file row. Its leading .so must neither make it a stub
  // nor keep the NAME section behind it from being read.
  EXPECT_EQ(namesection::page_from_source(
                ".so man.macros\n.TH X 1\n.SH NAME\nx \\- y\n")
                .whatis,
            "y");
}

// The output of a compressor command given text on its standard input.
std::string compressed(const std::string& command, const std::string& text,
                       const testutil::TempDir& dir) {
  // Each call overwrites the same file "input" in the caller's directory. That works because the
  // output is returned as a string before the next call, but no page under test may use this name.
  testutil::write_file(dir.file("input"), text);
  testutil::ShellResult r =
      testutil::run_shell(command + " < '" + dir.file("input") + "'");
  // A non-void function cannot use ASSERT, so a compressor that is missing or fails is recorded
  // here with its command, and the test goes on with whatever output there was.
  EXPECT_EQ(r.status, 0) << command;
  return r.out;
}

TEST(namesection, reads_pages_of_every_compression) {
  testutil::TempDir dir("namesection");
  // One page text serves the whole table, so each row expects the same description and differs
  // just in how the bytes are packed.
  std::string text = tree_fixture::source("foo", "the foo page");
  struct Case {
    const char* file;
    std::string data;
  };
  // The .Z and .lz rows are made in-process by handing a libarchive filter function to the
  // fixture, so they need no command for these formats. The text of members.1.gz is cut after 20
  // bytes without regard to line ends, so the reader has to join the output of both members into
  // one stream before it splits lines. The long line holds 100004 bytes before its newline.
  const Case cases[] = {
      {"plain.1", text},
      {"gzip.1.gz", compressed("gzip -c", text, dir)},
      {"bzip2.1.bz2", compressed("bzip2 -c", text, dir)},
      {"xz.1.xz", compressed("xz -c", text, dir)},
      {"lzma.1.lzma", compressed("xz --format=lzma -c", text, dir)},
      {"zstd.1.zst", compressed("zstd -q -c", text, dir)},
      {"compress.1.Z",
       tree_fixture::compress(archive_write_add_filter_compress, text)},
      {"lzip.1.lz",
       tree_fixture::compress(archive_write_add_filter_lzip, text)},
      // Content decides, not the name.
      {"gzip-named-plain.1", compressed("gzip -c", text, dir)},
      {"plain-named-gzip.1.gz", text},
      // Pages of several members, as concatenated gzip files are.
      {"members.1.gz", compressed("gzip -c", text.substr(0, 20), dir) +
                           compressed("gzip -c", text.substr(20), dir)},
      // A long first line is read whole, across blocks.
      {"long-line.1.xz",
       compressed("xz -c", ".\\\" " + std::string(100000, 'x') + "\n" + text,
                  dir)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testutil::write_file(dir.file(c.file), c.data);
    PageText got = namesection::read_page(dir.file(c.file));
    EXPECT_EQ(got.error, 0) << strerror(got.error);
    EXPECT_EQ(got.whatis, "the foo page");
    // A full page must not be taken for a stub, whatever its compression.
    EXPECT_EQ(got.so_target, "");
  }

  // The NAME section in the second member, the first one padded (with a
  // gzip header's extra field) to every size around the end of the first
  // read block (8 KiB), so that the second member's header is met whole,
  // cut after its first byte, or just behind a block.
  std::mt19937 random(7);
  // Filler for the first member, made of roff comments so that it declares nothing. A line is 4 +
  // 60 + 1 = 65 bytes, and the loop stops at 47 lines or 3055 bytes. Random characters from '!' to
  // 'z' compress badly, but the member still stays well below 8188 bytes, which leaves room for
  // the padding. The fixed seed gives the same bytes on each run.
  std::string noise;
  while (noise.size() < 3000) {
    noise += ".\\\" ";
    for (int i = 0; i < 60; ++i) noise += static_cast<char>('!' + random() % 90);
    noise += '\n';
  }
  const std::string plain_member = compressed("gzip -c", noise, dir);
  // padded_to() overwrites this flags byte and puts the extra field right behind the ten fixed
  // header bytes. If gzip had set a flag, the header would hold further fields and the patched
  // member would be malformed. Reading from standard input gives gzip no file name to store.
  ASSERT_EQ(plain_member[3], 0) << "gzip -c set header flags";
  // Returns the member grown to exactly size bytes by means of a header field that decoders skip.
  // The compressed data and its checksum stay as they are, since the checksum covers the
  // uncompressed text and not the header.
  auto padded_to = [&](std::size_t size) {
    // The 2 is for the length field itself. The size must be at least plain_member.size() + 2, or
    // the unsigned subtraction wraps, and the result must fit into 16 bits. With a member of 2700
    // bytes and a size of 8192, extra is 5490.
    std::size_t extra = size - plain_member.size() - 2;
    // Keeps the first three bytes, replaces the flags byte by 4, which announces an extra field,
    // and keeps the six bytes up to the end of the fixed header. Then come the length, low byte
    // first (5490 is 0x1572, so 0x72 and 0x15), the padding and the old compressed data.
    return plain_member.substr(0, 3) + '\x04' + plain_member.substr(4, 6) +
           static_cast<char>(extra & 0xff) + static_cast<char>(extra >> 8) +
           std::string(extra, 'p') + plain_member.substr(10);
  };
  const std::string rest = compressed("gzip -c", text, dir);
  // With blocks of 8192 bytes, sizes 8188 to 8191 leave four to one bytes of the second member in
  // the first block. At 8191 the two magic bytes of its header are split between blocks, at 8192
  // the member starts exactly at the second block, and the larger sizes start it inside that
  // block.
  for (std::size_t size = 8188; size < 8196; ++size) {
    SCOPED_TRACE("first member of " + std::to_string(size) + " bytes");
    std::string first = padded_to(size);
    // Guards the arithmetic of padded_to(): with a wrong size the loop would still pass but no
    // longer meet the block boundary.
    ASSERT_EQ(first.size(), size);
    testutil::write_file(dir.file("split.1.gz"), first + rest);
    PageText got = namesection::read_page(dir.file("split.1.gz"));
    EXPECT_EQ(got.error, 0) << strerror(got.error);
    EXPECT_EQ(got.whatis, "the foo page");
  }
  // Bytes behind the last member that begin none are no page text, as
  // gzip -d ignores them; the page ends with its member.
  const std::string last_section = ".TH X 1\n.SH NAME\nfoo \\- the foo page\n";
  // The page ends inside its NAME section, so stray bytes taken for text would show up at the end
  // of the description. "\x1f" is the first byte of a gzip header with nothing after it, which
  // must not be taken for the start of a further member. The NULs need the constructor with a
  // count, since a C string would end at the first one.
  for (const std::string& behind : {std::string("junk"), std::string("\x1f"),
                                    std::string(600, '\0')}) {
    testutil::write_file(dir.file("behind.1.gz"),
                         compressed("gzip -c", last_section, dir) + behind);
    PageText got = namesection::read_page(dir.file("behind.1.gz"));
    // The message gives the length and not the bytes themselves, which are partly unprintable.
    EXPECT_EQ(got.error, 0) << behind.size() << " bytes behind";
    EXPECT_EQ(got.whatis, "the foo page") << behind.size() << " bytes behind";
  }

  // Stub detection has to work on the decompressed text, just as it does for page_from_source().
  testutil::write_file(dir.file("queue.3.bz2"),
                       compressed("bzip2 -c", ".so man7/queue.7\n", dir));
  PageText stub = namesection::read_page(dir.file("queue.3.bz2"));
  EXPECT_EQ(stub.so_target, "man7/queue.7");
  EXPECT_EQ(stub.whatis, "");

  // A file of no bytes has no header to recognize, while the gzip file has a valid header and
  // trailer around no text. Both count as readable pages without a description, not as errors.
  testutil::write_file(dir.file("empty.1"), "");
  testutil::write_file(dir.file("empty.1.gz"), compressed("gzip -c", "", dir));
  for (const char* empty : {"empty.1", "empty.1.gz"}) {
    PageText got = namesection::read_page(dir.file(empty));
    EXPECT_EQ(got.error, 0) << empty << ": " << strerror(got.error);
    EXPECT_EQ(got.whatis, "") << empty;
  }
}

TEST(namesection, reads_each_kind_of_page_from_its_file) {
  testutil::TempDir dir("namesection");
  // Sets whatis and so_target side by side: a stub row expects the target and no description, the
  // other rows the reverse.
  struct Case {
    const char* file;
    const char* compressor;  // "" for a plain page
    const char* source;
    const char* whatis;
    const char* so_target;
  };
  const Case cases[] = {
      {"man8/groupmems.8.gz", "gzip -c",
       ".ie \\n(.g .ds Aq \\(aq\n.el .ds Aq '\n.SH \"NAME\"\ngroupmems \\- "
       "administer members of a user\\*(Aqs primary group\n.SH SYNOPSIS\n",
       "administer members of a user's primary group", ""},
      {"man3/queue.3.bz2", "bzip2 -c", ".so man7/queue.7\n", "",
       "man7/queue.7"},
      {"man3/getnetpath.3t.xz", "xz -c",
       ".Sh NAME\n.Nm getnetpath\n.Nd get\n.Pa /etc/netconfig\nentry for\n"
       ".Ev NETPATH\n.Sh SYNOPSIS\n",
       "get /etc/netconfig entry for NETPATH", ""},
      {"man3/rpc_clnt_create.3t.lzma", "xz --format=lzma -c",
       ".Sh NAME\n.Nm rpc_clnt_create\n.Nd \"routines for\"\n.Vt CLIENT\n"
       "handles\n.Sh SYNOPSIS\n",
       "routines for CLIENT handles", ""},
      {"man1/fp-fix-timestamps.1.zst", "zstd -q -c",
       ".SH NAME\n\\fBfp-fix-timestamps \\fP- helper script\n\\fB\n.SH X\n",
       "helper script", ""},
      {"man1/plain.1", "", ".TH P 1\n.SH NAME\nplain \\- a plain page\n",
       "a plain page", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The first four characters are the directory, as in "man8", so a row in a directory with a
    // longer name would need this changed. Several rows share man1 and man3, so make_dirs() is
    // called again for directories that already exist.
    tree_fixture::make_dirs(dir.file(std::string(c.file).substr(0, 4)));
    // An empty compressor string starts with its terminating NUL, which is false here and selects
    // the plain text.
    testutil::write_file(dir.file(c.file),
                         *c.compressor ? compressed(c.compressor, c.source, dir)
                                       : std::string(c.source));
    PageText got = namesection::read_page(dir.file(c.file));
    EXPECT_EQ(got.error, 0) << strerror(got.error);
    EXPECT_EQ(got.whatis, c.whatis);
    EXPECT_EQ(got.so_target, c.so_target);
  }
}

TEST(namesection, reads_an_open_page_from_its_offset_and_leaves_it_open) {
  testutil::TempDir dir("namesection");
  // "junk before" and its newline are 12 bytes, the offset that the lseek below moves to. The two
  // have to change together.
  std::string text = "junk before\n" + tree_fixture::source("x", "from fd");
  testutil::write_file(dir.file("page.1"), text);
  int fd = open(dir.file("page.1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 12, SEEK_SET), 12);
  PageText got = namesection::read_page(fd);
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.whatis, "from fd");
  // fcntl() would return -1 for a closed descriptor and 0 if the close-on-exec flag had been lost,
  // so one comparison covers both.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open, unchanged
  close(fd);
}

// A bounded read ends after a fixed amount of input, whatever the page
// holds.  The file offset of the descriptor shows how far it read.
off_t bytes_read(const std::string& path, PageText* got) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open matters beyond this line: lseek() on a bad descriptor returns -1, and that would
  // satisfy the upper bounds that the callers check.
  EXPECT_GE(fd, 0) << path;
  *got = namesection::read_page(fd);
  // Asks for the offset without moving it, and has to come before close(). For a compressed page
  // the offset counts compressed bytes taken from the file, not the text they expand to.
  off_t at = lseek(fd, 0, SEEK_CUR);
  close(fd);
  return at;
}

// Decompression costs the build most of its time: a gzip page is read and
// decompressed only as far as its NAME section, not the rest of the page
// behind it (here 2 MiB of text that does not compress much).
TEST(namesection, reads_a_gzip_page_only_as_far_as_its_name_section) {
  testutil::TempDir dir("namesection");
  std::mt19937 random(11);
  // The NAME section comes first and the random text after it, so the reader has what it needs
  // near the start of the file.
  std::string text = tree_fixture::source("foo", "the foo page");
  while (text.size() < 2 * 1024 * 1024) {
    // Each line is 70 random letters and a newline. A choice of 26 letters carries about 4.7 bits
    // per byte, so the compressed file stays larger than 1 MiB and a reader that went on to the
    // end would miss the bound below by far.
    for (int i = 0; i < 70; ++i)
      text += static_cast<char>('a' + random() % 26);
    text += '\n';
  }
  testutil::write_file(dir.file("long.1.gz"), compressed("gzip -c", text, dir));
  PageText got;
  // The bound equals one read block of 8 KiB, so even a second block would fail the test.
  EXPECT_LE(bytes_read(dir.file("long.1.gz"), &got), 8 * 1024);
  EXPECT_EQ(got.error, 0) << strerror(got.error);
  EXPECT_EQ(got.whatis, "the foo page");
}

TEST(namesection, reads_a_bounded_amount_of_any_page) {
  testutil::TempDir dir("namesection");
  // Typed as off_t so that 16 * 1024 * kMiB below is computed in off_t and not in int, which could
  // not hold 16 GiB.
  constexpr off_t kMiB = 1024 * 1024;
  // Shared by the checks below. Each read assigns a whole new result, so nothing carries over from
  // one page to the next.
  PageText got;

  // A page of NULs: plain, gzip, and a short one (empty lines to the
  // reader, once a fault with them).
  std::string nuls(8192, '\0');
  testutil::write_file(dir.file("nul.1"), nuls);
  testutil::write_file(dir.file("nul.1.gz"), compressed("gzip -c", nuls, dir));
  // The length 4 is needed because the literal has a NUL inside: without it the string would end
  // after the two newlines. The result is a line that starts with 100 NULs, an empty line and a
  // line holding a single NUL.
  testutil::write_file(dir.file("nul-lines.1"),
                       std::string(100, '\0') + std::string("\n\n\0\n", 4));
  for (const char* page : {"nul.1", "nul.1.gz", "nul-lines.1"}) {
    got = namesection::read_page(dir.file(page));
    EXPECT_EQ(got.error, 0) << page;
    EXPECT_EQ(got.whatis, "") << page;
  }

  // A 16 GiB sparse file, plain.
  int fd = open(dir.file("sparse.1").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Extending an empty file with ftruncate() writes no data, so the file takes up hardly any disk
  // space, yet reading it yields 16 GiB of zeros. A reader without a limit would go through them
  // all in search of a line end.
  ASSERT_EQ(ftruncate(fd, 16 * 1024 * kMiB), 0) << strerror(errno);
  close(fd);
  EXPECT_LE(bytes_read(dir.file("sparse.1"), &got), kMiB);
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.whatis, "");

  // Compression bombs: 1 GiB of zeros as gzip members, and as zstd frames,
  // each 16 MiB.
  std::string zeros_gz =
      compressed("head -c 16777216 /dev/zero | gzip -c", "", dir);
  std::string zeros_zst =
      compressed("head -c 16777216 /dev/zero | zstd -q -c", "", dir);
  std::string bomb_gz, bomb_zst;
  for (int i = 0; i < 64; ++i) {
    bomb_gz += zeros_gz;
    bomb_zst += zeros_zst;
  }
  testutil::write_file(dir.file("bomb.1.gz"), bomb_gz);
  testutil::write_file(dir.file("bomb.1.zst"), bomb_zst);
  for (const char* page : {"bomb.1.gz", "bomb.1.zst"}) {
    SCOPED_TRACE(page);
    EXPECT_LT(bytes_read(dir.file(page), &got), 64 * 1024);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.whatis, "");
  }

  // Input that decompresses to nothing: empty gzip members, 4 MiB of them.
  std::string empty_member = compressed("gzip -c", "", dir);
  std::string nothing;
  // An empty member takes up input but adds no text, so a limit on decompressed bytes alone would
  // never be reached. The file is four times as long as the bound below, which shows that the
  // input is counted as well. The cast avoids comparing a signed number with an unsigned one.
  while (nothing.size() < 4 * static_cast<std::size_t>(kMiB)) {
    nothing += empty_member;
  }
  testutil::write_file(dir.file("nothing.1.gz"), nothing);
  EXPECT_LE(bytes_read(dir.file("nothing.1.gz"), &got), kMiB);
  EXPECT_EQ(got.whatis, "");

  // The limit counts bytes, not lines: a NAME section behind one line of
  // 300 KiB is past it, one behind 100 KiB is not.
  testutil::write_file(dir.file("far.1"), std::string(300 * 1024, 'x') + "\n" +
                                              tree_fixture::source("x", "far"));
  testutil::write_file(
      dir.file("near.1"),
      std::string(100 * 1024, 'x') + "\n" + tree_fixture::source("x", "near"));
  // The two pages bracket the limit instead of fixing it: it may move between 100 KiB and 300 KiB
  // without a change here. Both have a single line before the page proper, so a limit on lines
  // cannot explain the difference.
  EXPECT_EQ(namesection::read_page(dir.file("far.1")).whatis, "");
  EXPECT_EQ(namesection::read_page(dir.file("near.1")).whatis, "near");
}

TEST(namesection, reports_pages_that_cannot_be_read) {
  testutil::TempDir dir("namesection");
  std::string text = tree_fixture::source("foo", "the foo page");

  // Failures come back as an errno value in the result, next to an empty description, so a caller
  // can tell an unreadable page from one without a NAME section.
  PageText got = namesection::read_page(dir.file("missing.1"));
  EXPECT_EQ(got.error, ENOENT);
  EXPECT_EQ(got.whatis, "");

  tree_fixture::make_dirs(dir.file("dir.1"));
  // A directory can be opened for reading and fails at the first read, so this checks that errors
  // of read() are passed on as well as those of open().
  EXPECT_EQ(namesection::read_page(dir.file("dir.1")).error, EISDIR);

  EXPECT_EQ(namesection::read_page(-1).error, EBADF);

  // Damaged compressed data, before the NAME section is over.
  std::string gz = compressed("gzip -c", text, dir);
  // The ten header bytes stay intact so that the file is still recognized as gzip and fails in the
  // decoder. With a damaged header it could pass for a plain page, which would be no error.
  std::string damaged = gz.substr(0, 10) + std::string(gz.size() - 10, '\x55');
  testutil::write_file(dir.file("damaged.1.gz"), damaged);
  std::string xz = compressed("xz -c", text, dir);
  testutil::write_file(dir.file("truncated.1.xz"), xz.substr(0, xz.size() / 2));
  for (const char* page : {"damaged.1.gz", "truncated.1.xz"}) {
    got = namesection::read_page(dir.file(page));
    // Broken data and data that ends too early both come out as EIO, whichever format they are in,
    // and no partly read description is returned.
    EXPECT_EQ(got.error, EIO) << page << ": " << strerror(got.error);
    EXPECT_EQ(got.whatis, "") << page;
  }

  // A page its reader may not open, as an unprivileged user sees it.
  testutil::write_file(dir.file("locked.1"), text);
  ASSERT_EQ(chmod(dir.file("locked.1").c_str(), 0), 0);
  // Lets another user pass through the directory, so that the refusal comes from the mode of the
  // file and not from that of the directory around it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Root may read a file whatever its mode, so the check has to run without root's rights. A
  // process that has given them up for good cannot take them back, hence the child, which leaves
  // the test process as it was.
  testutil::ChildResult child = testutil::run_in_child([&] {
    // The group has to be changed first, because after setuid() the process no longer has the
    // right to change it. A run that is not root skips both calls, as mode 0 already keeps the
    // file's owner out.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(100);
    }
    // The exit code carries the errno value to the parent, which works because EACCES fits into
    // the eight bits of an exit status. _exit() leaves without running destructors or exit
    // handlers, so the child does not clean up what the parent still uses.
    _exit(namesection::read_page(dir.file("locked.1")).error);
  });
  // 100 is the child's own mark for a failed drop of privileges. Checking it first keeps that case
  // from being read as a wrong error from read_page().
  ASSERT_NE(child.exit_code(), 100) << "cannot drop root privileges";
  EXPECT_EQ(child.exit_code(), EACCES) << child.describe();
}

}  // namespace

namespace {

// What a page's NAME section declares: its description, and each name
// with the description of its own line.
struct Declared {
  const char* what;
  const char* source;
  const char* coding;  // of the hierarchy, "" for none
  const char* whatis;
  // In the order the page lists them. A name whose own line has no description is expected with
  // the page's first one.
  std::vector<std::pair<std::string, std::string>> names;
};

// Works like check_sources() but goes through page_from_source() with a coding, and also compares
// each name's description.
void check_declared(const Declared* begin, const Declared* end) {
  for (const Declared* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->what);
    PageText got = namesection::page_from_source(c->source, c->coding);
    EXPECT_EQ(got.whatis, c->whatis);
    // names and descriptions are parallel vectors, matched by index. This has to be an ASSERT,
    // since the loop below would read past the end of a shorter descriptions vector; it also ends
    // the check for the remaining rows.
    ASSERT_EQ(got.descriptions.size(), got.names.size());
    std::vector<std::pair<std::string, std::string>> names;
    // Puts each name and its description into one pair, so that a single comparison shows both
    // when they differ.
    for (std::size_t i = 0; i < got.names.size(); ++i)
      names.emplace_back(got.names[i], got.descriptions[i]);
    EXPECT_EQ(names, c->names);
  }
}

}  // namespace

// The description is what the NAME section says, found where the page
// puts its separator: a page without a NAME section has neither
// description nor names (its SYNOPSIS is not one), a dash inside a word
// separates nothing, and the names keep their blanks.
TEST(namesection, takes_the_description_only_where_the_page_declares_it) {
  // Both branches define a string called "--". The nroff branch is the one that runs and makes it
  // "\(*W-", and the .tr line has roff print "\(*W" as "-". The title line in rubydoc holds no
  // literal separator, so "\*(--" has to end up as one.
  const char* pod_preamble =
      ".tr \\(*W-\n.ds C+ "
      "C\\v'-.1v'\\h'-1p'\\s-2+\\h'-1p'+\\s0\\v'.1v'\\h'-1p'\n"
      ".ie n \\{\\\n.    ds -- \\(*W-\n.    ds PI pi\n.\\}\n.el \\{\\\n"
      ".    ds -- \\|\\(em\\|\n.\\}\n";
  // A named variable because its table row keeps just the pointer from c_str(): the string must
  // live, unchanged, until check_declared() has returned.
  const std::string rubydoc =
      std::string(pod_preamble) +
      ".SH \"NOME\"\n.IX Header \"NOME\"\nLocale::Po4a::RubyDoc \\*(-- "
      "Converte dati Ruby Document da/a file \\s-1PO\\s0\n"
      ".SH \"DESCRIZIONE\"\n";
  // A dash needs a blank behind it but not before it: "perldata\- Perl" separates, "foo\-bar
  // baz\-qux" does not. A colon counts when it ends the first word, as in "Locale::Po4a::Chooser:
  // manage", but not in "foo bar: baz". The name list is split at commas and not at blanks, which
  // keeps "struct berval" and "CREATE TABLE" whole. "domainname \-" has no text of its own and
  // takes over "show the name".
  const Declared cases[] = {
      {"no NAME section: SYNOPSIS first, prose after it",
       ".TH RANGER 1\n.SH \"SYNOPSIS\"\n.IX Header "
       "\"SYNOPSIS\"\n\\fBranger\\fR "
       "[\\fB\\-\\-version\\fR] [\\fB\\-\\-help\\fR] [\\fB\\-\\-debug\\fR]\n"
       ".SH \"DESCRIPTION\"\nranger \\- a file manager, they say\n"
       ".SH RESOURCES\nfoo \\- bar\n",
       "",
       "",
       {}},
      {"a NAME section after another section",
       ".SH SYNOPSIS\nfoo [\\-x]\n.SH NAME\nfoo \\- does foo\n.SH X\n",
       "",
       "does foo",
       {{"foo", "does foo"}}},
      {"a dash inside a word, no separator",
       ".SH NAME\nfoo\\-bar baz\\-qux\n.SH X\n",
       "",
       "",
       {}},
      {"an escaped dash right behind the name",
       ".SH \"NAME\"\nperldata\\- Perl data types\n.SH X\n",
       "",
       "Perl data types",
       {{"perldata", "Perl data types"}}},
      {"po4a's \"Module: text\" with a dash inside a word",
       ".SH "
       "\"\xd0\x9d\xd0\x90\xd0\x97\xd0\x92\xd0\x90\xd0\x9d\xd0\x98\xd0\x95\"\n"
       ".IX Header \"x\"\nLocale::Po4a::Dia: \xd0\xbf\xd1\x80\xd0\xb5\xd0\xbe"
       "\xd0\xb1\xd1\x80\xd0\xb0\xd0\xb7\xd0\xbe\xd0\xb2\xd0\xb0\xd0\xbd\xd0"
       "\xb8"
       "\xd0\xb5 Dia \xd0\xb8\xd0\xb7/\xd0\xb2 "
       "PO\\-\xd1\x84\xd0\xb0\xd0\xb9\xd0"
       "\xbb\xd1\x8b\n.SH \"X\"\n",
       "",
       "\xd0\xbf\xd1\x80\xd0\xb5\xd0\xbe\xd0\xb1\xd1\x80\xd0\xb0\xd0\xb7\xd0"
       "\xbe"
       "\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xb8\xd0\xb5 Dia \xd0\xb8\xd0\xb7/\xd0\xb2 "
       "PO-\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb\xd1\x8b",
       {{"Locale::Po4a::Dia",
         "\xd0\xbf\xd1\x80\xd0\xb5\xd0\xbe\xd0\xb1\xd1\x80\xd0\xb0\xd0\xb7\xd0"
         "\xbe\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xb8\xd0\xb5 Dia \xd0\xb8\xd0\xb7/"
         "\xd0\xb2 PO-\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb\xd1\x8b"}}},
      {"po4a's \"Module: text\" without any dash",
       ".SH NAME\nLocale::Po4a::Chooser: manage po4a modules\n.SH X\n",
       "",
       "manage po4a modules",
       {{"Locale::Po4a::Chooser", "manage po4a modules"}}},
      {"a colon later in the line is no separator",
       ".SH NAME\nfoo bar: baz\n.SH X\n",
       "",
       "",
       {}},
      {"pod2man's \\*(-- string",
       rubydoc.c_str(),
       "",
       "Converte dati Ruby Document da/a file PO",
       {{"Locale::Po4a::RubyDoc", "Converte dati Ruby Document da/a file PO"}}},
      {"each line's names get that line's description",
       ".TH PBFIFO 8\n.SH NAME\npfifo \\- Packet limited First In, First Out "
       "queue\n.P\nbfifo \\- Byte limited First In, First Out queue\n\n"
       ".SH SYNOPSIS\n",
       "",
       "Packet limited First In, First Out queue",
       {{"pfifo", "Packet limited First In, First Out queue"},
        {"bfifo", "Byte limited First In, First Out queue"}}},
      {"a later line without a description of its own",
       ".SH NAME\nhostname \\- show the name\n.br\ndomainname \\-\n.SH X\n",
       "",
       "show the name",
       {{"hostname", "show the name"}, {"domainname", "show the name"}}},
      {"names with blanks",
       ".SH NAME\nber_int_t, struct berval, BerValue \\- OpenLDAP LBER types\n"
       ".SH LIBRARY\n",
       "",
       "OpenLDAP LBER types",
       {{"ber_int_t", "OpenLDAP LBER types"},
        {"struct berval", "OpenLDAP LBER types"},
        {"BerValue", "OpenLDAP LBER types"}}},
      {"an SQL command",
       ".SH NAME\nCREATE TABLE \\- \xe5\xae\x9a\xe4\xb9\x89\n",
       "",
       "\xe5\xae\x9a\xe4\xb9\x89",
       {{"CREATE TABLE", "\xe5\xae\x9a\xe4\xb9\x89"}}},
      // A fuzzer's finding: the blanks inside the quotes stayed.
      {"a quoted name with blanks inside its quotes",
       ".SH NAME\n\" Foo::Bar \", baz \\- a module\n",
       "",
       "a module",
       {{"Foo::Bar", "a module"}, {"baz", "a module"}}},
  };
  check_declared(std::begin(cases), std::end(cases));
}

// 8-bit pages come out in UTF-8: by the coding their first line declares,
// else the coding of their hierarchy, else each line as UTF-8 where it is
// valid UTF-8 and as Windows-1252 where it is not.
TEST(namesection, converts_8_bit_pages_from_their_declared_coding) {
  // The KOI8-R hierarchy in the second row would turn \xfc into a Cyrillic letter, so getting
  // "\xc3\xbc" shows that the page's own line wins; the "-unix" ending of the Emacs name is
  // ignored. The b and e of that word are written as \x62\x65 because as letters they would be
  // read as more digits of \xfc. A byte that the declared coding lacks becomes U+FFFD, so "a\xe9z"
  // keeps its two valid letters.
  const Declared cases[] = {
      {"a coding: line",
       ".\\\" -*- coding: ISO-8859-1 -*-\n.SH NAME\nfoo \\- caf\xe9 cr\xe8me\n",
       "",
       "caf\xc3\xa9 cr\xc3\xa8me",
       {{"foo", "caf\xc3\xa9 cr\xc3\xa8me"}}},
      {"a coding: line in Emacs's words, against the hierarchy's",
       ".\\\" -*- mode: nroff; coding: latin-1-unix -*-\n.SH NAME\nfoo \\- "
       "\xfc\x62\x65r\n",
       "KOI8-R",
       "\xc3\xbc\x62\x65r",
       {{"foo", "\xc3\xbc\x62\x65r"}}},
      {"KOI8-R declared",
       ".\\\" coding: KOI8-R\n.SH NAME\nfoo \\- \xc6\xc1\xca\xcc\n",
       "",
       "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb",
       {{"foo", "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"}}},
      {"the hierarchy's coding",
       ".SH NAME\nfoo \\- f\xfcr\n",
       "ISO8859-1",
       "f\xc3\xbcr",
       {{"foo", "f\xc3\xbcr"}}},
      {"a coding: line of UTF-8 against the hierarchy's",
       ".\\\" coding: utf-8\n.SH NAME\nfoo \\- f\xc3\xbcr\n",
       "ISO8859-1",
       "f\xc3\xbcr",
       {{"foo", "f\xc3\xbcr"}}},
      {"a coding that no converter knows: the default",
       ".\\\" coding: no-such-coding\n.SH NAME\nfoo \\- f\xfcr\n",
       "",
       "f\xc3\xbcr",
       {{"foo", "f\xc3\xbcr"}}},
      {"undeclared, valid UTF-8",
       ".SH NAME\nfoo \\- f\xc3\xbcr\n",
       "",
       "f\xc3\xbcr",
       {{"foo", "f\xc3\xbcr"}}},
      {"undeclared 8-bit: Windows-1252, its dash a separator",
       ".SH NOM\nfoo \x96 l'\x93outil\x94 \xe0 faire\n",
       "",
       "l'\xe2\x80\x9coutil\xe2\x80\x9d \xc3\xa0 faire",
       {{"foo", "l'\xe2\x80\x9coutil\xe2\x80\x9d \xc3\xa0 faire"}}},
      {"a byte the declared coding lacks",
       ".\\\" coding: ASCII\n.SH NAME\nfoo \\- a\xe9z\n",
       "",
       "a\xef\xbf\xbdz",
       {{"foo", "a\xef\xbf\xbdz"}}},
  };
  check_declared(std::begin(cases), std::end(cases));

  // Pairs a path with the coding its hierarchy directory names, "" where it names none.
  struct PathCase {
    const char* path;
    const char* coding;
  };
  // What counts is the directory right above man1, from its dot up to an "@": "ru_RU.KOI8-R@latin"
  // gives "KOI8-R". Dots elsewhere must not be taken for a coding, such as those in the file name
  // "fsck.fat.8" or in "v1.2", which lies one level too high. The paths are handled as text, so
  // none of them has to exist.
  const PathCase paths[] = {
      {"/usr/share/man/de.ISO8859-1/man1/ls.1.gz", "ISO8859-1"},
      {"/usr/share/man/ja_JP.eucJP/man1/ls.1", "eucJP"},
      {"/usr/share/man/ru_RU.KOI8-R@latin/man1/ls.1", "KOI8-R"},
      {"/usr/share/man/de/man1/ls.1.gz", ""},
      {"/usr/share/man/man1/fsck.fat.8", ""},
      {"/opt/v1.2/man/man1/ls.1", ""},
      {"ls.1", ""},
  };
  for (const PathCase& p : paths) {
    EXPECT_EQ(namesection::hierarchy_coding(p.path), p.coding) << p.path;
  }
}

// A page file is read in the coding of its hierarchy's directory.
TEST(namesection, reads_a_page_file_in_its_hierarchys_coding) {
  testutil::TempDir dir("namesection-coding");
  tree_fixture::make_dirs(dir.file("de.ISO8859-1/man1"));
  tree_fixture::make_dirs(dir.file("de/man1"));
  // Both files get the same bytes, so any difference comes from the directory name. \xfc is the
  // same letter in ISO 8859-1 and Windows-1252 and could not tell them apart; \x80 can, being a
  // control character in the first and the euro sign in the second.
  const std::string source = ".SH NAME\nfoo \\- f\xfcr \x80\n";
  testutil::write_file(dir.file("de.ISO8859-1/man1/foo.1"), source);
  testutil::write_file(dir.file("de/man1/foo.1"), source);
  // No coding is passed in: read_page() takes it from the path it is given. \x80 therefore comes
  // out as U+0080, which is "\xc2\x80" in UTF-8.
  EXPECT_EQ(namesection::read_page(dir.file("de.ISO8859-1/man1/foo.1")).whatis,
            "f\xc3\xbcr \xc2\x80");
  // "de" names no coding and the page declares none, so the line is judged by itself. It is not
  // valid UTF-8 and is read as Windows-1252, where \x80 is the euro sign, "\xe2\x82\xac".
  EXPECT_EQ(namesection::read_page(dir.file("de/man1/foo.1")).whatis,
            "f\xc3\xbcr \xe2\x82\xac");
}
