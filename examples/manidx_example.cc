// manidx-example: build and inspect index files of a manual tree with the
// manidx and manutil libraries.  Run without arguments for its usage.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <errno.h>
#include <error.h>
#include <manidx/indexdb.h>
#include <manutil/cleanup.h>
#include <manutil/debug.h>
#include <manutil/misc.h>
#include <manutil/tempdir.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "examples/indextool.h"
#include "examples/pagetree.h"
#include "examples/rmtree.h"
#include "gl_list.h"

namespace {

constexpr int kUsage = 2;
constexpr const char* kDefaultTree = "/usr/share/man";
constexpr std::size_t kShowLines = 8;

const char kUsageText[] =
    "usage: %s COMMAND [OPTION]... ARGUMENT...\n"
    "\n"
    "  index [--lang LANG] TREE DB\n"
    "      index the pages of TREE/man*/ (or TREE/LANG/man*/) into a new "
    "index DB\n"
    "  lookup [--exact] [--match-case] DB NAME [SECTION]\n"
    "      the entries of NAME (case ignored unless --match-case); SECTION "
    "is a\n"
    "      prefix of the extension, or with --exact the whole extension\n"
    "  search [--regex] [--descriptions] [--section SECTION] [--match-case] "
    "DB PATTERN\n"
    "      the entries whose name matches the wildcard PATTERN (or "
    "--regex, an\n"
    "      extended regular expression), with --descriptions also those "
    "whose\n"
    "      description matches\n"
    "  delete DB NAME EXT\n"
    "      delete the entry of NAME (in its stored case) with extension EXT\n"
    "  dump DB\n"
    "      every entry, in sorted key order\n"
    "  demo [--interactive] [TREE]\n"
    "      index every hierarchy of TREE (default %s) into a temporary\n"
    "      directory, show some lookups, with --interactive answer queries "
    "from\n"
    "      standard input, and remove the directory at exit or on Ctrl-C\n"
    "\n"
    "Each entry prints as one line: NAME(EXT) sec= kind= comp= mtime= "
    "pointer= filter=:\n"
    "DESCRIPTION.  Exit status: 0 found, 1 nothing found or bad input, 2 "
    "usage or\n"
    "a damaged index.\n";

[[noreturn]] void usage(const char* why) {
  if (why) error(0, 0, "%s", why);
  fprintf(stderr, kUsageText, program_invocation_name, kDefaultTree);
  exit(kUsage);
}

// The options and operands of one command.  Flags take no value; valued
// options take the next argument or "=VALUE".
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

Args parse(int argc, char** argv, std::set<std::string> flags,
           std::set<std::string> valued, std::size_t min_operands,
           std::size_t max_operands) {
  Args a;
  bool options = true;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2), value;
      std::size_t eq = name.find('=');
      bool inline_value = eq != std::string::npos;
      if (inline_value) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (flags.count(name) && !inline_value) {
        a.flags.insert(name);
      } else if (valued.count(name)) {
        if (!inline_value) {
          if (i + 1 >= argc)
            usage(("option --" + name + " needs a value").c_str());
          value = argv[++i];
        }
        a.values[name] = value;
      } else {
        usage(("unknown option " + arg).c_str());
      }
    } else {
      a.operands.push_back(arg);
    }
  }
  if (a.operands.size() < min_operands) usage("missing argument");
  if (a.operands.size() > max_operands) usage("too many arguments");
  return a;
}

const char* arg_or_null(const Args& a, std::size_t i) {
  return i < a.operands.size() ? a.operands[i].c_str() : nullptr;
}

void print_summary(const std::string& what, const indextool::IndexSummary& s) {
  for (const std::string& w : s.warnings) error(0, 0, "%s", w.c_str());
  printf("indexed %s: %zu pages, %zu page keys, %.3f s", what.c_str(), s.pages,
         s.keys, s.seconds);
  if (s.skipped) printf(" (%zu other files skipped)", s.skipped);
  if (s.kept) printf(" (%zu duplicates kept out)", s.kept);
  putchar('\n');
}

int cmd_index(int argc, char** argv) {
  Args a = parse(argc, argv, {}, {"lang"}, 2, 2);
  const char* lang = a.value("lang");
  std::string what = a.operands[0];
  if (lang) what += "/" + std::string(lang);
  indextool::IndexSummary s = indextool::index_hierarchy(
      a.operands[0], lang ? lang : "", a.operands[1], isatty(STDERR_FILENO));
  print_summary(what, s);
  return 0;
}

int found(std::size_t n, const char* what) {
  if (n) return 0;
  error(0, 0, "nothing found for %s", what);
  return indextool::kFailure;
}

int cmd_lookup(int argc, char** argv) {
  Args a = parse(argc, argv, {"exact", "match-case"}, {}, 2, 3);
  man_gdbm_wrapper db =
      indextool::open_index(a.operands[0].c_str(), GDBM_READER);
  std::size_t n =
      indextool::lookup(stdout, db, a.operands[1].c_str(), arg_or_null(a, 2),
                        a.has("exact"), a.has("match-case"));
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
  Args a = parse(argc, argv, {"regex", "descriptions", "match-case"},
                 {"section"}, 2, 2);
  const char* pattern = a.operands[1].c_str();
  if (a.has("regex") && !check_regex(pattern, a.has("match-case"))) {
    return indextool::kFailure;
  }
  man_gdbm_wrapper db =
      indextool::open_index(a.operands[0].c_str(), GDBM_READER);
  std::size_t n = indextool::search(stdout, db, pattern, a.value("section"),
                                    a.has("match-case"), a.has("regex"),
                                    a.has("descriptions"));
  man_gdbm_close(db);
  return found(n, pattern);
}

