// SPDX-License-Identifier: GPL-3.0-or-later
// The same libraries from C++: the headers must compile as C++ and keep their
// C linkage, and a program's own exceptions must pass by them untouched.
#include <manidx/indexdb.h>
#include <manutil/appendstr.h>
#include <manutil/cleanup.h>
#include <manutil/debug.h>
#include <manutil/fileorder.h>
#include <manutil/linelength.h>
#include <manutil/misc.h>
#include <manutil/pathsearch.h>
#include <manutil/privileges.h>
#include <manutil/sandbox.h>
#include <manutil/strcontainers.h>
#include <manutil/tempdir.h>
#include <manutil/wordmatch.h>
#include <manutil/xregcomp.h>

#include <manutil/gnulib/gl_array_list.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

// Assertions settle the declarations at compile time; main then stores and finds one record in a
// temporary index and throws an exception of its own while holding a string from the library. A
// failed check() is counted and the run goes on to return 1 at the end, but a null directory or
// database returns at once, since the later steps need both.
static_assert(noexcept(dbstore(std::declval<man_gdbm_wrapper>(),
                               std::declval<mandata*>(),
                               std::declval<const char*>())),
              "exported functions are noexcept for C++ callers");
static_assert(std::is_same_v<mandata, struct mandata>);
static_assert(std::is_same_v<decltype(mandata::mtime), struct timespec>);

namespace {

// The library's strings are released with free(), which the default deleter's delete does not
// match.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using unique_cstr = std::unique_ptr<char, FreeDeleter>;

int failures = 0;
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  unique_cstr dir(create_tempdir("consumer-cc-"));
  check(dir != nullptr, "create_tempdir");
  if (!dir) return 1;
  std::string file = std::string(dir.get()) + "/index.db";

  man_gdbm_wrapper db = man_gdbm_open_wrapper(file.c_str(), GDBM_NEWDB);
  check(db != nullptr, "open");
  if (!db) return 1;
  dbver_wr(db);
  mandata in{};
  in.ext = "8";
  in.sec = "8";
  in.id = 'A';
  in.whatis = "query the index";
  check(dbstore(db, &in, "Lookup") == 0, "dbstore");
  // Stored as "Lookup" and asked for as "lookup": the record must be found regardless of case and
  // keep its stored spelling.
  std::unique_ptr<mandata, void (*)(mandata*)> hit(
      dblookup_exact(db, "lookup", "8", false),
      [](mandata* m) { free_mandata_struct(m); });
  check(hit && std::string(hit->name) == "Lookup", "dblookup_exact");
  // The name has no "index" in it, so the one match comes from the whatis text "query the index".
  gl_list_t all = dblookup_pattern(db, "index", nullptr, false, false, true);
  check(gl_list_size(all) == 1, "dblookup_pattern");
  gl_list_free(all);
  man_gdbm_close(db);

  bool caught = false;
  try {
    unique_cstr joined(
        appendstr(nullptr, "a", "b", static_cast<char*>(nullptr)));
    // The throw happens only if the joined string is right, so a wrong result also shows up as
    // caught staying false. Unwinding destroys joined, which frees the string before the handler
    // runs.
    if (std::string(joined.get()) == "ab")
      throw std::string("thrown by caller");
  } catch (const std::string&) {
    caught = true;
  }
  check(caught, "caller's exception");

  // The deleter of dir frees only the path string; the directory itself has to be removed here.
  check(remove_directory(dir.get(), 1) == 0, "remove_directory");
  if (failures) return 1;
  std::puts("consumer-cc: ok");
  return 0;
}
