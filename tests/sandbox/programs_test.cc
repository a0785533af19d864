// SPDX-License-Identifier: GPL-3.0-or-later
// Real programs under the filters they are meant for: manual pages through
// the formatting pipeline with every stage confined, byte for byte as
// unconfined; and, under the permissive filter, timeout(1) enforcing its
// limit, xz and lzip restoring a file's mode and owner, and the example
// program writing an index.  A missing program skips its case, saying so.
#include <config.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <manutil/sandbox.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

enum class Filter { none, strict, permissive };

struct sandbox* shared() {
  static struct sandbox* const box = sandbox_init();
  return box;
}

// Exit status of a child that could not be confined.
constexpr int kNotConfined = 77;

void confine(Filter filter) {
  if (filter == Filter::none) return;
  unsetenv("MAN_DISABLE_SECCOMP");
  if (filter == Filter::strict)
    sandbox_load(shared());
  else
    sandbox_load_permissive(shared());
  if (prctl(PR_GET_SECCOMP) != 2) _exit(kNotConfined);
}

// The first of names that is not on PATH, or "" when all are.
std::string missing(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return name;
  }
  return "";
}

struct Outcome {
  std::vector<int> statuses;  // each stage's wait status
  std::string out;            // the last stage's standard output
  bool confined = true;       // false when a stage could not be
};

// Run the stages as a pipeline, in directory dir, each confined with
// filter before it execs; stdin of the first is /dev/null, and so is
// everyone's standard error (the formatter's warnings on real pages).
Outcome pipeline(const std::vector<std::vector<std::string>>& stages,
             Filter filter, const std::string& dir = ".") {
  Outcome run;
  std::vector<pid_t> pids;
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int result[2] = {-1, -1};
  for (size_t i = 0; i < stages.size(); ++i) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) ADD_FAILURE() << strerror(errno);
    if (i + 1 == stages.size()) result[0] = p[0], result[1] = p[1];
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(p[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      confine(filter);
      std::vector<char*> argv;
      for (const std::string& a : stages[i])
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    pids.push_back(pid);
    close(in);
    if (i + 1 < stages.size()) close(p[1]);
    in = p[0];
  }
  close(result[1]);
  char buf[65536];
  for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;)
    run.out.append(buf, static_cast<size_t>(n));
  close(result[0]);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNotConfined)
      run.confined = false;
    run.statuses.push_back(status);
  }
  return run;
}

Outcome command(const std::vector<std::string>& argv, Filter filter,
            const std::string& dir = ".") {
  return pipeline({argv}, filter, dir);
}

bool all_succeeded(const Outcome& run) {
  return std::all_of(run.statuses.begin(), run.statuses.end(), [](int s) {
    return WIFEXITED(s) && WEXITSTATUS(s) == 0;
  });
}

int exit_status(const Outcome& run) {
  int s = run.statuses.back();
  return WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
}

#define SKIP_IF_NOT_CONFINED(run)                      \
  do {                                                 \
    if (!(run).confined) {                             \
      GTEST_SKIP() << "the kernel took no filter";     \
    }                                                  \
  } while (0)

// A sample of the machine's pages, copied first so that the test reads
// its own snapshot: every 150th page of section 1, and the first pages of
// section 7 that hold tables.
std::vector<std::string> copy_pages(const std::string& to) {
  std::vector<std::string> copied;
  auto take = [&](const fs::path& page) {
    fs::path target = fs::path(to) / page.filename();
    std::error_code ec;
    fs::copy_file(page, target, fs::copy_options::overwrite_existing, ec);
    if (!ec) copied.push_back(target.string());
  };
  for (const char* section : {"/usr/share/man/man1", "/usr/share/man/man7"}) {
    std::vector<fs::path> pages;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(section, ec))
      if (e.is_regular_file() && e.path().extension() == ".gz")
        pages.push_back(e.path());
    std::sort(pages.begin(), pages.end());
    if (strcmp(section, "/usr/share/man/man1") == 0) {
      for (size_t i = 0; i < pages.size(); i += 150) take(pages[i]);
    } else {
      int tables = 0;
      for (const fs::path& p : pages) {
        if (tables == 8) break;
        std::string cmd = "gzip -dc '" + p.string() + "' | grep -q '^\\.TS'";
        if (system(cmd.c_str()) == 0) {
          take(p);
          ++tables;
        }
      }
    }
  }
  return copied;
}

