// SPDX-License-Identifier: GPL-3.0-or-later
// manidx-example: build and inspect index files of a manual tree with the
// manidx and manutil libraries.  Run without arguments for its usage.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <errno.h>
#include <error.h>
#include <getopt.h>
#include <manidx/indexdb.h>
#include <manutil/cleanup.h>
#include <manutil/debug.h>
#include <manutil/misc.h>
#include <manutil/tempdir.h>
#include <manutil/version.h>
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "examples/indextool.h"
#include "examples/pagetree.h"
#include "gl_list.h"

namespace {

using indextool::kUsage;
constexpr const char* kDefaultTree = "/usr/share/man";
constexpr std::size_t kShowLines = 8;

struct Command {
  const char* name;
  const char* synopsis;  // after the command's name
  const char* text;      // what it does and its options
  int (*run)(int argc, char** argv);
};

extern const Command kCommands[];

const char kProgramText[] =
    "Build and inspect index files of a manual tree.\n"
    "\n"
    "Commands:\n";

const char kProgramOptions[] =
    "\n"
    "Options:\n"
    "  -h, --help     this text; COMMAND --help for the options of one\n"
    "  -V, --version  the program's version and the index format it writes\n"
    "\n";

void print_usage(FILE* out) {
  fprintf(out, "usage: %s COMMAND [OPTION]... ARGUMENT...\n",
          program_invocation_name);
}

void print_program_help(FILE* out);

// An unknown command or a missing command: usage on standard error.
[[noreturn]] void usage(const char* why) {
  if (why) error(0, 0, "%s", why);
  print_program_help(stderr);
  exit(kUsage);
}

void print_command_help(FILE* out, const Command& c) {
  fprintf(out, "usage: %s %s %s\n\n%s\n%s", program_invocation_name, c.name,
          c.synopsis, c.text, indextool::kExitStatusText);
}

[[noreturn]] void command_usage(const Command& c, const char* why) {
  if (why) error(0, 0, "%s", why);
  fprintf(stderr, "usage: %s %s %s\nTry '%s %s --help' for more.\n",
          program_invocation_name, c.name, c.synopsis, program_invocation_name,
          c.name);
  exit(kUsage);
}

// The options of one command, parsed with getopt_long.  A value of 0 in
// the table marks a flag, 1 an option with a value.
struct Args {
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  std::vector<std::string> operands;

