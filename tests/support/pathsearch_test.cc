// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <manutil/pathsearch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

// Every stat() of the test binary passes through here (the binary is linked
// with --wrap=stat), so a test can see which candidates a search examined.
namespace {
bool recording = false;
std::vector<std::string> examined;
}  // namespace

extern "C" int __real_stat(const char* path, struct stat* st);
extern "C" int __wrap_stat(const char* path, struct stat* st) {
  if (recording) examined.emplace_back(path);
  return __real_stat(path, st);
}

namespace {

using testutil::TempDir;

// Sets or unsets PATH and the current directory for one test, and puts both
// back afterwards.
class pathsearch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = getenv("PATH")) saved_path_ = p;
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override {
    recording = false;
    examined.clear();
    if (saved_path_)
      setenv("PATH", saved_path_->c_str(), 1);
    else
      unsetenv("PATH");
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
  }

  // A file of the given mode in the test directory; returns its path.
  std::string make(const std::string& name, mode_t mode) {
    std::string path = dir_.file(name);
    testutil::write_file(path, "#!/bin/sh\n");
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string subdir(const std::string& name) {
    std::string path = dir_.file(name);
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
    return path;
  }

  TempDir dir_{"pathsearch"};
  std::optional<std::string> saved_path_;
  std::string saved_cwd_;
};

TEST_F(pathsearch, unset_path_finds_nothing_not_even_absolute_names) {
  std::string prog = make("prog", 0755);
  unsetenv("PATH");
  EXPECT_FALSE(pathsearch_executable(prog.c_str()));
  EXPECT_FALSE(pathsearch_executable("prog"));
  EXPECT_FALSE(directory_on_path(dir_.path().c_str()));
}

TEST_F(pathsearch, name_with_slash_is_examined_itself) {
  std::string exe = make("exe", 0700);
  std::string group_only = make("group-only", 0610);
  std::string plain = make("plain", 0666);
  std::string sub = subdir("sub");
  ASSERT_EQ(symlink(exe.c_str(), dir_.file("link").c_str()), 0);
  // PATH is set but must not be searched: it points elsewhere.
  setenv("PATH", "/nonexistent", 1);
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {exe, true},    {group_only, true}, {dir_.file("link"), true},
      {plain, false}, {sub, false},       {dir_.file("missing"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathsearch_executable(c.name.c_str()), c.found);
  }
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  EXPECT_TRUE(pathsearch_executable("./exe"));
  EXPECT_FALSE(pathsearch_executable("./plain"));
}

TEST_F(pathsearch, search_skips_what_is_no_executable_and_goes_on) {
  std::string a = subdir("a"), b = subdir("b"), c = subdir("c");
  testutil::write_file(a + "/tool", "x");
  ASSERT_EQ(chmod((a + "/tool").c_str(), 0666), 0);  // read and write only
  ASSERT_EQ(mkdir((b + "/tool").c_str(), 0755), 0);  // a directory
  testutil::write_file(c + "/tool", "x");
  ASSERT_EQ(chmod((c + "/tool").c_str(), 0010), 0);  // group execute only

  setenv("PATH", (a + ":" + b).c_str(), 1);
  EXPECT_FALSE(pathsearch_executable("tool"));

  setenv("PATH", ("/nonexistent:" + a + ":" + b + ":" + c).c_str(), 1);
  recording = true;
  EXPECT_TRUE(pathsearch_executable("tool"));
  recording = false;
  EXPECT_EQ(examined,
            (std::vector<std::string>{"/nonexistent/tool", a + "/tool",
                                      b + "/tool", c + "/tool"}));
}

