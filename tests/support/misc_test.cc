// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <gtest/gtest.h>
#include <manutil/debug.h>
#include <manutil/misc.h>
#include <dirent.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"

// While armed, the first openat of swap_name relative to a directory
// descriptor first moves that directory aside and puts a symbolic link to
// swap_target in its place: a race lost at the worst moment.
//
// While armed, the first openat of ".." first renames move_from to move_to:
// a directory moved out of the tree while the walk is inside it.
namespace {
const char* swap_name = nullptr;
const char* swap_target = nullptr;
const char* move_from = nullptr;
const char* move_to = nullptr;
// While set, every file that the walk unlinks is removed by "someone else"
// just before.
bool vanish_first = false;
// While set, the walk's first unlink of a file named replace_when makes
// "someone else" remove the directory replaced (the walk is inside it) and
// make a new one of that name, holding a file "new".
const char* replaced = nullptr;
const char* replace_when = nullptr;
}  // namespace

extern "C" int __real_unlinkat(int dirfd, const char* path, int flags);
extern "C" int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  if (vanish_first && flags == 0) __real_unlinkat(dirfd, path, 0);
  if (replaced && flags == 0 && strcmp(path, replace_when) == 0) {
    std::string dir = replaced;
    replaced = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec || mkdir(dir.c_str(), 0755) != 0) abort();
    int fd = open((dir + "/new").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) abort();
    close(fd);
  }
  return __real_unlinkat(dirfd, path, flags);
}

extern "C" int __real_openat(int dirfd, const char* path, int flags, ...);
extern "C" int __wrap_openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (swap_name && dirfd != AT_FDCWD && strcmp(path, swap_name) == 0) {
    std::string aside = std::string(swap_name) + ".aside";
    if (renameat(dirfd, path, dirfd, aside.c_str()) != 0 ||
        symlinkat(swap_target, dirfd, path) != 0)
      abort();
    swap_name = nullptr;
  }
  if (move_from && strcmp(path, "..") == 0) {
    if (rename(move_from, move_to) != 0) abort();
    move_from = nullptr;
  }
  return __real_openat(dirfd, path, flags, mode);
}

// While counting, every allocation and every directory stream that the
// code under test asks for is counted: a routine that runs in a signal
// handler may use neither.
namespace {
bool counting = false;
int unsafe_calls = 0;
}  // namespace

extern "C" void* __real_malloc(size_t);
extern "C" void* __wrap_malloc(size_t n) {
  if (counting) ++unsafe_calls;
  return __real_malloc(n);
}
extern "C" DIR* __real_fdopendir(int);
extern "C" DIR* __wrap_fdopendir(int fd) {
  if (counting) ++unsafe_calls;
  return __real_fdopendir(fd);
}
extern "C" DIR* __real_opendir(const char*);
extern "C" DIR* __wrap_opendir(const char* name) {
  if (counting) ++unsafe_calls;
  return __real_opendir(name);
}

namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::run_in_child;
using testutil::TempDir;
using testutil::write_file;

std::string take(char* s) {
  std::string copy = s ? s : "(null)";
  free(s);
  return copy;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// trim_spaces

TEST(misc, trim_spaces_drops_only_outer_blanks) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b  ", "a b"}, {"\tx ", "\tx"},
      {"x\n ", "x\n"},    {" \n", "\n"},
      {"   ", ""},        {"", ""},
      {"abc", "abc"},     {" \t a \t ", "\t a \t"},
  };
  for (const auto& [in, out] : cases) {
    std::string input = in;
    EXPECT_EQ(take(trim_spaces(input.c_str())), out) << "[" << in << "]";
    EXPECT_EQ(input, in);
  }
}

// escape_shell

