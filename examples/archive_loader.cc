// SPDX-License-Identifier: GPL-3.0-or-later
// libarchive, loaded on first use.
//
// Only indexing reads pages other than gzip ones through libarchive, yet a
// program linked to it pays at every start for it and for what it pulls in
// (ICU and libxml2: some 10,000 symbol relocations, nine tenths of the
// instructions of a whole `lookup`).  So the program is not linked to it:
// the few entry points the page reader calls are defined here, and the
// first call of any of them opens the library (by its SONAME, which the
// build takes from the library it found) and binds them all.  Where the
// library cannot be opened, archive_read_new says so once on stderr and
// returns null with errno ELIBACC, and the reader counts the page as
// unreadable; the other entry points are only reached with an archive that
// archive_read_new made.
#include <config.h>
#include <archive.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#ifndef MANIDX_ARCHIVE_SONAME
#error "MANIDX_ARCHIVE_SONAME must name the libarchive to load"
#endif

// The entry points of libarchive that the page reader calls besides
// archive_read_new: their names, return types and parameters.
#define MANIDX_ARCHIVE_CALLS(X)                                              \
  X(archive_read_free, int, (struct archive * a), (a))                      \
  X(archive_read_support_filter_gzip, int, (struct archive * a), (a))       \
  X(archive_read_support_filter_bzip2, int, (struct archive * a), (a))      \
  X(archive_read_support_filter_xz, int, (struct archive * a), (a))         \
  X(archive_read_support_filter_lzma, int, (struct archive * a), (a))       \
  X(archive_read_support_filter_zstd, int, (struct archive * a), (a))       \
  X(archive_read_support_filter_lzip, int, (struct archive * a), (a))       \
  X(archive_read_support_filter_compress, int, (struct archive * a), (a))   \
  X(archive_read_support_format_raw, int, (struct archive * a), (a))        \
  X(archive_read_support_format_empty, int, (struct archive * a), (a))      \
  X(archive_read_open, int,                                                 \
    (struct archive * a, void* data, archive_open_callback* open,           \
     archive_read_callback* read, archive_close_callback* close),           \
    (a, data, open, read, close))                                           \
  X(archive_read_next_header, int,                                          \
    (struct archive * a, struct archive_entry * *entry), (a, entry))        \
  X(archive_read_data_block, int,                                           \
    (struct archive * a, const void** buf, size_t* size, la_int64_t* offset), \
    (a, buf, size, offset))

namespace {

struct Calls {
  struct archive* (*archive_read_new)(void);
#define MANIDX_ARCHIVE_POINTER(name, ret, params, args) ret(*name) params;
  MANIDX_ARCHIVE_CALLS(MANIDX_ARCHIVE_POINTER)
#undef MANIDX_ARCHIVE_POINTER
};

Calls calls;
bool loaded = false;
std::once_flag once;

// Open the library and bind every entry point, once for the process; the
// library stays loaded until the process ends.
void load() {
  void* lib = dlopen(MANIDX_ARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr,
                 "manidx-example: cannot load %s (%s): pages compressed "
                 "otherwise than with gzip cannot be read\n",
                 MANIDX_ARCHIVE_SONAME, dlerror());
    return;
  }
#define MANIDX_ARCHIVE_BIND(name, ret, params, args)                      \
  calls.name = reinterpret_cast<ret(*) params>(dlsym(lib, #name));       \
  if (calls.name == nullptr) {                                           \
    std::fprintf(stderr, "manidx-example: %s lacks %s\n",                \
                 MANIDX_ARCHIVE_SONAME, #name);                          \
    return;                                                              \
  }
  MANIDX_ARCHIVE_BIND(archive_read_new, struct archive*, (void), ())
  MANIDX_ARCHIVE_CALLS(MANIDX_ARCHIVE_BIND)
#undef MANIDX_ARCHIVE_BIND
  loaded = true;
}

}  // namespace

extern "C" struct archive* archive_read_new(void) {
  std::call_once(once, load);
  if (!loaded) {
    errno = ELIBACC;
    return nullptr;
  }
  return calls.archive_read_new();
}

// The rest are reached only through an archive that archive_read_new made,
// so after a successful load.
#define MANIDX_ARCHIVE_FORWARD(name, ret, params, args) \
  extern "C" ret name params { return calls.name args; }
MANIDX_ARCHIVE_CALLS(MANIDX_ARCHIVE_FORWARD)
