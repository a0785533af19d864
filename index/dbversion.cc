// The version stamp of an index: the format identifier under a reserved key.
#include <config.h>
#include <error.h>
#include <manidx/indexdb.h>
#include <manutil/debug.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

// Return 0 when dbf carries the stamp VER_ID, 1 when the stamp is missing or
// differs (said as debug output).  A stamp that cannot be read for any
// reason but its absence ends the process with status 2.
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

// Insert the stamp VER_ID into dbf.  A stamp already there, or a database
// that cannot be written, ends the process with status 2.
extern "C" MANUTIL_API void dbver_wr(man_gdbm_wrapper dbf) noexcept {
  if (gdbm_store(dbf->file, manidx::string_datum(VER_KEY),
                 manidx::string_datum(VER_ID), GDBM_INSERT) != 0)
    error(2, 0, "fatal: unable to insert version identifier into %s",
          dbf->name);
}