TEST(misc, escape_shell_table) {
  EXPECT_EQ(escape_shell(nullptr), nullptr);
  const std::pair<const char*, const char*> cases[] = {
      // The empty word stays a word.
      {"", "''"},
      {"/usr/share/man-1.2,a:b@c_d/Z9", "/usr/share/man-1.2,a:b@c_d/Z9"},
      {"a b", "'a b'"},
      {"a+b", "'a+b'"},
      {"$HOME*?[x]", "'$HOME*?[x]'"},
      // A quote in double quotes: a backslash is a yen sign in Shift-JIS
      // for a shell that reads the script in wide characters (yash).
      {"it's \"q\"", "'it'\"'\"'s \"q\"'"},
      {"'", "''\"'\"''"},
      {"''", "''\"'\"''\"'\"''"},
      {"back\\slash", "'back\\slash'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      // Shift-JIS for "table" ends in a backslash byte.
      {"\x95\x5c", "'\x95\x5c'"},
      {"x\x81\\;id", "'x\x81\\;id'"},
      // In GB18030 a high byte and a digit begin a four-byte character:
      // one left incomplete is parted from its digit, a whole one is not.
      {"\x81" "0", "'\x81''0'"},
      {"\x81\x30\x81\x30", "'\x81\x30\x81\x30'"},
      {"\x81\x30\x81\x30\x81\x30", "'\x81\x30\x81\x30\x81''0'"},
      {"9\xfe" "12", "'9\xfe''12'"},
      // Read as GB18030 does: \xa1\x81 is one character, the digit after it
      // stands alone, and the \x81 after that opens one left incomplete.
      {"\xa1\x81" "0\x81" "0", "'\xa1\x81" "0\x81''0'"},
      {"\t~#&;|<>()`!=%^{}", "'\t~#&;|<>()`!=%^{}'"},
      {"a\nb", "'a\nb'"},
      {"\n\n", "'\n\n'"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(take(escape_shell(in)), out) << "[" << in << "]";
}

// Round trips through real shells.  Every string goes through dash and bash
// in locales whose multi-byte characters may end in a byte that the shell
// treats specially (a backslash in Shift-JIS, for one): what the shell reads
// must be exactly one word, equal to the original.

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

struct ShellLocale {
  const char* name;     // the LC_ALL value
  const char* source;   // localedef -i; null: built into the C library
  const char* charmap;  // localedef -f
  // A bash script whose output shows that the locale is in force.
  const char* probe;
  const char* probe_output;
};

// Each probe measures or classifies one character the way only that
// locale would.
const ShellLocale shell_locales[] = {
    {"C", nullptr, nullptr, "x=$'\\xc3\\xa9'; printf %s ${#x}", "2"},
    {"C.UTF-8", "C", "UTF-8", "x=$'\\xc3\\xa9'; printf %s ${#x}", "1"},
    {"en_US.ISO-8859-1", "en_US", "ISO-8859-1",
     "[[ $'\\xc9' == [[:upper:]] ]] && printf upper", "upper"},
    {"zh_CN.GBK", "zh_CN", "GBK", "x=$'\\x81\\x40'; printf %s ${#x}", "1"},
    {"zh_TW.BIG5", "zh_TW", "BIG5", "x=$'\\xa4\\x40'; printf %s ${#x}", "1"},
    {"ja_JP.SHIFT_JIS", "ja_JP", "SHIFT_JIS",
     "x=$'\\x95\\x5c'; printf %s ${#x}", "1"},
    {"zh_CN.GB18030", "zh_CN", "GB18030",
     "x=$'\\x81\\x30\\x81\\x30'; printf %s ${#x}", "1"},
};

// Every byte alone and between two letters, every byte behind each byte
// that can open a multi-byte character, then seeded random strings, half
// of their bytes drawn from those that quoting has to get right.
std::vector<std::string> round_trip_strings() {
  std::vector<std::string> strings{""};
  for (int c = 1; c < 256; ++c) {
    std::string byte(1, static_cast<char>(c));
    strings.push_back(byte);
    strings.push_back("a" + byte + "b");
  }
  for (int lead = 0x80; lead < 0x100; ++lead)
    for (int c = 1; c < 256; ++c)
      strings.push_back({static_cast<char>(lead), static_cast<char>(c)});
  // A high byte and a digit open a four-byte character in GB18030: every
  // byte as its third and as its fourth.
  for (int lead : {0x81, 0x84, 0x90, 0xe3, 0xfe})
    for (int c = 1; c < 256; ++c) {
      strings.push_back({static_cast<char>(lead), '0', static_cast<char>(c)});
      strings.push_back({static_cast<char>(lead), '0', '\x81',
                         static_cast<char>(c)});
    }
  const std::string tricky = "'\\\"$`!;&|<> \t\n*?[]{}()~#=%\x81\x95\xa4\xff";
  std::mt19937 rng(20240617);
  std::uniform_int_distribution<int> any_byte(1, 255);
  std::uniform_int_distribution<size_t> pick(0, tricky.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  std::bernoulli_distribution tricky_one(0.5);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (int n = length(rng); n > 0; --n)
      s += tricky_one(rng) ? tricky[pick(rng)] : static_cast<char>(any_byte(rng));
    strings.push_back(s);
  }
  return strings;
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Start argv[0] in cwd with the given environment, standard output and
// error into files; returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& argv,
            const std::vector<std::string>& env, const std::string& cwd,
            const std::string& out, const std::string& err) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int in = open("/dev/null", O_RDONLY);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 ||
      dup2(e, 2) < 0 || chdir(cwd.c_str()) != 0)
    _exit(126);
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

int wait_for(pid_t pid) { return testutil::wait_child(pid, 60, "the shell"); }

// Builds the locales of shell_locales into a private directory for
// LOCPATH, all at once.  Returns, per locale, why it cannot be used ("" when
// it can).
std::vector<std::string> build_locales(const std::string& dir) {
  std::vector<std::string> why(std::size(shell_locales));
  std::string localedef = find_program("localedef");
  std::vector<std::pair<size_t, pid_t>> running;
  for (size_t i = 0; i < std::size(shell_locales); ++i) {
    const ShellLocale& l = shell_locales[i];
    if (!l.source) continue;
    if (localedef.empty()) {
      why[i] = "no localedef";
      continue;
    }
    running.emplace_back(
        i, spawn({localedef, "-c", "--no-warnings=ascii", "-i", l.source, "-f",
                  l.charmap, dir + "/" + l.name},
                 {"PATH=/usr/bin:/bin"}, dir, "/dev/null",
                 dir + "/" + l.name + ".err"));
  }
  for (auto [i, pid] : running) {
    const ShellLocale& l = shell_locales[i];
    wait_for(pid);
    // localedef reports a charmap that is not ASCII-compatible with status 1
    // even when told to write the locale anyway; the file decides.
    if (!exists(dir + "/" + l.name + "/LC_CTYPE"))
      why[i] = std::string("localedef -i ") + l.source + " -f " + l.charmap +
               " failed: " + read_file(dir + "/" + l.name + ".err");
  }
  return why;
}

// A shell function that prints its arguments NUL-terminated behind the
// number of the string and the count of words the shell made of it.
constexpr char print_words[] =
    "p() { printf '%s\\0%s\\0' \"$1\" $(($# - 1)); shift; "
    "for a do printf '%s\\0' \"$a\"; done; }\n";

// For shells without a printf of their own (mksh, posh), whose external
// one would cost a process per string, and for yash, which reads a
// backslash as a yen sign in Shift-JIS: the shell compares each word with
// the original, handed over in the environment as R<number>, and prints
// the number with "ok" when they match.  No backslash in it.
constexpr char compare_words[] =
    "p() { eval 'r=${R'\"$1\"'}'; if [ $# -eq 2 ] && [ \"x$2\" = \"x$r\" ]; "
    "then echo \"$1 ok\"; fi; }\n";

// The strings of [first, last) that the shell did not confirm.
std::vector<size_t> unconfirmed(size_t first, size_t last,
                                const std::string& out) {
  std::vector<bool> ok(last - first);
  size_t pos = 0;
  for (size_t end; (end = out.find('\n', pos)) != std::string::npos;
       pos = end + 1) {
    std::string line = out.substr(pos, end - pos);
    size_t n = 0;
    if (line.size() > 3 && line.compare(line.size() - 3, 3, " ok") == 0 &&
        line.find_first_not_of("0123456789") == line.size() - 3 &&
        (n = std::stoul(line)) >= first && n < last)
      ok[n - first] = true;
  }
  std::vector<size_t> wrong;
  for (size_t i = first; i < last; ++i)
    if (!ok[i - first]) wrong.push_back(i);
  return wrong;
}

// One run of a shell over strings[first, last): the script and where the
// shell's output goes.
struct ShellRun {
  size_t shell = 0, locale = 0, first = 0, last = 0;
  std::string dir;
  pid_t pid = -1;
  int status = -1;
};

// The strings of [first, last) that the shell did not read back as one
// word equal to the original, given what it printed.
std::vector<size_t> misread(const std::vector<std::string>& strings,
                            size_t first, size_t last,
                            const std::string& out) {
  std::map<size_t, std::vector<std::string>> words;
  size_t pos = 0;
  auto field = [&](std::string& f) {
    size_t end = out.find('\0', pos);
    if (end == std::string::npos) return false;
    f = out.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  // A number the script wrote, or nothing for what a misread word made.
  auto number = [&](size_t& n) {
    std::string f;
    if (!field(f) || f.empty() || f.size() > 9 ||
        f.find_first_not_of("0123456789") != std::string::npos)
      return false;
    n = std::stoul(f);
    return true;
  };
  for (size_t index, count; number(index) && number(count);) {
    std::vector<std::string>& w = words[index];
    w.assign(count, "");
    for (std::string& word : w)
      if (!field(word)) break;
  }
  std::vector<size_t> wrong;
  for (size_t i = first; i < last; ++i) {
    auto it = words.find(i);
    if (it == words.end() || it->second != std::vector<std::string>{strings[i]})
      wrong.push_back(i);
  }
  return wrong;
}

// A shell to read the scripts: how to start it on a script file, and
// whether it reads only text that is valid in its locale (yash refuses a
// whole script with one invalid byte sequence, whatever the quoting).
struct Shell {
  const char* name;
  std::vector<std::string> argv;  // empty: not installed
  bool valid_text_only = false;
  bool compares = false;  // compare_words instead of print_words
};

Shell shell(const char* name, const char* program,
            std::vector<std::string> args = {}, bool valid_text_only = false,
            bool compares = false) {
  std::string path = find_program(program);
  if (path.empty()) return {name, {}, valid_text_only, compares};
  args.insert(args.begin(), path);
  return {name, args, valid_text_only, compares};
}

// Whether s is a sequence of whole characters of locale, each of which
// comes back as the same bytes from its wide character (a few Big5 codes
// share one, and a shell that keeps its text in wide characters can give
// back only one of them).
bool valid_in_locale(const std::string& s, locale_t locale) {
  locale_t old = uselocale(locale);
  mbstate_t state = {}, out_state = {};
  bool valid = true;
  char back[MB_LEN_MAX];
  for (size_t at = 0; at < s.size();) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, s.data() + at, s.size() - at, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) ||
        n == 0 || wcrtomb(back, wc, &out_state) != n ||
        memcmp(back, s.data() + at, n) != 0) {
      valid = false;
      break;
    }
    at += n;
  }
  uselocale(old);
  return valid;
}