TEST_F(pathsearch, empty_element_is_current_directory_by_absolute_name) {
  make("prog", 0755);
  std::string other = subdir("other");
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

  // Leading, doubled and trailing colons all stand for the current
  // directory; "." is used as written.
  setenv("PATH", (":" + other + "::.:").c_str(), 1);
  recording = true;
  EXPECT_FALSE(pathsearch_executable("absent"));
  recording = false;
  const std::string here = std::string(cwd) + "/absent";
  EXPECT_EQ(examined, (std::vector<std::string>{here, other + "/absent", here,
                                                "./absent", here}));

  examined.clear();
  setenv("PATH", (":" + other).c_str(), 1);
  recording = true;
  EXPECT_TRUE(pathsearch_executable("prog"));
  recording = false;
  EXPECT_EQ(examined, (std::vector<std::string>{std::string(cwd) + "/prog"}));
}

TEST_F(pathsearch, directory_on_path_compares_names_as_written) {
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  char cwd_buf[PATH_MAX];
  ASSERT_NE(getcwd(cwd_buf, sizeof cwd_buf), nullptr);
  const std::string cwd = cwd_buf;
  struct Case {
    std::string path, dir;
    bool on_path;
  } cases[] = {
      {"/usr/bin:/bin", "/bin", true},
      {"/usr/bin:/bin", "/usr/bin", true},
      {"/usr/bin:/bin", "/bin/", false},
      {"/usr/bin:/bin", "/usr", false},
      {"/usr/bin:/bin", "", false},
      {"", cwd, true},
      {"/x::/y", cwd, true},
      {"/x:", cwd, true},
      {"/x:/y", cwd, false},
      {".", ".", true},
      {".", cwd, false},
      {"/bin", "/usr/bin/../../bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=\"" + c.path + "\" dir=\"" + c.dir + "\"");
    setenv("PATH", c.path.c_str(), 1);
    recording = true;
    EXPECT_EQ(directory_on_path(c.dir.c_str()), c.on_path);
    recording = false;
    EXPECT_TRUE(examined.empty()) << "looked at the file system";
    examined.clear();
  }
}

// getcwd fails once the current directory has been removed; the empty
// elements are then passed over and the rest of PATH still counts.
TEST_F(pathsearch, empty_element_skipped_without_current_directory) {
  std::string gone = subdir("gone");
  std::string bin = subdir("bin");
  make("bin/prog", 0755);
  auto result = testutil::run_in_child([&] {
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) _exit(16);
    setenv("PATH", ":", 1);
    bool a = directory_on_path("");
    bool b = pathsearch_executable("prog");
    setenv("PATH", (":" + bin + ":").c_str(), 1);
    bool c = directory_on_path(bin.c_str());
    bool d = pathsearch_executable("prog");
    _exit((a ? 1 : 0) | (b ? 2 : 0) | (c ? 0 : 4) | (d ? 0 : 8));
  });
  EXPECT_EQ(result.exit_code(), 0) << result.describe();
}

// A working directory longer than PATH_MAX has no absolute name that the
// system calls take (and getcwd may give none): the program in it must be
// found all the same when an empty element of PATH stands for it.
TEST_F(pathsearch, empty_element_finds_a_program_in_a_very_long_working_directory) {
  auto result = testutil::run_in_child([&] {
    if (chdir(dir_.path().c_str()) != 0) _exit(90);
    const std::string component(200, 'd');
    size_t length = dir_.path().size();
    while (length <= 6081) {
      if (mkdir(component.c_str(), 0755) != 0 || chdir(component.c_str()) != 0)
        _exit(91);
      length += 1 + component.size();
    }
    FILE* f = fopen("prog", "w");
    if (!f) _exit(92);
    fputs("#!/bin/sh\n", f);
    fclose(f);
    if (chmod("prog", 0755) != 0) _exit(93);
    for (const char* path : {"", ":", "/nonexistent:", ":/nonexistent"}) {
      setenv("PATH", path, 1);
      printf("[%s] %s %s\n", path, pathsearch_executable("prog") ? "found" : "missed",
             pathsearch_executable("absent") ? "found" : "missed");
    }
  });
  EXPECT_EQ(result.out,
            "[] found missed\n[:] found missed\n[/nonexistent:] found missed\n"
            "[:/nonexistent] found missed\n")
      << result.describe();
}

}  // namespace