TEST(sandbox_programs, pages_format_alike_with_every_stage_strict) {
  std::string gone =
      missing({"gzip", "preconv", "tbl", "eqn", "groff", "col"});
  if (!gone.empty()) GTEST_SKIP() << gone << " is not installed";
  TempDir dir("manutil-pages");
  std::vector<std::string> pages = copy_pages(dir.path());
  if (pages.empty()) GTEST_SKIP() << "no manual pages to copy";
  setenv("LC_ALL", "C.UTF-8", 1);
  size_t compared = 0;
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const std::vector<std::vector<std::string>> stages = {
        {"gzip", "-dc", page},
        {"preconv"},
        {"tbl"},
        {"eqn", "-Tutf8"},
        {"groff", "-mandoc", "-Tutf8"},
        {"col", "-b", "-x"}};
    Outcome free_run = pipeline(stages, Filter::none);
    ASSERT_TRUE(all_succeeded(free_run));
    Outcome strict = pipeline(stages, Filter::strict);
    SKIP_IF_NOT_CONFINED(strict);
    EXPECT_TRUE(all_succeeded(strict));
    EXPECT_FALSE(free_run.out.empty());
    EXPECT_TRUE(strict.out == free_run.out)
        << strict.out.size() << " bytes confined, " << free_run.out.size()
        << " unconfined";
    ++compared;
  }
  printf("%zu pages compared\n", compared);
}

// timeout(1) arms a timer for its limit and kills the command when it
// fires: exit status 124 after about one second, not the command's own 0
// after three.
TEST(sandbox_programs, timeout_enforces_its_limit_under_both_filters) {
  if (!missing({"timeout", "sleep"}).empty())
    GTEST_SKIP() << "timeout or sleep is not installed";
  for (Filter filter : {Filter::strict, Filter::permissive}) {
    SCOPED_TRACE(filter == Filter::strict ? "strict" : "permissive");
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    Outcome run = command({"timeout", "1", "sleep", "3"}, filter);
    clock_gettime(CLOCK_MONOTONIC, &end);
    SKIP_IF_NOT_CONFINED(run);
    EXPECT_EQ(exit_status(run), 124);
    double took = static_cast<double>(end.tv_sec - start.tv_sec) +
                  static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_LT(took, 2.5) << "the limit was not enforced";
  }
}

// The decompressors give their output the input's mode and, as root, its
// owner: by fchmod and fchown on the file they created.
TEST(sandbox_programs, decompressors_restore_mode_and_owner_when_permissive) {
  struct Case {
    const char* program;
    const char* suffix;
    std::vector<std::string> compress, decompress;
  } cases[] = {
      {"xz", ".xz", {"xz", "-k", "data"}, {"xz", "-dk", "data.xz"}},
      {"lzip", ".lz", {"lzip", "-k", "data"}, {"lzip", "-dk", "data.lz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    if (!missing({c.program}).empty()) {
      printf("%s is not installed: not tried\n", c.program);
      continue;
    }
    TempDir dir("manutil-unpack");
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    testutil::write_file(dir.file("data"), data);
    ASSERT_TRUE(all_succeeded(command(c.compress, Filter::none, dir.path())));
    std::string packed = dir.file(std::string("data") + c.suffix);
    ASSERT_EQ(unlink(dir.file("data").c_str()), 0);
    ASSERT_EQ(chmod(packed.c_str(), 0640), 0);
    // As root, an owner that is not the caller's shows that it is set.
    bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(chown(packed.c_str(), 65534, 65534), 0);
    }
    Outcome run = command(c.decompress, Filter::permissive, dir.path());
    SKIP_IF_NOT_CONFINED(run);
    EXPECT_EQ(exit_status(run), 0);
    EXPECT_EQ(testutil::read_file(dir.file("data")), data);
    struct stat st;
    ASSERT_EQ(stat(dir.file("data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
  }
}

#ifdef MANIDX_EXAMPLE
// The example's index command locks its database's lock file with
// flock(2) while it writes the database.
TEST(sandbox_programs, example_writes_an_index_when_permissive) {
  TempDir dir("manutil-index");
  std::string tree = dir.file("man");
  fs::create_directories(tree + "/man1");
  testutil::write_file(tree + "/man1/tool.1",
                       ".TH TOOL 1\n.SH NAME\ntool \\- does a thing\n"
                       ".SH DESCRIPTION\nIt does.\n");
  std::string db = dir.file("index.db");
  // A sanitizer build's leak checker traces the process at its exit, which
  // neither filter admits.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  Outcome run = command({MANIDX_EXAMPLE, "index", tree, db}, Filter::permissive);
  if (asan)
    setenv("ASAN_OPTIONS", asan, 1);
  else
    unsetenv("ASAN_OPTIONS");
  SKIP_IF_NOT_CONFINED(run);
  ASSERT_EQ(exit_status(run), 0);
  EXPECT_TRUE(fs::exists(db));
  Outcome dump = command({MANIDX_EXAMPLE, "dump", db}, Filter::none);
  EXPECT_NE(dump.out.find("does a thing"), std::string::npos) << dump.out;
}
#endif

}  // namespace