void round_trip(const std::vector<Shell>& installed) {
  std::vector<std::string> skipped;
  TempDir dir("escape-shell");
  const std::string locales = dir.file("locales");
  ASSERT_EQ(mkdir(locales.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
  // Each shell runs from a copy made now: an upgrade of its package beside
  // the run does not swap the program halfway through the strings.
  ASSERT_EQ(mkdir(dir.file("shells").c_str(), 0755), 0);
  std::vector<Shell> shells = installed;
  for (Shell& sh : shells) {
    if (sh.argv.empty()) continue;
    const std::string copy =
        dir.file("shells/" + sh.argv[0].substr(sh.argv[0].rfind('/') + 1));
    const std::string cmd = "cp '" + sh.argv[0] + "' '" + copy + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    sh.argv[0] = copy;
  }
  const std::string printf_program = find_program("printf");
  ASSERT_FALSE(printf_program.empty());
  ASSERT_EQ(symlink(printf_program.c_str(), dir.file("bin/printf").c_str()), 0);
  std::vector<std::string> unusable = build_locales(locales);
  for (size_t l = 0; l < std::size(shell_locales); ++l)
    if (!unusable[l].empty())
      skipped.push_back(std::string(shell_locales[l].name) + ": " +
                        unusable[l]);
  for (const Shell& sh : shells)
    if (sh.argv.empty())
      skipped.push_back(std::string(sh.name) + ": not installed");

  auto environment = [&](size_t l) {
    // A PATH with printf alone, for the shells that lack it as a builtin
    // (mksh, posh): a misread word can start no other program.
    return std::vector<std::string>{
        std::string("LC_ALL=") + shell_locales[l].name, "LOCPATH=" + locales,
        "PATH=" + dir.file("bin"), "HOME=" + dir.path()};
  };
  // Make sure that bash really works in each locale it is given.
  const std::string bash = find_program("bash");
  for (size_t l = 0; l < std::size(shell_locales); ++l) {
    if (!unusable[l].empty() || bash.empty()) continue;
    std::string out = dir.file("probe.out"), err = dir.file("probe.err");
    wait_for(spawn({bash, "-c", shell_locales[l].probe},
                   environment(l), dir.path(), out, err));
    EXPECT_EQ(read_file(out), shell_locales[l].probe_output)
        << shell_locales[l].name << ": " << read_file(err);
  }

  const std::vector<std::string> strings = round_trip_strings();
  // Per locale, the strings made of its characters alone.  Found in a
  // child: the C library keeps (and never frees) what LOCPATH made it
  // load, which LeakSanitizer would report.
  std::vector<std::vector<bool>> valid(std::size(shell_locales));
  bool some_valid_text_only = false;
  for (const Shell& sh : shells)
    some_valid_text_only = some_valid_text_only || sh.valid_text_only;
  for (size_t l = 0; l < std::size(shell_locales); ++l) {
    if (!unusable[l].empty() || !some_valid_text_only) continue;
    auto r = run_in_child(
        [&] {
          setenv("LOCPATH", locales.c_str(), 1);
          locale_t loc =
              newlocale(LC_CTYPE_MASK, shell_locales[l].name, nullptr);
          if (!loc) _exit(90);
          for (const std::string& s : strings)
            putchar(valid_in_locale(s, loc) ? '1' : '0');
          fflush(stdout);
        },
        testutil::ChildEnd::quick_exit);
    // A C library that cannot load the locale built here (an emulated
    // one, say) cannot tell: nothing is tried there with such shells.
    if (r.exit_code() != 0 || r.out.size() != strings.size()) {
      valid[l].assign(strings.size(), false);
      skipped.push_back(std::string(shell_locales[l].name) +
                        ": cannot tell its valid text here");
      continue;
    }
    for (char c : r.out) valid[l].push_back(c == '1');
  }
  constexpr size_t per_script = 2500;
  std::vector<ShellRun> runs;
  for (size_t s = 0; s < std::size(shells); ++s) {
    if (shells[s].argv.empty()) continue;
    for (size_t l = 0; l < std::size(shell_locales); ++l) {
      if (!unusable[l].empty()) continue;
      for (size_t first = 0; first < strings.size(); first += per_script) {
        ShellRun run;
        run.shell = s;
        run.locale = l;
        run.first = first;
        run.last = std::min(first + per_script, strings.size());
        run.dir = dir.file("run" + std::to_string(runs.size()));
        ASSERT_EQ(mkdir(run.dir.c_str(), 0700), 0);
        std::string script =
            shells[s].compares ? compare_words : print_words;
        for (size_t i = run.first; i < run.last; ++i) {
          if (shells[s].valid_text_only && !valid[l][i]) continue;
          char* escaped = escape_shell(strings[i].c_str());
          ASSERT_NE(escaped, nullptr);
          script += "p " + std::to_string(i) + " " + escaped + "\n";
          free(escaped);
        }
        write_file(run.dir + "/script", script);
        runs.push_back(run);
      }
    }
  }
  // Eight shells at a time; each writes its files in a directory of its own,
  // where a misread redirection can do no harm.
  constexpr size_t parallel = 8;
  auto start = [&](ShellRun& r) {
    std::vector<std::string> argv = shells[r.shell].argv;
    argv.push_back("script");
    std::vector<std::string> env = environment(r.locale);
    if (shells[r.shell].compares)
      for (size_t i = r.first; i < r.last; ++i)
        env.push_back("R" + std::to_string(i) + "=" + strings[i]);
    r.pid = spawn(argv, env, r.dir, r.dir + "/out", r.dir + "/err");
    ASSERT_GT(r.pid, 0);
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i >= parallel) runs[i - parallel].status = wait_for(runs[i - parallel].pid);
    start(runs[i]);
  }
  for (size_t i = runs.size() > parallel ? runs.size() - parallel : 0;
       i < runs.size(); ++i)
    runs[i].status = wait_for(runs[i].pid);

  std::map<std::pair<size_t, size_t>, std::pair<size_t, size_t>> counts;
  for (const ShellRun& r : runs) {
    const std::string what =
        std::string(shells[r.shell].name) + " " + shell_locales[r.locale].name;
    const std::string out = read_file(r.dir + "/out");
    std::vector<size_t> wrong = shells[r.shell].compares
                                    ? unconfirmed(r.first, r.last, out)
                                    : misread(strings, r.first, r.last, out);
    if (shells[r.shell].valid_text_only)
      std::erase_if(wrong, [&](size_t k) { return !valid[r.locale][k]; });
    auto& [total, mismatches] = counts[{r.shell, r.locale}];
    for (size_t k = r.first; k < r.last; ++k)
      total += !shells[r.shell].valid_text_only || valid[r.locale][k];
    mismatches += wrong.size();
    for (size_t k = 0; k < wrong.size() && k < 3; ++k) {
      char* escaped = escape_shell(strings[wrong[k]].c_str());
      ADD_FAILURE() << what << " misread string " << wrong[k] << "\noriginal "
                    << hex(strings[wrong[k]]) << "\nescaped  " << hex(escaped);
      free(escaped);
    }
    if (wrong.empty()) {
      EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
          << what << " status " << r.status;
      EXPECT_EQ(read_file(r.dir + "/err"), "") << what;
    }
  }
  for (const auto& [key, count] : counts)
    printf("escape_shell round trip: %s in %s: %zu strings, %zu misread\n",
           shells[key.first].name, shell_locales[key.second].name, count.first,
           count.second);
  if (!skipped.empty() && !testing::Test::HasFailure()) {
    std::string why;
    for (const std::string& s : skipped) why += "\n  " + s;
    GTEST_SKIP() << "not tried:" << why;
  }
}

TEST(misc, escape_shell_round_trips_through_dash_and_bash_in_every_locale) {
  round_trip({shell("dash", "dash"), shell("bash", "bash")});
}

TEST(misc, escape_shell_round_trips_through_zsh_and_mksh_in_every_locale) {
  round_trip({shell("zsh", "zsh", {"--emulate", "sh"}),
              shell("mksh", "mksh", {}, false, true)});
}

TEST(misc, escape_shell_round_trips_through_posh_and_busybox_in_every_locale) {
  round_trip({shell("posh", "posh", {}, false, true),
              shell("busybox sh", "busybox", {"sh"})});
}

// yash reads a script only when all of it is text of its locale; every
// such string must come back.
TEST(misc, escape_shell_round_trips_through_yash_in_every_locale) {
  round_trip({shell("yash", "yash", {}, true, true)});
}

// is_changed

struct timespec at(time_t sec, long nsec) {
  return {sec, nsec};
}

void make_file(const std::string& path, const std::string& data,
               struct timespec mtime) {
  write_file(path, data);
  struct timespec times[2] = {mtime, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(misc, is_changed_compares_times_and_emptiness) {
  struct Case {
    const char* name;
    const char* a_data;  // null: missing
    struct timespec a_time;
    const char* b_data;
    struct timespec b_time;
    int expected;
  };
  const Case cases[] = {
      {"same time", "x", at(1000, 5), "yy", at(1000, 5), 0},
      {"nanoseconds differ", "x", at(1000, 5), "x", at(1000, 6), 1},
      {"seconds differ", "x", at(1000, 5), "x", at(2000, 5), 1},
      {"fa empty", "", at(1000, 5), "x", at(1000, 5), 2},
      {"fb empty", "x", at(1000, 5), "", at(1000, 5), 4},
      {"both empty, times differ", "", at(1000, 0), "", at(1001, 0), 7},
      {"fa missing", nullptr, at(0, 0), "x", at(1000, 5), -1},
      {"fb missing", "x", at(1000, 5), nullptr, at(0, 0), -2},
      {"both missing", nullptr, at(0, 0), nullptr, at(0, 0), -3},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = dir.file(std::string(c.name) + ".a");
    std::string b = dir.file(std::string(c.name) + ".b");
    if (c.a_data) make_file(a, c.a_data, c.a_time);
    if (c.b_data) make_file(b, c.b_data, c.b_time);
    auto r = run_in_child([&] {
      debug_level = true;
      errno = 0;
      int result = is_changed(a.c_str(), b.c_str());
      printf("%d %d", result, errno);
    });
    int expected_errno = c.expected < 0 ? ENOENT : 0;
    EXPECT_EQ(r.out, std::to_string(c.expected) + " " +
                         std::to_string(expected_errno));
    EXPECT_EQ(r.err, "is_changed: a=" + a + ", b=" + b + " (" +
                         std::to_string(c.expected) + ")\n");
  }
}

// The debug line is written after the files were examined; a failure to
// write it (standard error closed, or a full device) must not replace the
// errno of the failing stat.
TEST(misc, is_changed_keeps_the_errno_of_its_stat_while_debugging) {
  TempDir dir;
  make_file(dir.file("b"), "x", at(1000, 5));
  make_file(dir.file("a"), "x", at(1000, 5));
  const std::string missing = dir.file("missing"), b = dir.file("b"),
                    a = dir.file("a");
  struct Case {
    const char* name;
    const char* stderr_to;  // null: closed
  };
  for (const Case& c : {Case{"standard error closed", nullptr},
                        Case{"standard error full", "/dev/full"}}) {
    SCOPED_TRACE(c.name);
    auto r = run_in_child([&] {
      int fd = c.stderr_to ? open(c.stderr_to, O_WRONLY) : -1;
      if (c.stderr_to && (fd < 0 || dup2(fd, 2) < 0)) _exit(90);
      if (!c.stderr_to) close(2);
      setvbuf(stderr, nullptr, _IONBF, 0);
      debug_level = true;
      errno = 0;
      int one = is_changed(missing.c_str(), b.c_str());
      int one_errno = errno;
      errno = 0;
      int two = is_changed(b.c_str(), missing.c_str());
      int two_errno = errno;
      printf("%d %s, %d %s", one, strerror(one_errno), two,
             strerror(two_errno));
    });
    EXPECT_EQ(r.out, "-1 " + std::string(strerror(ENOENT)) + ", -2 " +
                         std::string(strerror(ENOENT)))
        << r.describe();
  }
}

TEST(misc, is_changed_follows_symbolic_links) {
  TempDir dir;
  make_file(dir.file("a"), "x", at(1000, 5));
  make_file(dir.file("b"), "x", at(1000, 5));
  // The link itself is new; the file it names has fb's time.
  ASSERT_EQ(symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(is_changed(dir.file("link").c_str(), dir.file("b").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  EXPECT_EQ(is_changed(dir.file("b").c_str(), dir.file("dangling").c_str()),
            -2);
}

// is_directory

TEST(misc, is_directory_on_files_directories_and_links) {
  TempDir dir;
  write_file(dir.file("file"), "x");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("to-sub").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("to-file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::pair<const char*, int> cases[] = {
      {"missing", -1}, {"file", 0},      {"sub", 1},  {"to-sub", 1},
      {"to-file", 0},  {"dangling", -1}, {"fifo", 0},
  };
  for (const auto& [name, expected] : cases) {
    errno = 0;
    EXPECT_EQ(is_directory(dir.file(name).c_str()), expected) << name;
    if (expected == -1) {
      EXPECT_EQ(errno, ENOENT) << name;
    }
  }
  EXPECT_EQ(is_directory("/"), 1);
  EXPECT_EQ(is_directory("/dev/null"), 0);
}

// The directory bit is part of the block-device and socket type codes; the
// file type, not that bit, decides.
TEST(misc, is_directory_rejects_block_devices_and_sockets) {
  TempDir dir;
  std::string sock = dir.file("sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr),
            0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(is_directory(sock.c_str()), 0);

  std::string blk = dir.file("blk");
  if (mknod(blk.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
    GTEST_SKIP() << "cannot make a block device node: " << strerror(errno);
  EXPECT_EQ(is_directory(blk.c_str()), 0);
}

// remove_directory

// dir/{f1, f2, link-to-file, dangling, link-to-outside, sub/{g, deep/{h}}}
void make_tree(const std::string& root, const std::string& outside) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  write_file(root + "/f1", "1");
  write_file(root + "/f2", "");
  ASSERT_EQ(symlink((root + "/f1").c_str(), (root + "/link-to-file").c_str()),
            0);
  ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/link-to-outside").c_str()), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  write_file(root + "/sub/g", "g");
  ASSERT_EQ(mkdir((root + "/sub/deep").c_str(), 0755), 0);
  write_file(root + "/sub/deep/h", "h");
}

// A directory beside the tree holding a file "keep" (reading "kept") that no
// removal of the tree may reach, whatever the tree's links or races do.
void make_outside(const std::string& outside) {
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  write_file(outside + "/keep", "kept");
}

TEST(misc, remove_directory_removes_a_tree_and_never_follows_links) {
  TempDir dir;
  std::string outside = dir.file("outside");
  ASSERT_NO_FATAL_FAILURE(make_outside(outside));
  make_tree(dir.file("tree"), outside);
  // Enough names to need several reads of one directory.
  for (int i = 0; i < 300; ++i)
    write_file(dir.file("tree/sub/file-with-a-long-name-" + std::to_string(i)),
               "");

  errno = 0;
  counting = true;
  int result = remove_directory(dir.file("tree").c_str(), 1);
  counting = false;
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(exists(dir.file("tree")));
  EXPECT_EQ(read_file(outside + "/keep"), "kept");
  // It may run as a signal-safe cleanup action.
  EXPECT_EQ(unsafe_calls, 0) << "allocations or directory streams";
}

TEST(misc, remove_directory_without_recurse_keeps_subdirectories) {
  TempDir dir;
  make_tree(dir.file("tree"), dir.path());
  errno = 0;
  EXPECT_EQ(remove_directory(dir.file("tree").c_str(), 0), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.file("tree")))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"sub"});
  EXPECT_EQ(read_file(dir.file("tree/sub/deep/h")), "h");
}

TEST(misc, remove_directory_leaves_special_files_and_fails) {
  TempDir dir;
  std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  write_file(tree + "/a", "a");
  ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);
  write_file(tree + "/z", "z");
  errno = 0;
  EXPECT_EQ(remove_directory(tree.c_str(), 1), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(exists(tree + "/fifo"));
  EXPECT_FALSE(exists(tree + "/a"));
  EXPECT_FALSE(exists(tree + "/z"));
}

TEST(misc, remove_directory_reports_what_cannot_be_opened) {
  TempDir dir;
  write_file(dir.file("file"), "x");
  ASSERT_EQ(mkdir(dir.file("target").c_str(), 0755), 0);
  write_file(dir.file("target/keep"), "kept");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  const std::pair<const char*, int> cases[] = {
      {"missing", ENOENT},
      {"file", ENOTDIR},
      // A link given as the directory is not followed either.
      {"link", ENOTDIR},
  };
  for (const auto& [name, expected_errno] : cases) {
    errno = 0;
    EXPECT_EQ(remove_directory(dir.file(name).c_str(), 1), -1) << name;
    EXPECT_EQ(errno, expected_errno) << name;
  }
  EXPECT_EQ(read_file(dir.file("target/keep")), "kept");
  EXPECT_TRUE(exists(dir.file("link")));
}

// A trailing slash or "." makes the kernel resolve a link before O_NOFOLLOW
// is looked at; however the top directory is spelled, a link there is
// refused and nothing behind it goes.
TEST(misc, remove_directory_refuses_a_link_top_however_spelled) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("target").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("target/sub").c_str(), 0755), 0);
  write_file(dir.file("target/keep"), "kept");
  write_file(dir.file("target/sub/deep"), "deep");
  ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
  for (const char* spelling : {"link", "link/", "link//", "link/.", "link/./",
                               "link/.//.", "./link/", "./link/."}) {
    SCOPED_TRACE(spelling);
    auto r = run_in_child([&] {
      if (chdir(dir.path().c_str()) != 0) _exit(90);
      errno = 0;
      int result = remove_directory(spelling, 1);
      printf("%d %s", result, strerror(errno));
    });
    EXPECT_EQ(r.out, "-1 " + std::string(strerror(ENOTDIR))) << r.describe();
    ASSERT_EQ(read_file(dir.file("target/keep")), "kept");
    ASSERT_EQ(read_file(dir.file("target/sub/deep")), "deep");
    EXPECT_TRUE(exists(dir.file("link")));
  }
  // The same spellings of a real directory remove it.
  for (const char* spelling : {"tree/", "tree/.", "./tree//", "tree/./"}) {
    SCOPED_TRACE(spelling);
    ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
    write_file(dir.file("tree/f"), "f");
    auto r = run_in_child([&] {
      if (chdir(dir.path().c_str()) != 0) _exit(90);
      errno = 0;
      int result = remove_directory(spelling, 1);
      printf("%d %s", result, strerror(errno));
    });
    EXPECT_EQ(r.out, "0 " + std::string(strerror(0))) << r.describe();
    EXPECT_FALSE(exists(dir.file("tree")));
    remove_directory(dir.file("tree").c_str(), 1);
  }
}

TEST(misc, remove_directory_stops_at_the_first_failure) {
  TempDir dir;
  std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tree + "/locked").c_str(), 0755), 0);
  write_file(tree + "/locked/f", "f");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(tree.c_str(), 0777), 0);
  auto r = run_in_child([&] {
    // Root may unlink anywhere: walk as a user who may not.
    if (geteuid() == 0) {
      if (setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0)
        _exit(90);
    } else if (chmod((tree + "/locked").c_str(), 0555) != 0) {
      _exit(91);
    }
    errno = 0;
    int result = remove_directory(tree.c_str(), 1);
    printf("%d %s", result, strerror(errno));
  });
  EXPECT_EQ(r.out, "-1 " + std::string(strerror(EACCES))) << r.describe();
  EXPECT_EQ(read_file(tree + "/locked/f"), "f");
  chmod((tree + "/locked").c_str(), 0755);
}