  bool has(const char* flag) const { return flags.count(flag) != 0; }
  const char* value(const char* opt) const {
    auto it = values.find(opt);
    return it == values.end() ? nullptr : it->second.c_str();
  }
};

const Command& command_named(const char* name) {
  for (const Command* c = kCommands; c->name; ++c) {
    if (strcmp(c->name, name) == 0) return *c;
  }
  abort();
}

// argv[0] is the command's name.  Ends with the usage on a bad option or a
// wrong number of operands, with the help on --help.
Args parse(int argc, char** argv,
           const std::vector<std::pair<const char*, int>>& opts,
           std::size_t min_operands, std::size_t max_operands) {
  const Command& c = command_named(argv[0]);
  std::vector<struct option> longopts;
  for (std::size_t i = 0; i < opts.size(); ++i) {
    longopts.push_back({opts[i].first,
                        opts[i].second ? required_argument : no_argument,
                        nullptr, static_cast<int>(256 + i)});
  }
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  longopts.push_back({nullptr, 0, nullptr, 0});
  Args a;
  optind = 1;
  opterr = 0;
  int ch;
  while ((ch = getopt_long(argc, argv, ":h", longopts.data(), nullptr)) != -1) {
    if (ch == 'h') {
      print_command_help(stdout, c);
      exit(0);
    }
    if (ch == '?') {
      std::string bad = optopt ? std::string("-") + static_cast<char>(optopt)
                               : std::string(argv[optind - 1]);
      command_usage(c, ("unknown option " + bad).c_str());
    }
    if (ch == ':') {
      command_usage(
          c, (std::string("option ") + argv[optind - 1] + " needs a value")
                 .c_str());
    }
    const auto& o = opts[static_cast<std::size_t>(ch - 256)];
    if (o.second) {
      a.values[o.first] = optarg;
    } else {
      a.flags.insert(o.first);
    }
  }
  for (int i = optind; i < argc; ++i) a.operands.push_back(argv[i]);
  if (a.operands.size() < min_operands) command_usage(c, "missing argument");
  if (a.operands.size() > max_operands) command_usage(c, "too many arguments");
  return a;
}

const char* arg_or_null(const Args& a, std::size_t i) {
  return i < a.operands.size() ? a.operands[i].c_str() : nullptr;
}

// A positive number of threads, or the usage.
unsigned jobs_of(const Args& a, const char* command) {
  const char* v = a.value("jobs");
  if (v == nullptr) return 0;
  char* end;
  errno = 0;
  unsigned long n = strtoul(v, &end, 10);
  if (*v == '\0' || *end != '\0' || errno != 0 || n == 0 || n > 1024 ||
      *v == '-') {
    command_usage(
        command_named(command),
        ("--jobs needs a number from 1 to 1024, not " + std::string(v))
            .c_str());
  }
  return static_cast<unsigned>(n);
}

// A progress line is kept where standard error is a terminal that can
// erase a line: not a dumb one, nor one whose kind nobody set.
bool can_show_progress() {
  if (!isatty(STDERR_FILENO)) return false;
  const char* term = getenv("TERM");
  return term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0 &&
         strcmp(term, "unknown") != 0;
}

// Ends the process where standard output has gone away (a reader such as
// head(1) that has seen enough): that is the end of the output, not an
// error, and exit runs the cleanup actions.
void flush_or_end() {
  if (fflush(stdout) != 0 && errno == EPIPE) exit(0);
}

// Print the summary of one indexed hierarchy; return its exit status.  A
// run that left the index as it was says "read", not "indexed".
int print_summary(const std::string& what, const std::string& db,
                  const indextool::IndexSummary& s) {
  using indextool::counted;
  for (const std::string& w : s.warnings) error(0, 0, "%s", w.c_str());
  std::string line = (s.replaced ? "indexed " : "read ") + what + ": " +
                     counted(s.pages, "page", "pages") + ", ";
  if (s.names) {
    line += counted(s.names, "further name", "further names") + ", ";
  }
  line += counted(s.keys, "page key", "page keys");
  printf("%s, %.3f s", line.c_str(), s.seconds);
  if (s.skipped) {
    printf(" (%s skipped)",
           counted(s.skipped, "other file", "other files").c_str());
  }
  if (s.kept) {
    printf(" (%s kept out)",
           counted(s.kept, "duplicate", "duplicates").c_str());
  }
  putchar('\n');
  flush_or_end();
  // The summary's errors, the gravest first: only the first that applies
  // is reported, and it decides the exit status.
  struct SummaryError {
    bool applies;
    int errnum;
    std::size_t count;
    const char* one;
    const char* many;
    std::string tail;
    int status;
  };
  const SummaryError errors[] = {
      {s.resource_error != 0, s.resource_error, s.unreadable_pages,
       "page could not be read", "pages could not be read",
       "; " + db + " left as it was", indextool::kFailure},
      {s.unreadable_dirs != 0, 0, s.unreadable_dirs,
       "directory could not be read", "directories could not be read",
       ": " + db + " left as it was", indextool::kUnreadableDirs},
      {s.unreadable_pages != 0, 0, s.unreadable_pages, "page could not be read",
       "pages could not be read", ": indexed without description",
       indextool::kUnreadablePages},
  };
  for (const SummaryError& e : errors) {
    if (!e.applies) continue;
    error(0, e.errnum, "%s%s", counted(e.count, e.one, e.many).c_str(),
          e.tail.c_str());
    return e.status;
  }
  return 0;
}

int cmd_index(int argc, char** argv) {
  Args a = parse(argc, argv, {{"lang", 1}, {"jobs", 1}, {"force", 0}}, 2, 2);
  const char* lang = a.value("lang");
  std::string what = a.operands[0];
  if (lang) what += "/" + std::string(lang);
  indextool::IndexOptions opts;
  opts.progress = can_show_progress();
  opts.jobs = jobs_of(a, "index");
  opts.force = a.has("force");
  indextool::IndexSummary s = indextool::index_hierarchy(
      a.operands[0], lang ? lang : "", a.operands[1], opts);
  return print_summary(what, a.operands[1], s);
}

int found(std::size_t n, const char* what) {
  if (n) return 0;
  error(0, 0, "nothing found for %s", what);
  return indextool::kFailure;
}

int cmd_lookup(int argc, char** argv) {
  Args a =
      parse(argc, argv, {{"exact", 0}, {"match-case", 0}, {"long", 0}}, 2, 3);
  man_gdbm_wrapper db =
      indextool::open_index(a.operands[0].c_str(), GDBM_READER);
  std::size_t n =
      indextool::lookup(stdout, db, a.operands[1].c_str(), arg_or_null(a, 2),
                        a.has("exact"), a.has("match-case"), a.has("long"));
  man_gdbm_close(db);
  return found(n, a.operands[1].c_str());
}

// Report an invalid expression the way the program reports other bad input,
// before the library would end the process on it.
bool check_regex(const char* pattern, bool match_case) {
  regex_t re;
  int rc = regcomp(&re, pattern,
                   REG_EXTENDED | REG_NOSUB | (match_case ? 0 : REG_ICASE));
  if (rc == 0) {
    regfree(&re);
    return true;
  }
  char msg[256];
  regerror(rc, &re, msg, sizeof msg);
  regfree(&re);
  error(0, 0, "invalid regular expression %s: %s", pattern, msg);
  return false;
}

int cmd_search(int argc, char** argv) {
  Args a = parse(argc, argv,
                 {{"regex", 0},
                  {"descriptions", 0},
                  {"match-case", 0},
                  {"long", 0},
                  {"section", 1}},
                 2, 2);
  const char* pattern = a.operands[1].c_str();
  if (a.has("regex") && !check_regex(pattern, a.has("match-case"))) {
    return kUsage;
  }
  man_gdbm_wrapper db =
      indextool::open_index(a.operands[0].c_str(), GDBM_READER);
  std::size_t n = indextool::search(stdout, db, pattern, a.value("section"),
                                    a.has("match-case"), a.has("regex"),
                                    a.has("descriptions"), a.has("long"));
  man_gdbm_close(db);
  return found(n, pattern);
}

int cmd_delete(int argc, char** argv) {
  Args a = parse(argc, argv, {}, 3, 3);
  man_gdbm_wrapper db =
      indextool::open_index(a.operands[0].c_str(), GDBM_WRITER);
  bool ok =
      indextool::remove_entry(db, a.operands[1].c_str(), a.operands[2].c_str());
  // The deletion reaches DB only here, in one step: an interrupted or
  // failed run leaves it as it was.
  if (!ok) {
    man_gdbm_abandon(db);
  } else if (man_gdbm_commit(db) != 0) {
    error(indextool::kFailure, errno, "cannot write index %s",
          a.operands[0].c_str());
  }
  if (ok) return 0;
  error(0, 0, "no entry %s(%s) in %s", a.operands[1].c_str(),
        a.operands[2].c_str(), a.operands[0].c_str());
  return indextool::kFailure;
}

int cmd_dump(int argc, char** argv) {
  Args a = parse(argc, argv, {}, 1, 1);
  man_gdbm_wrapper db =
      indextool::open_index(a.operands[0].c_str(), GDBM_READER);
  indextool::dump(stdout, db);
  man_gdbm_close(db);
  return 0;
}

// Print at most kShowLines entries of list, then how many were left out;
// release the list.
void show(gl_list_t list) {
  std::size_t n = gl_list_size(list);
  for (std::size_t i = 0; i < n && i < kShowLines; ++i) {
    indextool::print_entry(
        stdout, *static_cast<const mandata*>(gl_list_get_at(list, i)), false);
  }
  if (n == 0) puts("  (nothing found)");
  if (n > kShowLines) printf("  (... and %zu more)\n", n - kShowLines);
  gl_list_free(list);
  flush_or_end();
}

// One query of the interactive mode: "NAME [SECTION]", a wildcard, "/REGEX"
// or "?WORD" (names and descriptions).
void answer(man_gdbm_wrapper db, const std::string& line) {
  std::string q = line;
  while (!q.empty() && (q.back() == ' ' || q.back() == '\t')) q.pop_back();
  std::size_t start = q.find_first_not_of(" \t");
  if (start == std::string::npos) return;
  q = q.substr(start);
  if (q[0] == '/') {
    if (check_regex(q.c_str() + 1, false)) {
      show(dblookup_pattern(db, q.c_str() + 1, nullptr, false, true, false));
    }
  } else if (q[0] == '?') {
    show(dblookup_pattern(db, q.c_str() + 1, nullptr, false, false, true));
  } else if (q.find_first_of("*?[") != std::string::npos) {
    show(dblookup_pattern(db, q.c_str(), nullptr, false, false, false));
  } else {
    std::size_t blank = q.find_first_of(" \t");
    std::string name = q.substr(0, blank), section;
    if (blank != std::string::npos) {
      section = q.substr(q.find_first_not_of(" \t", blank));
    }
    show(dblookup_all(db, name.c_str(),
                      section.empty() ? nullptr : section.c_str(), false));
  }
}

// The demo's index directory, made with create_tempdir and removed by the
// cleanup stack at exit and on the fatal signals (newest first at exit:
// the directory goes, then its name; on a signal only the removal runs,
// which is signal-safe).  Between making it and registering its removal no
// fatal signal may end the process: they are held until then.
std::string make_demo_dir() {
  sigset_t fatal = indextool::fatal_signals(), old;
  sigprocmask(SIG_BLOCK, &fatal, &old);
  char* dir = create_tempdir("manidx-demo-");
  if (dir == nullptr) {
    error(indextool::kFailure, errno, "cannot create a temporary directory");
  }
  if (push_cleanup(free, dir, 0) != 0 ||
      push_cleanup([](void* d) { remove_directory(static_cast<char*>(d), 1); },
                   dir, 1) != 0) {
    remove_directory(dir, 1);
    error(indextool::kFailure, 0, "cannot register the removal of %s", dir);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return dir;
}

// The hierarchies of tree: "" for the untranslated pages when it has
// them, then each language.  Ends the process when there is none.
std::vector<std::string> hierarchies_of(const std::string& tree) {
  std::vector<std::string> out;
  std::vector<pagetree::Section> sections;
  std::string err;
  if (pagetree::section_dirs(tree, "", &sections, &err)) out.push_back("");
  for (const std::string& lang : pagetree::languages(tree)) out.push_back(lang);
  if (out.empty()) error(indextool::kFailure, 0, "%s", err.c_str());
  return out;
}

// The index file of a hierarchy in dir.
std::string index_file(const std::string& dir, const std::string& lang) {
  return dir + "/" + (lang.empty() ? "index" : lang) + ".db";
}

// Index each hierarchy into dir, print the summaries and the total; return
// the worst exit status.
int index_all(const std::string& tree, const std::vector<std::string>& langs,
              const std::string& dir, const indextool::IndexOptions& opts) {
  std::size_t pages = 0;
  double seconds = 0;
  int status = 0;
  for (const std::string& lang : langs) {
    std::string db = index_file(dir, lang);
    indextool::IndexSummary s = indextool::index_hierarchy(tree, lang, db, opts);
    status = std::max(status, print_summary(lang.empty() ? "C" : lang, db, s));
    pages += s.pages;
    seconds += s.seconds;
  }
  printf("total: %s in %s, %.3f s\n",
         indextool::counted(pages, "page", "pages").c_str(),
         indextool::counted(langs.size(), "hierarchy", "hierarchies").c_str(),
         seconds);
  return status;
}

// A few lookups and searches on db, each shown as the command that would
// ask it: the first two of some common names found, one of them in full.
void show_queries(man_gdbm_wrapper db) {
  int shown = 0;
  for (const char* name : {"printf", "ls", "intro", "gzip", "bash"}) {
    if (shown == 2) break;
    gl_list_t list = dblookup_all(db, name, nullptr, false);
    if (gl_list_size(list) == 0) {
      gl_list_free(list);
      continue;
    }
    printf("\n$ lookup %s\n", name);
    show(list);
    if (shown++ == 0) {
      printf("\n$ lookup --exact --long %s 1\n", name);
      mandata* one = dblookup_exact(db, name, "1", false);
      if (one) {
        indextool::print_entry(stdout, *one, true);
      } else {
        puts("  (nothing found)");
      }
      free_mandata_struct(one);
    }
  }
  printf("\n$ search 'ls*'\n");
  show(dblookup_pattern(db, "ls*", nullptr, false, false, false));
  printf("\n$ search --regex '^gz'\n");
  show(dblookup_pattern(db, "^gz", nullptr, false, true, false));
  printf("\n$ search --descriptions 'compress*'\n");
  show(dblookup_pattern(db, "compress*", nullptr, false, false, true));
}

// Answer the queries of standard input until its end.
void answer_queries(man_gdbm_wrapper db) {
  printf(
      "\nready: type NAME [SECTION], a wildcard, /REGEX or ?WORD; end "
      "with Ctrl-D\n");
  char* line = nullptr;
  size_t cap = 0;
  for (;;) {
    fputs("> ", stdout);
    flush_or_end();
    if (getline(&line, &cap, stdin) < 0) break;
    std::string q = line;
    if (!q.empty() && q.back() == '\n') q.pop_back();
    answer(db, q);
  }
  free(line);
  putchar('\n');
}

int cmd_demo(int argc, char** argv) {
  Args a = parse(argc, argv, {{"interactive", 0}, {"jobs", 1}}, 0, 1);
  std::string tree = a.operands.empty() ? kDefaultTree : a.operands[0];
  indextool::IndexOptions opts;
  opts.progress = can_show_progress();
  opts.jobs = jobs_of(a, "demo");

  // A closed output pipe ends the demo through flush_or_end, which runs the
  // cleanup; the default action would kill it with the directory left.
  signal(SIGPIPE, SIG_IGN);
  std::string dir = make_demo_dir();
  printf(
      "manual tree: %s\nindex directory: %s (removed at exit, also on "
      "Ctrl-C)\n",
      tree.c_str(), dir.c_str());
  flush_or_end();

  std::vector<std::string> langs = hierarchies_of(tree);
  int status = index_all(tree, langs, dir, opts);

  std::string main_db = index_file(dir, langs[0]);
  man_gdbm_wrapper db = indextool::open_index(main_db.c_str(), GDBM_READER);
  printf("\nqueries on %s:\n", main_db.c_str());
  show_queries(db);
  if (a.has("interactive")) answer_queries(db);
  man_gdbm_close(db);
  flush_or_end();
  return status;
}

const Command kCommands[] = {
    {"index", "[--lang LANG] [--jobs N] [--force] TREE DB",
     "Index the pages of TREE/man*/ (or TREE/LANG/man*/) into DB: one entry\n"
     "per page file (kind A) or link (B), with its description from its NAME\n"
     "section, and one for each further name that section lists (C).  The new\n"
     "index is built in a private file beside DB and renamed over DB only when\n"
     "every section directory was read; otherwise DB stays as it was.\n"
     "\n"
     "  --lang LANG  index the hierarchy TREE/LANG\n"
     "  --jobs N     read pages with N threads (default: one per online CPU)\n"
     "  --force      replace DB even when it is not an index file\n"
     "  -h, --help   this text\n",
     cmd_index},
    {"lookup", "[--exact] [--match-case] [--long] DB NAME [SECTION]",
     "Print the entries of NAME as \"name (section) - description\".\n"
     "\n"
     "  --exact       SECTION is the whole extension, not a prefix of it;\n"
     "                at most one entry is printed\n"
     "  --match-case  NAME is compared in its case\n"
     "  --long        every field of the entries, times as UTC dates\n"
     "  -h, --help    this text\n",
     cmd_lookup},
    {"search",
     "[--regex] [--descriptions] [--section SECTION] [--match-case] [--long] "
     "DB PATTERN",
     "Print the entries whose name matches the wildcard PATTERN, in key\n"
     "order.\n"
     "\n"
     "  --regex            PATTERN is an extended regular expression\n"
     "  --descriptions     also match the descriptions\n"
     "  --section SECTION  only entries whose section (3 for man3) or whose\n"
     "                     extension (3ssl) is SECTION, exactly\n"
     "  --match-case       PATTERN is matched in its case\n"
     "  --long             every field of the entries, times as UTC dates\n"
     "  -h, --help         this text\n",
     cmd_search},
    {"delete", "DB NAME EXT",
     "Delete the entry of NAME (in its stored case) with extension EXT.\n"
     "\n"
     "  -h, --help  this text\n",
     cmd_delete},
    {"dump", "DB",
     "Print every entry in the long form, in sorted key order.\n"
     "\n"
     "  -h, --help  this text\n",
     cmd_dump},
    {"demo", "[--interactive] [--jobs N] [TREE]",
     "Index every hierarchy of TREE (default /usr/share/man) into a new\n"
     "temporary directory, show some lookups, and remove the directory at\n"
     "exit, on SIGHUP, SIGINT and SIGTERM, and when the output is closed.\n"
     "\n"
     "  --interactive  then answer queries from standard input: NAME\n"
     "                 [SECTION], a wildcard, /REGEX or ?WORD (names and\n"
     "                 descriptions)\n"
     "  --jobs N       read pages with N threads\n"
     "  -h, --help     this text\n",
     cmd_demo},
    {nullptr, nullptr, nullptr, nullptr},
};

void print_program_help(FILE* out) {
  print_usage(out);
  fputs("\n", out);
  fputs(kProgramText, out);
  for (const Command* c = kCommands; c->name; ++c) {
    fprintf(out, "  %s %s\n", c->name, c->synopsis);
  }
  fputs(kProgramOptions, out);
  fputs(indextool::kExitStatusText, out);
}

}  // namespace

int main(int argc, char** argv) {
  // Messages and usage name the program, not the path it was started by.
  program_invocation_name = program_invocation_short_name;
  init_debug();
  init_locale();
  if (argc < 2) usage(nullptr);
  const char* cmd = argv[1];
  if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0 ||
      strcmp(cmd, "help") == 0) {
    print_program_help(stdout);
    return 0;
  }
  if (strcmp(cmd, "--version") == 0 || strcmp(cmd, "-V") == 0) {
    // The program is released with the libraries, under their version.
    printf("manidx-example %s (index format %s)\n", manutil_version(), VER_ID);
    return 0;
  }
  for (const Command* c = kCommands; c->name; ++c) {
    if (strcmp(c->name, cmd) == 0) return c->run(argc - 1, argv + 1);
  }
  usage((std::string("unknown command ") + cmd).c_str());
}
