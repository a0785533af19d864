/* The index database of manual pages, kept in a GDBM file.
 *
 * The conventions of this interface (ownership, what ends the process, null
 * arguments, threads) are listed once, in <manutil/conventions.h>.
 */
#ifndef MANIDX_INDEXDB_H
#define MANIDX_INDEXDB_H

#include <stdbool.h>
#include <stddef.h>
#include <time.h>

#include <gdbm.h>

#include <manutil/api.h>
#include <manutil/conventions.h>
#include <manutil/gltypes.h>

MANUTIL_BEGIN_DECLS

/* The version of the stored format, kept under VER_KEY. */
#define VER_KEY "$version$"
#define VER_ID "2.5.0"

/* One index entry.  Records returned by the lookups own buffer and name; the
 * other strings point into buffer.  A record built for dbstore has a null
 * buffer and name, and its strings are the caller's. */
struct mandata {
  char *buffer;        /* the content the record was decoded from, or null */
  char *name;          /* page name when it differs from its key, or null */
  const char *ext;     /* section extension */
  const char *sec;     /* section */
  char id;             /* entry kind */
  const char *pointer; /* "-" when unset */
  const char *comp;    /* compression extension, "-" when unset */
  const char *filter;  /* "-" when unset */
  const char *whatis;  /* one-line description, "" when unset */
  struct timespec mtime;
};
typedef struct mandata mandata;

/* One (name, extension) pair of a multi-entry content; both point into the
 * listed text. */
struct name_ext {
  const char *name;
  const char *ext;
};

/* An open index.  The file name comes first: the sorted traversal reaches it
 * through the handle's first member. */
struct man_gdbm_wrapper_s {
  char *name;
  GDBM_FILE file;
};
typedef struct man_gdbm_wrapper_s *man_gdbm_wrapper;

/* GDBM binding. */

/* Open name with GDBM's flags (GDBM_READER, GDBM_WRITER, GDBM_WRCREAT,
 * GDBM_NEWDB, optionally with GDBM_FAST), creating it with mode 0644.
 * Return a new handle, or null when the file cannot be opened as an index. */
MANUTIL_API man_gdbm_wrapper man_gdbm_open_wrapper(const char *name,
                                                   int flags) MANUTIL_NOEXCEPT;

/* Close the database, drop its key cache and release the handle.  Null does
 * nothing. */
MANUTIL_API void man_gdbm_close(man_gdbm_wrapper wrap) MANUTIL_NOEXCEPT;

/* The smallest key, as a new copy, or a null dptr with size 0 when the
 * database is empty.  Reads every key once and caches them sorted. */
MANUTIL_API datum man_gdbm_firstkey(man_gdbm_wrapper wrap) MANUTIL_NOEXCEPT;

/* The key after key in sorted order, as a new copy, or a null dptr with size
 * 0 at the end or when key is not in the cache of the last firstkey. */
MANUTIL_API datum man_gdbm_nextkey(man_gdbm_wrapper wrap,
                                   datum key) MANUTIL_NOEXCEPT;

/* The database file's modification time, or {-1, -1} when it cannot be
 * read. */
MANUTIL_API struct timespec man_gdbm_get_time(man_gdbm_wrapper wrap)
    MANUTIL_NOEXCEPT;

/* Set the file's access and modification times to time.  Return 0, or -1
 * with errno set. */
MANUTIL_API int man_gdbm_set_time(man_gdbm_wrapper wrap,
                                  const struct timespec time) MANUTIL_NOEXCEPT;

/* Sorted traversal over any storage whose handle starts with its file
 * name. */
typedef datum (*man_xdbm_raw_firstkey)(void *wrap);
typedef datum (*man_xdbm_raw_nextkey)(void *wrap, datum previous);
typedef void (*man_xdbm_raw_close)(void *wrap);

MANUTIL_API datum man_xdbm_firstkey(void *wrap, man_xdbm_raw_firstkey firstkey,
                                    man_xdbm_raw_nextkey nextkey)
    MANUTIL_NOEXCEPT;
MANUTIL_API datum man_xdbm_nextkey(void *wrap, datum key) MANUTIL_NOEXCEPT;
/* Drop the handle's key cache, release its name, call raw_close on it and
 * free it.  Null does nothing. */
MANUTIL_API void man_xdbm_close(void *wrap,
                                man_xdbm_raw_close raw_close) MANUTIL_NOEXCEPT;

/* Version stamp. */

/* Return 0 when the database carries VER_ID, 1 when the stamp is missing or
 * differs. */
MANUTIL_API int dbver_rd(man_gdbm_wrapper dbf) MANUTIL_NOEXCEPT;