// A subdirectory replaced by a link to a directory elsewhere between being
// examined and being opened must not be walked: the files the link leads to
// lie outside the tree.
TEST(misc, remove_directory_does_not_follow_a_directory_swapped_for_a_link) {
  TempDir dir;
  std::string outside = dir.file("outside");
  ASSERT_NO_FATAL_FAILURE(make_outside(outside));
  std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
  write_file(tree + "/sub/g", "g");

  swap_name = "sub";
  swap_target = outside.c_str();
  errno = 0;
  int result = remove_directory(tree.c_str(), 1);
  int saved_errno = errno;
  ASSERT_EQ(swap_name, nullptr) << "the walk never opened the subdirectory";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(saved_errno, ENOTDIR);
  EXPECT_EQ(read_file(outside + "/keep"), "kept");
  EXPECT_EQ(read_file(tree + "/sub.aside/g"), "g");
}

// Entries that another process removes while the walk runs (a program
// renaming its files into place as the removal goes) are gone, which is
// what the walk wants: they do not stop it.
TEST(misc, remove_directory_takes_entries_removed_meanwhile_as_removed) {
  TempDir dir;
  std::string tree = dir.file("tree");
  make_tree(tree, dir.path());
  vanish_first = true;
  errno = 0;
  int result = remove_directory(tree.c_str(), 1);
  int saved_errno = errno;
  vanish_first = false;
  EXPECT_EQ(result, 0) << strerror(saved_errno);
  EXPECT_FALSE(exists(tree));
}