int cmd_delete(int argc, char** argv) {
  Args a = parse(argc, argv, {}, {}, 3, 3);
  man_gdbm_wrapper db =
      indextool::open_index(a.operands[0].c_str(), GDBM_WRITER);
  bool ok =
      indextool::remove_entry(db, a.operands[1].c_str(), a.operands[2].c_str());
  man_gdbm_close(db);
  if (ok) return 0;
  error(0, 0, "no entry %s(%s) in %s", a.operands[1].c_str(),
        a.operands[2].c_str(), a.operands[0].c_str());
  return indextool::kFailure;
}

int cmd_dump(int argc, char** argv) {
  Args a = parse(argc, argv, {}, {}, 1, 1);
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
        stdout, *static_cast<const mandata*>(gl_list_get_at(list, i)));
  }
  if (n == 0) puts("  (nothing found)");
  if (n > kShowLines) printf("  (... and %zu more)\n", n - kShowLines);
  gl_list_free(list);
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

int cmd_demo(int argc, char** argv) {
  Args a = parse(argc, argv, {"interactive"}, {}, 0, 1);
  std::string tree = a.operands.empty() ? kDefaultTree : a.operands[0];

  char* dir = create_tempdir("manidx-demo-");
  if (dir == nullptr)
    error(indextool::kFailure, errno, "cannot create a temporary directory");
  // Newest first at exit: the directory goes, then its name.  On SIGINT,
  // SIGTERM or SIGHUP only the removal runs, which is signal-safe.
  if (push_cleanup(free, dir, 0) != 0 ||
      push_cleanup(rmtree::remove_tree_action, dir, 1) != 0) {
    rmtree::remove_tree(dir);
    error(indextool::kFailure, 0, "cannot register the removal of %s", dir);
  }
  printf(
      "manual tree: %s\nindex directory: %s (removed at exit, also on "
      "Ctrl-C)\n",
      tree.c_str(), dir);
  fflush(stdout);

  std::vector<std::string> hierarchies;
  std::vector<pagetree::Section> sections;
  std::string err;
  if (pagetree::section_dirs(tree, "", &sections, &err))
    hierarchies.push_back("");
  for (const std::string& lang : pagetree::languages(tree))
    hierarchies.push_back(lang);
  if (hierarchies.empty()) error(indextool::kFailure, 0, "%s", err.c_str());

  bool progress = isatty(STDERR_FILENO);
  std::size_t pages = 0;
  double seconds = 0;
  for (const std::string& h : hierarchies) {
    std::string db = std::string(dir) + "/" + (h.empty() ? "index" : h) + ".db";
    indextool::IndexSummary s =
        indextool::index_hierarchy(tree, h, db, progress);
    print_summary(h.empty() ? "C" : h, s);
    fflush(stdout);
    pages += s.pages;
    seconds += s.seconds;
  }
  printf("total: %zu pages in %zu hierarchies, %.3f s\n", pages,
         hierarchies.size(), seconds);

  std::string main_db = std::string(dir) + "/" +
                        (hierarchies[0].empty() ? "index" : hierarchies[0]) +
                        ".db";
  man_gdbm_wrapper db = indextool::open_index(main_db.c_str(), GDBM_READER);
  printf("\nqueries on %s:\n", main_db.c_str());
  int shown = 0;
  for (const char* name : {"printf", "ls", "intro", "gzip", "bash"}) {
    gl_list_t list = dblookup_all(db, name, nullptr, false);
    if (gl_list_size(list) == 0 || shown == 2) {
      gl_list_free(list);
      continue;
    }
    printf("\n$ lookup %s\n", name);
    show(list);
    if (shown++ == 0) {
      printf("\n$ lookup --exact %s 1\n", name);
      mandata* one = dblookup_exact(db, name, "1", false);
      if (one)
        indextool::print_entry(stdout, *one);
      else
        puts("  (nothing found)");
      free_mandata_struct(one);
    }
  }
  printf("\n$ search 'ls*'\n");
  show(dblookup_pattern(db, "ls*", nullptr, false, false, false));
  printf("\n$ search --regex '^gz'\n");
  show(dblookup_pattern(db, "^gz", nullptr, false, true, false));
  printf("\n$ search --descriptions 'compress*'\n");
  show(dblookup_pattern(db, "compress*", nullptr, false, false, true));

  if (a.has("interactive")) {
    printf(
        "\nready: type NAME [SECTION], a wildcard, /REGEX or ?WORD; end "
        "with Ctrl-D\n");
    char* line = nullptr;
    size_t cap = 0;
    for (;;) {
      fputs("> ", stdout);
      fflush(stdout);
      if (getline(&line, &cap, stdin) < 0) break;
      std::string q = line;
      if (!q.empty() && q.back() == '\n') q.pop_back();
      answer(db, q);
    }
    free(line);
    putchar('\n');
  }
  man_gdbm_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  init_debug();
  init_locale();
  if (argc < 2) usage(nullptr);
  std::string cmd = argv[1];
  argc -= 2;
  argv += 2;
  if (cmd == "index") return cmd_index(argc, argv);
  if (cmd == "lookup") return cmd_lookup(argc, argv);
  if (cmd == "search") return cmd_search(argc, argv);
  if (cmd == "delete") return cmd_delete(argc, argv);
  if (cmd == "dump") return cmd_dump(argc, argv);
  if (cmd == "demo") return cmd_demo(argc, argv);
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    printf(kUsageText, program_invocation_name, kDefaultTree);
    return 0;
  }
  usage(("unknown command " + cmd).c_str());
}