/* Insert the stamp; end the process with status 2 when it cannot be
 * inserted (already present, or the database is read-only). */
MANUTIL_API void dbver_wr(man_gdbm_wrapper dbf) MANUTIL_NOEXCEPT;

/* Entry model. */

/* The page key of name: every byte passed through tolower.  Released with
 * free(). */
MANUTIL_API char *name_to_key(const char *name) MANUTIL_NOEXCEPT;

/* "name\text", with the size counting the NUL.  The bytes are the caller's. */
MANUTIL_API datum make_multi_key(const char *page,
                                 const char *ext) MANUTIL_NOEXCEPT;

/* A copy of dat with a NUL after its size bytes; a null dptr stays null. */
MANUTIL_API datum copy_datum(datum dat) MANUTIL_NOEXCEPT;

/* s, or "-" when s is null. */
MANUTIL_API const char *dash_if_unset(const char *s) MANUTIL_NOEXCEPT;

/* Decode the single-entry content cont_ptr, cut in place, into pinfo, which
 * takes ownership of the buffer.  A content with fewer than ten fields ends
 * the process with status 2. */
MANUTIL_API void split_content(man_gdbm_wrapper dbf, char *cont_ptr,
                               struct mandata *pinfo) MANUTIL_NOEXCEPT;

/* The (name, ext) pairs of the text after the leading tab of a multi-entry
 * content, cut in place: a list of struct name_ext that the caller frees with
 * gl_list_free while the text is still alive. */
MANUTIL_API gl_list_t list_extensions(char *data) MANUTIL_NOEXCEPT;

/* True when both pairs' names and extensions are equal. */
MANUTIL_API bool name_ext_equals(const void *elt1,
                                 const void *elt2) MANUTIL_NOEXCEPT;

/* Release the record's buffer and name; the record itself stays. */
MANUTIL_API void free_mandata_elements(struct mandata *pinfo) MANUTIL_NOEXCEPT;

/* Release the record's buffer and name, then the record.  Null does
 * nothing. */
MANUTIL_API void free_mandata_struct(const void *pinfo) MANUTIL_NOEXCEPT;

/* Debug print of the record. */
MANUTIL_API void dbprintf(const struct mandata *info) MANUTIL_NOEXCEPT;

/* "index cache %s corrupt", status 2. */
MANUTIL_API MANUTIL_NORETURN void gripe_corrupt_data(man_gdbm_wrapper dbf)
    MANUTIL_NOEXCEPT;

/* "cannot replace key %s", then as gripe_corrupt_data. */
MANUTIL_API MANUTIL_NORETURN void gripe_replace_key(
    man_gdbm_wrapper dbf, const char *data) MANUTIL_NOEXCEPT;

/* Storing. */

/* Store in under base, the page name in its own case.  in->name must be
 * null.  Return 0 when stored or nothing needed doing, 1 when an entry of
 * the same name, extension and kind, not older, exists with another
 * compression extension and was kept, 2 when base is empty. */
MANUTIL_API int dbstore(man_gdbm_wrapper dbf, struct mandata *in,
                        const char *base) MANUTIL_NOEXCEPT;

/* Order of entry kinds: -1, 0 or 1.  With promote_links non-zero, 'A' and
 * 'B' compare equal. */
MANUTIL_API int compare_ids(char a, char b, int promote_links) MANUTIL_NOEXCEPT;

/* Lookups.  Every result list holds complete records, name always set. */

/* All entries of page, narrowed to extensions that start with section when
 * section is not null. */
MANUTIL_API gl_list_t dblookup_all(man_gdbm_wrapper dbf, const char *page,
                                   const char *section,
                                   bool match_case) MANUTIL_NOEXCEPT;

/* The first entry of page whose extension equals section, or null. */
MANUTIL_API struct mandata *dblookup_exact(man_gdbm_wrapper dbf,
                                           const char *page,
                                           const char *section,
                                           bool match_case) MANUTIL_NOEXCEPT;

/* All entries whose name (or, with try_descriptions, whose description)
 * matches page, a wildcard or, with pattern_regex, an extended regular
 * expression; in sorted key order. */
MANUTIL_API gl_list_t dblookup_pattern(man_gdbm_wrapper dbf, const char *page,
                                       const char *section, bool match_case,
                                       bool pattern_regex,
                                       bool try_descriptions) MANUTIL_NOEXCEPT;

/* Deleting. */

/* Delete the entry of name whose extension is info->ext.  Return 0 when an
 * entry was deleted, 1 when nothing matched. */
MANUTIL_API int dbdelete(man_gdbm_wrapper dbf, const char *name,
                         struct mandata *info) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANIDX_INDEXDB_H */