// Another process removes the directory the walk is in and makes a new one
// of the same name: what the walk was removing is gone, which counts as
// removed; the walk finds its way back (a removed directory has no "..")
// and removes the new one too.  Deep enough that the way back passes
// several levels.
TEST(misc, remove_directory_goes_on_when_the_directory_it_walks_is_replaced) {
  for (const char* where : {"sub", "sub/deep", "sub/deep/deeper"}) {
    SCOPED_TRACE(where);
    TempDir dir;
    std::string tree = dir.file("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    const std::string target = tree + "/" + where;
    std::string at = tree;
    for (const char* level : {"/sub", "/deep", "/deeper"}) {
      at += level;
      ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
      // The walk's first unlink of t0 is in the directory replaced.
      const char* prefix = at == target ? "/t" : "/f";
      for (int i = 0; i < 40; ++i)
        write_file(at + prefix + std::to_string(i), "x");
    }
    replaced = target.c_str();
    replace_when = "t0";
    errno = 0;
    int result = remove_directory(tree.c_str(), 1);
    int saved_errno = errno;
    EXPECT_EQ(replaced, nullptr) << "the walk never unlinked t0";
    replaced = nullptr;
    EXPECT_EQ(result, 0) << strerror(saved_errno);
    EXPECT_FALSE(exists(tree));
  }
}

// Many subdirectories that stay (each holds a FIFO): the walk goes past
// each once, removes everything else, keeps them all and says so.
TEST(misc, remove_directory_keeps_each_directory_that_must_stay) {
  TempDir dir;
  std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  for (int i = 0; i < 300; ++i) {
    std::string sub = tree + "/d" + std::to_string(i);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((sub + "/fifo").c_str(), 0600), 0);
    write_file(sub + "/file", "x");
    write_file(tree + "/f" + std::to_string(i), "x");
  }
  errno = 0;
  EXPECT_EQ(remove_directory(tree.c_str(), 1), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  int dirs = 0, fifos = 0, others = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
    if (e.is_directory())
      ++dirs;
    else if (e.is_fifo())
      ++fifos;
    else
      ++others;
  }
  EXPECT_EQ(dirs, 300);
  EXPECT_EQ(fifos, 300);
  EXPECT_EQ(others, 0);
}

