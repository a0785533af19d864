// SPDX-License-Identifier: GPL-3.0-or-later
// The version stamp of an index: the format identifier under a reserved key.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <error.h>
#include <manidx/indexdb.h>
#include <manutil/debug.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

// Stamps an index with its format identifier and checks it: dbver_wr stores VER_ID under VER_KEY,
// dbver_rd compares what is stored there, returning 0 only for an exact match, and dbver_get hands
// over the stored text.
extern "C" MANUTIL_API int dbver_rd(man_gdbm_wrapper dbf) noexcept {
  datum content = manidx::fetch_or_gripe(dbf, manidx::string_datum(VER_KEY));
  if (!content.dptr) {
    debug("warning: %s has no version identifier\n", dbf->name);
    return 1;
  }
  int status = 0;
  if (strcmp(content.dptr, VER_ID) != 0) {
    debug("warning: %s is version %s, expecting %s\n", dbf->name, content.dptr,
          VER_ID);
    status = 1;
  }
  free(content.dptr);
  return status;
}

extern "C" MANUTIL_API void dbver_wr(man_gdbm_wrapper dbf) noexcept {
  manidx::in_use = dbf;
  // GDBM_INSERT refuses to replace an existing key, so stamping an index that already has a
  // version ends the process with status 2.
  if (gdbm_store(dbf->file, manidx::string_datum(VER_KEY),
                 manidx::string_datum(VER_ID), GDBM_INSERT) != 0) {
    manidx::die_if_out_of_memory();
    error(2, 0, "fatal: unable to insert version identifier into %s",
          dbf->name);
  }
}

// The caller owns the returned string and must free it; null means no stamp was fetched.
extern "C" MANUTIL_API char *dbver_get(man_gdbm_wrapper dbf) noexcept {
  datum content = manidx::fetch_or_gripe(dbf, manidx::string_datum(VER_KEY));
  return content.dptr;
}
