// Deleting one entry, keeping the page key, its multi-entry content and the
// multi keys consistent.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <error.h>
#include <manidx/indexdb.h>
#include <manutil/appendstr.h>
#include <manutil/debug.h>
#include <stdlib.h>
#include <string.h>

#include "gl_xlist.h"
#include "internal.h"

namespace {

// A deletion that GDBM refuses (a read-only index, a write error) is not
// reported as done: it ends the process like a failed store, before the
// listing can be rewritten around a key that is still there.
void delete_or_gripe(man_gdbm_wrapper dbf, datum key) {
  if (gdbm_delete(dbf->file, key) != 0) gripe_corrupt_data(dbf);
}

}  // namespace

extern "C" MANUTIL_API int dbdelete(man_gdbm_wrapper dbf, const char *name,
                                    struct mandata *info) noexcept {
  debug("Attempting delete of %s(%s) entry.\n", name, info->ext);

  char *key = name_to_key(name);
  datum page_key = manidx::string_datum(key);
  datum content = manidx::fetch_or_gripe(dbf, page_key);
  if (!content.dptr) {
    free(key);
    return 1;
  }

  if (content.dptr[0] != '\t') {
    delete_or_gripe(dbf, page_key);
    free(content.dptr);
    free(key);
    return 0;
  }

  gl_list_t refs = list_extensions(content.dptr + 1);
  name_ext wanted = {name, info->ext};
  gl_list_node_t found = gl_list_search(refs, &wanted);
  if (!found) {
    gl_list_free(refs);
    free(content.dptr);
    free(key);
    return 1;
  }

  datum multi_key = make_multi_key(name, info->ext);
  if (!gdbm_exists(dbf->file, multi_key)) {
    error(0, 0, "multi key %s does not exist", multi_key.dptr);
    gripe_corrupt_data(dbf);
  }
  delete_or_gripe(dbf, multi_key);
  free(multi_key.dptr);
  gl_list_remove_node(refs, found);

  if (gl_list_size(refs) == 0) {
    gl_list_free(refs);
    free(content.dptr);
    delete_or_gripe(dbf, page_key);
    free(key);
    return 0;
  }

  // The pairs point into the old content: build the new one first.
  char *listing = nullptr;
  size_t count = gl_list_size(refs);
  for (size_t i = 0; i < count; ++i) {
    const name_ext *ref =
        static_cast<const name_ext *>(gl_list_get_at(refs, i));
    listing = appendstr(listing, "\t", ref->name, "\t", ref->ext, nullptr);
  }
  free(content.dptr);
  if (gdbm_store(dbf->file, page_key, manidx::string_datum(listing),
                 GDBM_REPLACE) != 0)
    gripe_replace_key(dbf, key);
  free(listing);
  gl_list_free(refs);
  free(key);
  return 0;
}
