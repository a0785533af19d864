#include <config.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <manutil/debug.h>
#include <manutil/misc.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"

// While armed, the first openat of swap_name relative to a directory
// descriptor first moves that directory aside and puts a symbolic link to
// swap_target in its place: a race lost at the worst moment.
namespace {
const char* swap_name = nullptr;
const char* swap_target = nullptr;
}  // namespace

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
  return __real_openat(dirfd, path, flags, mode);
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
      {"", ""},
      {"/usr/share/man-1.2,a:b@c_d/Z9", "/usr/share/man-1.2,a:b@c_d/Z9"},
      {"a b", "a\\ b"},
      {"a+b", "a\\+b"},
      {"$HOME*?[x]", "\\$HOME\\*\\?\\[x\\]"},
      {"it's \"q\"", "it\\'s\\ \\\"q\\\""},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\\\xc3\\\xa9"},
      {"\t~#&;|<>()`!=%^{}",
       "\\\t\\~\\#\\&\\;\\|\\<\\>\\(\\)\\`\\!\\=\\%\\^\\{\\}"},
      {"a\nb", "a'\n'b"},
      {"\n\n", "'\n''\n'"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(take(escape_shell(in)), out) << "[" << in << "]";
}

// What /bin/sh prints for "printf %s ESCAPED".
std::string shell_printf(const std::string& escaped) {
  testutil::ShellResult r = testutil::run_shell("printf %s " + escaped);
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0)
    r.out += "(sh failed)";
  return r.out;
}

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

void expect_round_trip(const std::string& original) {
  char* escaped = escape_shell(original.c_str());
  std::string printed = shell_printf(escaped);
  EXPECT_EQ(printed, original)
      << "original " << hex(original) << "\nescaped  " << hex(escaped);
  free(escaped);
}

TEST(misc, escape_shell_round_trips_every_byte_through_sh) {
  for (int c = 1; c < 256; ++c) {
    std::string byte(1, static_cast<char>(c));
    expect_round_trip(byte);
    expect_round_trip("a" + byte + "b");
  }
}

TEST(misc, escape_shell_round_trips_random_strings_through_sh) {
  std::mt19937 rng(20240617);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int i = 0; i < 300; ++i) {
    std::string s;
    for (int n = length(rng); n > 0; --n) s += static_cast<char>(byte(rng));
    expect_round_trip(s);
  }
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

TEST(misc, remove_directory_removes_a_tree_and_never_follows_links) {
  TempDir dir;
  std::string outside = dir.file("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  write_file(outside + "/keep", "kept");
  make_tree(dir.file("tree"), outside);

  errno = 0;
  EXPECT_EQ(remove_directory(dir.file("tree").c_str(), 1), 0);
  EXPECT_FALSE(exists(dir.file("tree")));
  EXPECT_EQ(read_file(outside + "/keep"), "kept");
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
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  write_file(outside + "/keep", "kept");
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
