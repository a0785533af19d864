// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <manutil/linelength.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testutil.h"

// The binary is linked with --wrap=ioctl: a test can make the terminal size
// query fail, which a real terminal never does on its own.
// Each size query also notes whether a descriptor above the standard ones
// that it is made on is closed on exec.
namespace {
bool fail_winsize_query = false;
int queried_fd_cloexec = -1;  // -1: no such query, else 0 or 1
}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCGWINSZ && fd > 2) {
    int flags = fcntl(fd, F_GETFD);
    queried_fd_cloexec = flags >= 0 && (flags & FD_CLOEXEC) ? 1 : 0;
  }
  if (fail_winsize_query && request == TIOCGWINSZ) {
    errno = EIO;
    return -1;
  }
  return __real_ioctl(fd, request, arg);
}

namespace {

// A pseudo-terminal whose window is cols columns wide.
struct Pty {
  int master = -1;
  int slave = -1;
};

std::optional<Pty> open_pty(unsigned short cols) {
  Pty p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0)
    return std::nullopt;
  const char* name = ptsname(p.master);
  if (!name) return std::nullopt;
  p.slave = open(name, O_RDWR | O_NOCTTY);
  if (p.slave < 0) return std::nullopt;
  struct winsize ws = {};
  ws.ws_row = 24;
  ws.ws_col = cols;
  if (ioctl(p.slave, TIOCSWINSZ, &ws) != 0) return std::nullopt;
  return p;
}

bool have_ptys() {
  int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Where the child's terminals are: -1 for none, else the column count of
// a pseudo-terminal in that place.
struct Terminals {
  int controlling = -1;  // made the controlling terminal of a new session
  int on_stdout = -1;
  int on_stdin = -1;
};

struct Environment {
  const char* manwidth;  // null: unset
  const char* columns;   // null: unset
  Terminals terminals;
};

// In a forked child: start a new session without a controlling terminal,
// give it the terminals and environment of setup, then call body with the
// descriptor on which to report (the captured standard output).
testutil::ChildResult run_case(const Environment& setup,
                               const std::function<void(int)>& body) {
  return testutil::run_in_child([&] {
    int report = dup(1);
    if (report < 0 || setsid() < 0) _exit(20);
    auto set = [](const char* var, const char* value) {
      if (value)
        setenv(var, value, 1);
      else
        unsetenv(var);
    };
    set("MANWIDTH", setup.manwidth);
    set("COLUMNS", setup.columns);
    const Terminals& t = setup.terminals;
    if (t.controlling >= 0) {
      auto p = open_pty(static_cast<unsigned short>(t.controlling));
      if (!p || ioctl(p->slave, TIOCSCTTY, 0) != 0) _exit(21);
    }
    if (t.on_stdout >= 0) {
      auto p = open_pty(static_cast<unsigned short>(t.on_stdout));
      if (!p || dup2(p->slave, 1) < 0) _exit(22);
    }
    if (t.on_stdin >= 0) {
      auto p = open_pty(static_cast<unsigned short>(t.on_stdin));
      if (!p || dup2(p->slave, 0) < 0) _exit(23);
    }
    body(report);
  });
}

void report_int(int fd, int value) {
  std::string s = std::to_string(value) + "\n";
  if (write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
    _exit(24);
}

class linelength : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ptys()) GTEST_SKIP() << "no pseudo-terminals (/dev/ptmx)";
  }
};

TEST_F(linelength, environment_then_terminal_then_default) {
  struct Case {
    const char* what;
    Environment setup;
    int expected;
  } cases[] = {
      {"MANWIDTH beats COLUMNS and the terminal", {"100", "50", {120}}, 100},
      {"MANWIDTH 0 is passed over", {"0", "90", {120}}, 90},
      {"negative MANWIDTH is passed over", {"-5", "90", {120}}, 90},
      {"MANWIDTH word is passed over", {"wide", "90", {120}}, 90},
      {"atoi reading: blank, sign, digits, then stop", {" +77x", "90", {}}, 77},
      {"COLUMNS blank, 132, letter", {nullptr, " 132c", {120}}, 132},
      {"COLUMNS 0 is passed over", {nullptr, "0", {120}}, 120},
      {"COLUMNS word with no terminal", {nullptr, "abc", {}}, 80},
      // Beyond int: atoi would wrap these to 1 and 1215752191.
      {"MANWIDTH 2^32 + 1 is passed over", {"4294967297", "90", {}}, 90},
      {"MANWIDTH 99999999999 is passed over", {"99999999999", "90", {}}, 90},
      {"MANWIDTH below int is passed over", {"-4294967295", "90", {}}, 90},
      {"MANWIDTH INT_MAX is taken", {"2147483647", "90", {}}, 2147483647},
      {"MANWIDTH INT_MAX + 1 is passed over", {"2147483648", "90", {}}, 90},
      {"COLUMNS beyond int is passed over", {nullptr, "4294967377", {120}},
       120},
      {"controlling terminal", {nullptr, nullptr, {120}}, 120},
      {"controlling terminal before stdout",
       {nullptr, nullptr, {120, 70}},
       120},
      // A window 0 columns wide is what an unconfigured serial line says.
      {"terminal of 0 columns", {nullptr, nullptr, {0}}, 80},
      {"stdout when no controlling terminal",
       {nullptr, nullptr, {-1, 101}},
       101},
      {"stdout before stdin", {nullptr, nullptr, {-1, 101, 55}}, 101},
      {"stdin last", {nullptr, nullptr, {-1, -1, 99}}, 99},
      {"no terminal at all", {nullptr, nullptr, {}}, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_case(
        c.setup, [](int report) { report_int(report, get_line_length()); });
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, std::to_string(c.expected) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(linelength, answer_is_remembered) {
  auto r = run_case({"100", nullptr, {}}, [](int report) {
    report_int(report, get_line_length());
    setenv("MANWIDTH", "50", 1);
    setenv("COLUMNS", "60", 1);
    report_int(report, get_line_length());
  });
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, "100\n100\n");

  r = run_case({nullptr, nullptr, {120}}, [](int report) {
    report_int(report, get_line_length());
    struct winsize ws = {};
    ws.ws_col = 40;
    int tty = open("/dev/tty", O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSWINSZ, &ws) != 0) _exit(31);
    setenv("MANWIDTH", "50", 1);
    report_int(report, get_line_length());
  });
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, "120\n120\n");
}

// A program that starts another one from a second thread meanwhile must
// not hand it the terminal opened for the query.
TEST_F(linelength, terminal_descriptor_is_closed_on_exec) {
  auto r = run_case({nullptr, nullptr, {120}}, [](int report) {
    report_int(report, get_line_length());
    report_int(report, queried_fd_cloexec);
  });
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, "120\n1\n");
}

TEST_F(linelength, failed_size_query_is_reported_and_gives_default) {
  for (Terminals t : {Terminals{120}, Terminals{-1, 101}}) {
    SCOPED_TRACE(t.controlling >= 0 ? "controlling terminal" : "stdout");
    auto r = run_case({nullptr, nullptr, t}, [](int report) {
      int before = testutil::count_open_fds();
      fail_winsize_query = true;
      int width = get_line_length();
      fail_winsize_query = false;
      report_int(report, width);
      report_int(report, testutil::count_open_fds() - before);
    });
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, "80\n0\n");
    EXPECT_EQ(r.err, "TIOCGWINSZ failed: Input/output error\n");
  }
}

}  // namespace