// The walk goes back up through ".."; a directory of the tree moved
// elsewhere meanwhile would lead it up into the directory it was moved to.
// The walk must notice and stop there.
TEST(misc, remove_directory_stops_when_a_directory_is_moved_out_of_the_tree) {
  TempDir dir;
  std::string outside = dir.file("outside");
  ASSERT_NO_FATAL_FAILURE(make_outside(outside));
  std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/sub/deep").c_str(), 0755), 0);
  write_file(tree + "/sub/deep/h", "h");

  const std::string from = tree + "/sub", to = outside + "/sub";
  move_from = from.c_str();
  move_to = to.c_str();
  errno = 0;
  int result = remove_directory(tree.c_str(), 1);
  int saved_errno = errno;
  ASSERT_EQ(move_from, nullptr) << "the walk never went up";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(saved_errno, ESTALE);
  EXPECT_EQ(read_file(outside + "/keep"), "kept");
  EXPECT_TRUE(exists(tree));
}

// Mounts inside the tree: a bind mount of a directory of the same file
// system (same st_dev, told apart by the mount id) and a tmpfs.  Neither is
// entered; each stays with its files, the rest of the tree goes, and the
// removal reports EBUSY.
TEST(misc, remove_directory_never_enters_a_mount_inside_the_tree) {
  testutil::MountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  TempDir dir(MANUTIL_BINARY_DIR, "remove-mounts");
  const std::string source = dir.file("source");
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  for (int i = 0; i < 6; ++i)
    write_file(source + "/f" + std::to_string(i), "bound");
  const std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  for (const char* d : {"/a", "/a/bind", "/tmpfs", "/b"})
    ASSERT_EQ(mkdir((tree + d).c_str(), 0755), 0);
  write_file(tree + "/a/plain", "x");
  write_file(tree + "/b/plain", "x");
  int rc = ns.run([&] {
    if (mount(source.c_str(), (tree + "/a/bind").c_str(), nullptr, MS_BIND,
              nullptr) != 0 ||
        mount("tmpfs", (tree + "/tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0)
      return 90;
    for (const char* f : {"/tmpfs/t1", "/tmpfs/t2"}) {
      FILE* fp = fopen((tree + f).c_str(), "w");
      if (!fp) return 91;
      fclose(fp);
    }
    errno = 0;
    int result = remove_directory(tree.c_str(), 1);
    int err = errno;
    struct stat st;
    if (stat((tree + "/tmpfs/t1").c_str(), &st) != 0 ||
        stat((tree + "/tmpfs/t2").c_str(), &st) != 0)
      return 10;  // the tmpfs lost files
    if (stat((tree + "/b").c_str(), &st) == 0) return 11;  // left too much
    if (result != -1) return 12;
    return err == EBUSY ? 0 : 13;
  });
  EXPECT_EQ(rc, 0) << "90/91: set-up failed; 10: the tmpfs lost files; 11: "
                      "b was left; 12: success reported; 13: not EBUSY";
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(read_file(source + "/f" + std::to_string(i)), "bound") << i;
}

// "/", "." and ".." as the top are refused before anything is touched.
// The root is a tmpfs of a private mount namespace entered with chroot, so
// that a removal that went ahead could only empty that.
TEST(misc, remove_directory_refuses_the_root_dot_and_dot_dot) {
  testutil::MountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  TempDir dir(MANUTIL_BINARY_DIR, "remove-root");
  const std::string root = dir.file("root");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  int rc = ns.run([&] {
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0) return 90;
    if (mkdir((root + "/sub").c_str(), 0755) != 0) return 91;
    FILE* fp = fopen((root + "/sub/marker").c_str(), "w");
    if (!fp) return 91;
    fclose(fp);
    if (chroot(root.c_str()) != 0 || chdir("/sub") != 0) return 92;
    // Only ever inside the throw-away root.
    struct stat st;
    if (stat("/sub/marker", &st) != 0 || stat(MANUTIL_BINARY_DIR, &st) == 0)
      return 93;
    int code = 0;
    for (const char* top : {"/", "//", "/.", "/..", "/sub/..", ".", "./",
                            "..", "../", "./.", "sub/../..", "../sub/.."}) {
      ++code;
      errno = 0;
      if (remove_directory(top, 1) != -1 || errno != EINVAL) return code;
      if (stat("/sub/marker", &st) != 0) return 50 + code;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0) << "90..93: set-up failed; 1..12: the top of that number "
                      "was not refused with EINVAL; 51..62: it removed files";
}

// A tree far deeper than the descriptors a process may hold: removed all
// the same, with no more than a handful of them open.
TEST(misc, remove_directory_removes_a_deep_tree_with_few_descriptors) {
  TempDir dir(MANUTIL_BINARY_DIR, "remove-deep");
  // On a tmpfs where one can be mounted: twenty thousand directory
  // operations on a busy disk take long.
  testutil::MountNamespace ns;
  const bool in_memory =
      ns.ok() && ns.run_command({"mount", "-t", "tmpfs", "-o", "size=256m",
                                 "tmpfs", dir.path()}) == 0;
  const std::string top = dir.file("deep");
  const std::string seen_top = in_memory ? ns.outside(top) : top;
  constexpr int kDepth = 10000;
  auto r = run_in_child([&] {
    if (in_memory && !ns.enter()) _exit(89);
    if (mkdir(top.c_str(), 0755) != 0) _exit(90);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kDepth && fd >= 0; ++i) {
      if (mkdirat(fd, "d", 0755) != 0) _exit(91);
      if (i % 1000 == 0) close(openat(fd, "f", O_CREAT | O_WRONLY, 0644));
      int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = sub;
    }
    if (fd < 0) _exit(92);
    close(fd);
    struct rlimit lim = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(93);
    errno = 0;
    int result = remove_directory(top.c_str(), 1);
    printf("%d %s", result, strerror(errno));
  });
  EXPECT_EQ(r.out, "0 " + std::string(strerror(0))) << r.describe();
  EXPECT_FALSE(exists(seen_top));
  if (!in_memory && exists(top)) {
    auto cleanup = run_in_child([&] {
      execlp("rm", "rm", "-rf", top.c_str(), static_cast<char*>(nullptr));
    });
  }
}

// init_locale

TEST(misc, init_locale_warns_once_per_process_tree) {
  const std::string warning =
      std::string(program_invocation_name) +
      ": can't set the locale; make sure $LC_* and $LANG are correct\n";
  struct Case {
    const char* name;
    const char* lang;
    const char* no_warning;  // MAN_NO_LOCALE_WARNING, null: unset
    const char* dpkg;        // DPKG_RUNNING_VERSION, null: unset
    bool warns;
  };
  const Case cases[] = {
      {"unknown locale", "xx_YY.NOSUCH", nullptr, nullptr, true},
      {"warning switched off", "xx_YY.NOSUCH", "", nullptr, false},
      {"inside dpkg", "xx_YY.NOSUCH", nullptr, "", false},
      {"usable locale", "C", nullptr, nullptr, false},
      {"usable locale, old setting", "C", "0", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_in_child([&] {
      for (const char* var : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_COLLATE",
                              "LC_NUMERIC", "LC_TIME", "LC_MONETARY"})
        unsetenv(var);
      setenv("LANG", c.lang, 1);
      unsetenv("MAN_NO_LOCALE_WARNING");
      unsetenv("DPKG_RUNNING_VERSION");
      if (c.no_warning) setenv("MAN_NO_LOCALE_WARNING", c.no_warning, 1);
      if (c.dpkg) setenv("DPKG_RUNNING_VERSION", c.dpkg, 1);
      init_locale();
      const char* set = getenv("MAN_NO_LOCALE_WARNING");
      printf("[%s]", set ? set : "(unset)");
      init_locale();
    });
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, "[1]");
    EXPECT_EQ(r.err, c.warns ? warning : "");
  }
}

// lang_dir

TEST(misc, lang_dir_table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/share/man/de/man1/ls.1.gz", "de"},
      {"/usr/share/man/man1/ls.1.gz", "C"},
      {"man/man8/x.8", "C"},
      {"man/pt_BR.UTF-8/man5/x.5", "pt_BR.UTF-8"},
      {"/opt/man/de_AT@euro/man1/x", "de_AT@euro"},
      // The element is the first level below man/, however deep.
      {"/usr/share/man/fr/extra/man3/x.3", "fr"},
      // Section directories man1..man9, manl, mann, mano.
      {"/usr/share/man/mann/x.n", "C"},
      {"/usr/share/man/manl/x.l", "C"},
      {"/usr/share/man/mano/x.o", "C"},
      {"/usr/share/man/man9/x.9", "C"},
      {"/usr/share/man/mana/x", ""},
      {"/usr/share/man/man0/x", ""},
      {"/usr/share/man/de/manx/x", ""},
      {"/usr/share/man/man1x/x", ""},
      // Names ending too early.
      {"/usr/share/man/de/man", ""},
      {"/usr/share/man/man1", ""},
      {"/usr/share/man/", ""},
      // No manual tree at all.
      {"/usr/share/doc/ls.1", ""},
      {"/usr/share/mandb/man1/x", ""},
      {"xman/man1/x", ""},
      {"", ""},
      // Only the first "/man" below the tree counts.
      {"/usr/share/man/manual/man1/x", ""},
      {"/usr/share/man/de/manual/man1/x", ""},
      // An empty element between two slashes.
      {"man//man1/x", ""},
      // The tree starts at the first "/man/".
      {"/a/man/b/man/man1/x", ""},
      {"/a/man/man1/man/de/man1/x", "C"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(take(lang_dir(name)), expected) << name;
  EXPECT_EQ(take(lang_dir(nullptr)), "");
}

TEST(misc, lang_dir_reports_the_element_it_found) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/share/man/de/man1/ls.1.gz", "found lang dir element de\n"},
      {"man//man1/x", "found lang dir element \n"},
      {"/usr/share/man/man1/ls.1.gz", ""},
      {"/usr/share/doc/x", ""},
  };
  for (const auto& [name, diagnostic] : cases) {
    auto r = run_in_child([name = name] {
      debug_level = true;
      free(lang_dir(name));
    });
    EXPECT_EQ(r.err, diagnostic) << name;
  }
}

// What a page file's place in the tree says its language is: the components
// below the tree's man/ are looked at one by one until one names a manual
// section directory or starts with "man" without being one.
std::string expected_lang(const std::vector<std::string>& components) {
  for (size_t k = 0; k < components.size(); ++k) {
    const std::string& c = components[k];
    if (c.compare(0, 3, "man") != 0) continue;
    bool section = c.size() == 4 && strchr("123456789lno", c[3]) != nullptr;
    if (!section || k + 1 == components.size()) return "";
    return k == 0 ? "C" : components[0];
  }
  return "";
}

bool numbered_section(const std::string& c) {
  return c.size() == 4 && c.compare(0, 3, "man") == 0 && c[3] >= '1' &&
         c[3] <= '9';
}

TEST(misc, lang_dir_on_the_machines_manual_tree) {
  const fs::path root = "/usr/share/man";
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    GTEST_SKIP() << root << " does not exist on this machine";
  std::map<std::string, int> results;
  size_t pages = 0;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string name = it->path().string();
    std::vector<std::string> components;
    for (const auto& part : it->path().lexically_relative(root))
      components.push_back(part.string());
    const std::string expected = expected_lang(components);
    const std::string got = take(lang_dir(name.c_str()));
    ASSERT_EQ(got, expected) << name;
    // The two common places: a section directory and one below a language.
    if (components.size() == 2 && numbered_section(components[0])) {
      ASSERT_EQ(got, "C") << name;
    }
    if (components.size() == 3 && components[0].compare(0, 3, "man") != 0 &&
        numbered_section(components[1])) {
      ASSERT_EQ(got, components[0]) << name;
    }
    ++results[got];
    ++pages;
  }
  ASSERT_FALSE(ec) << ec.message();
  if (pages == 0) GTEST_SKIP() << root << " holds no page files";
  RecordProperty("pages", static_cast<int>(pages));
  EXPECT_GT(results["C"], 0);
}

}  // namespace
