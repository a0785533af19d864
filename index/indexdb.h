/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The index database of manual pages, kept in a GDBM file: the handle and
 * its sorted key traversal, the version stamp, the entry model, and storing,
 * looking up and deleting entries.
 *
 * The conventions of this interface (ownership, what ends the process, null
 * arguments) are listed once, in <manutil/conventions.h>.
 *
 * Threads: call these from one thread at a time, even on different handles:
 * the sorted traversal's key cache is shared by the whole process.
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

/*** GDBM binding ***/

/* Open name with GDBM's flags (GDBM_READER, GDBM_WRITER, GDBM_WRCREAT,
 * GDBM_NEWDB, optionally with GDBM_FAST and GDBM's other flags), under a
 * trap for GDBM's fatal errors, and unless the flags are GDBM_NEWDB (with or
 * without GDBM_FAST) read the version key as a probe.  Return a new handle,
 * or null when the file cannot be opened, GDBM raises a fatal error
 * meanwhile, or the probe key cannot be read for any reason but its
 * absence; nothing of a failed open stays open or behind.
 *
 * Readers (GDBM_READER) open the published file itself, under GDBM's
 * shared lock, which no writer of this library takes or waits for: they
 * are never refused because of such a writer, and never wait (only a
 * program that writes the file in place under GDBM's exclusive lock keeps
 * them out, as before).  A reader sees one whole version of the index, the
 * one published when it opened, until it closes its handle, whatever
 * writers publish meanwhile.
 *
 * Writers (every other mode) never change the published file.  The open
 * takes the index's writer lock, an flock(2) on the file "NAME.lock"
 * beside it (created, and left there), waiting for it as long as
 * man_gdbm_set_lock_wait says (at first not at all); the lock's descriptor
 * is close-on-exec, and a child forked without exec holds the lock with
 * its parent until it ends.  Only the index's writers can open the lock:
 * it has the index's owner and group (also when root makes it, whatever
 * its umask), it is open to the group only where the group may write the
 * index and to others only where everybody may.  A FIFO, directory, socket
 * or link in its place fails the open with the message "cannot lock index
 * %s: %s.lock is not a regular file"; a regular file that others than the
 * writers may open or have made is replaced, or, where the caller may not
 * remove it, fails the open with "cannot lock index %s: %s.lock may be held
 * by users who cannot write the index".
 *
 * Then the open makes the private file in the index's directory: unnamed
 * (O_TMPFILE) where the file system offers that, else (and for its
 * publication) named "NAME.new." and eight random characters, made
 * exclusively.  It is a copy of the published file for GDBM_WRITER and
 * GDBM_WRCREAT (a reflink clone where the file system offers one, which
 * shares the blocks; else a full copy), an empty file for GDBM_NEWDB and
 * for GDBM_WRCREAT of a missing index (mode 0644 less the umask), with
 * the published file's owner and group, permission bits, POSIX ACL and
 * extended attributes (copied with libattr; those the caller can read) and
 * times.  An update that cannot keep them fails before anything is
 * written ("cannot update index %s: its owner, mode or attributes cannot
 * be kept").  A caller that may not keep the owner (a member of the
 * index's group) makes the new index its own, of the index's group and
 * mode, only where nobody's access changes: no ACL, the owner's bits equal
 * to the group's and to the caller's, and the owner a member of the group
 * in the user database; else the update is refused before anything is
 * written ("cannot update index %s: a new file of yours would change who
 * may read or write it").  Named private files ("NAME.new" too, an earlier
 * version's) of the caller or the index's owner found there were left by
 * writers that ended without closing, and are removed.
 *
 * Every file of an update is made and opened through a descriptor of the
 * index's directory without following links, GDBM works on the private
 * file's descriptor, and the publication renames within that directory:
 * whatever others who may write the directory do meanwhile, the writer
 * never creates, writes or replaces a file outside it, nor one in it that
 * it did not make.  A symbolic link name is followed once, and only when
 * it is the caller's or root's (else ELOOP) and names a GDBM file (else
 * GDBM_BAD_MAGIC_NUMBER or GDBM_EMPTY_DATABASE, ENOENT when dangling): the
 * file it names is the one replaced.  The handle's lookups, stores and
 * deletions all work on the private file: it sees its own changes at once,
 * and nobody else sees them before man_gdbm_commit (or man_gdbm_close)
 * publishes it.  An update so needs write permission on the index's
 * directory (and, as before, on the index), and free space for a second
 * copy of the index where the file system cannot clone it, plus what the
 * update adds; while it is open, a write handle also keeps up to 64 MiB
 * allocated ahead of what GDBM uses (as much as the index holds, at least
 * 4 MiB), which goes again before publication and which it does without
 * where the space is not there.  A process that ends without publishing
 * its write handle, killed or cut off by a power cut at any point, leaves
 * the published index as it was.
 *
 * A null return leaves the cause in gdbm_errno and errno.  errno is the
 * system's error where gdbm_errno stands for a failed system call (as
 * gdbm_check_syserr says) or a lock, else 0:
 *
 *   cause                            gdbm_errno                errno
 *   no such file (reader, writer)    GDBM_FILE_OPEN_ERROR      ENOENT
 *   no permission (for a writer,     GDBM_FILE_OPEN_ERROR      EACCES (EROFS,
 *   also on the directory)                                     ... as open(2))
 *   another writer holds the writer  GDBM_CANT_BE_WRITER       EAGAIN
 *   lock ("busy"), beyond the wait,
 *   or another program writes the
 *   index in place (GDBM's lock)
 *   such a program, for a reader     GDBM_CANT_BE_READER       EAGAIN
 *   the private copy cannot be       GDBM_FILE_WRITE_ERROR     ENOSPC, EIO ...
 *   written (a full file system)
 *   not a GDBM file                  GDBM_BAD_MAGIC_NUMBER,    0
 *                                    GDBM_EMPTY_DATABASE for
 *                                    an empty file
 *   made on another architecture:    GDBM_BYTE_SWAPPED         0
 *   the other byte order
 *   made on another architecture:    GDBM_BAD_FILE_OFFSET      0
 *   other offset size
 *   truncated or damaged             GDBM_BAD_HEADER,          0
 *                                    GDBM_FILE_EOF, GDBM_BAD_*
 *                                    and the like;
 *                                    GDBM_FILE_READ_ERROR or   the system's
 *                                    GDBM_FILE_SEEK_ERROR      (EINVAL for a
 *                                                              read past a
 *                                                              cut end)
 *   needs recovery (written in       GDBM_NEED_RECOVERY        0
 *   place by another program cut
 *   short): gdbm_recover can
 *   repair it
 *   a fatal error without a code     GDBM_UNKNOWN_ERROR        0
 *
 * GDBM running out of memory is no failed open: the process ends as
 * convention 3 says.  An index written in another format version opens; it
 * is dbver_rd that returns 1 for it.
 *
 * After the open, a fatal error that GDBM raises on a read or a write ends
 * the process with status 2 through the library's report, naming the file:
 * "cannot update index %s, which is left as it was: %s" with GDBM's and
 * the system's reason when a write handle's write failed (a full file
 * system: its private file is removed, the published index is untouched),
 * else "cannot read index %s: %s" with GDBM's message, followed by "index
 * cache %s corrupt".  GDBM names no file; the report names the
 * handle of the library's latest call, which is the one GDBM was working on
 * unless the caller called GDBM itself on another handle. */
MANUTIL_API man_gdbm_wrapper man_gdbm_open_wrapper(const char *name, int flags)
    MANUTIL_NOEXCEPT MANUTIL_WUR MANUTIL_NONNULL(1);

/* Publish a write handle's private file as the index and release the
 * handle: the file is reorganised where man_gdbm_close says, GDBM syncs and
 * closes it, fsync(2) makes its data durable,
 * rename(2) puts it in the index's place in one step, fsync(2) of the
 * directory makes the rename durable; then the writer lock is dropped and
 * the handle released (its key cache too), whatever the result.  Readers
 * that open the index from the rename on get the new version; readers
 * open before keep the old one.  Return 0, or -1 with errno set: the
 * private file could not be synced or closed (the published index is then
 * as it was, the private file removed), or the rename failed (likewise),
 * or the directory could not be synced (the new index is in place but may
 * not survive a power cut), or ESTALE: what the rename put in the index's
 * place is not the private file (somebody who may change the directory's
 * entries put a file of his under the private file's name meanwhile; the
 * update is lost, and nothing outside the directory was touched).  A read handle is closed as man_gdbm_close
 * does, returning 0; null returns 0. */
MANUTIL_API int man_gdbm_commit(man_gdbm_wrapper wrap) MANUTIL_NOEXCEPT;

/* Release a write handle without publishing: its private file is removed,
 * the published index stays as it was, the writer lock is dropped.  A read
 * handle is closed as man_gdbm_close does; null does nothing. */
MANUTIL_API void man_gdbm_abandon(man_gdbm_wrapper wrap) MANUTIL_NOEXCEPT;

/* Close the database, drop the key cache of its file name and release the
 * handle.  Null does nothing.  A write handle is published first, as
 * man_gdbm_commit does; a failure to publish is reported as the warning
 * "cannot publish index %s" with the system's reason (callers that need to
 * know call man_gdbm_commit).  Before its publication, a write handle
 * reorganises its file (its records copied into a new private file with
 * the same owner, mode, attributes and times) when its session may have left
 * more than a fifth of the file unused: when rewrites of multi-entry
 * listings released, and the file grew by, more than a fifth of its size;
 * a reorganisation that fails leaves nothing of its copy, and the file as
 * it was is published.  Closing a write
 * handle through man_xdbm_close instead abandons it. */
MANUTIL_API void man_gdbm_close(man_gdbm_wrapper wrap) MANUTIL_NOEXCEPT;

/* How long, in milliseconds, a write open waits for the writer lock that
 * another writer holds before it fails as "busy" (0, the start value: it
 * fails at once, as GDBM's own lock did); a negative value counts as 0.
 * Applies to every later write open of the process.  Returns the previous
 * value. */
MANUTIL_API long man_gdbm_set_lock_wait(long milliseconds) MANUTIL_NOEXCEPT;

/* Have the private file of the write handle wrap removed should SIGHUP,
 * SIGINT or SIGTERM end the process before the handle is published or
 * abandoned, through the cleanup stack (push_cleanup, with its signal
 * handling); publishing or abandoning the handle takes the action off the
 * stack again.  Most file systems give the private file no name until its
 * publication, and nothing is left of it whatever ends the process; this
 * is for the others, and for the instant of the publication.  Return 0 (a
 * read handle, or a handle already registered: nothing to do), or -1 when
 * the cleanup stack refused the action. */
MANUTIL_API int man_gdbm_discard_on_signal(man_gdbm_wrapper wrap)
    MANUTIL_NOEXCEPT MANUTIL_NONNULL(1);

/* What a file is, as an index: the result of man_gdbm_examine and
 * man_gdbm_open_failure. */
enum man_index_state {
  MAN_INDEX_CURRENT,           /* an index stamped VER_ID */
  MAN_INDEX_OTHER_VERSION,     /* an index stamped with another version */
  MAN_INDEX_UNSTAMPED,         /* a GDBM file without a version stamp */
  MAN_INDEX_NOT_INDEX,         /* not a regular file, or not a GDBM file
                                  (an empty file included) */
  MAN_INDEX_BYTE_SWAPPED,      /* made on a machine of the other byte
                                  order */
  MAN_INDEX_OTHER_OFFSET_SIZE, /* made on a machine of another file offset
                                  size */
  MAN_INDEX_NEEDS_RECOVERY,    /* left half-written by a program writing
                                  it in place */
  MAN_INDEX_DAMAGED,           /* a GDBM file that cannot be read:
                                  truncated or damaged */
  MAN_INDEX_BUSY,              /* locked: another writer (beyond the lock
                                  wait), or a program writing it in place */
  MAN_INDEX_SYSTEM_ERROR       /* a system call failed, errno says why:
                                  ENOENT, EACCES, ENOSPC (no space for
                                  the private copy) ... */
};

/* Examine the file name without changing anything: a file that is not
 * regular, or does not begin as a GDBM file does, is MAN_INDEX_NOT_INDEX
 * without being opened any further (a FIFO does not block); else it is
 * opened for reading as man_gdbm_open_wrapper does and its version stamp
 * read.  Return what it is.  With version non-null, *version is a new copy
 * of the stamp for MAN_INDEX_CURRENT and MAN_INDEX_OTHER_VERSION, else
 * null; with reason non-null, *reason is a static text of GDBM's for what
 * failed the open (as for man_gdbm_open_failure), else "".  errno is the
 * system's error for MAN_INDEX_SYSTEM_ERROR, else 0.  A damaged file whose
 * stamp the open's probe read ends the process as any read does. */
MANUTIL_API enum man_index_state man_gdbm_examine(const char *name,
                                                  char **version,
                                                  const char **reason)
    MANUTIL_NOEXCEPT MANUTIL_NONNULL(1);

/* What the cause that the last failed man_gdbm_open_wrapper left in
 * gdbm_errno and errno says of the file, for the caller's message (never
 * MAN_INDEX_CURRENT, MAN_INDEX_OTHER_VERSION or MAN_INDEX_UNSTAMPED, which
 * open); with reason non-null, *reason is GDBM's static description of the
 * cause ("Malformed database file header", ...).  A private copy that
 * could not be written (a full file system) is MAN_INDEX_SYSTEM_ERROR, not
 * damage.  errno is kept for MAN_INDEX_SYSTEM_ERROR, else set to 0.  Call
 * it right after the failed open. */
MANUTIL_API enum man_index_state man_gdbm_open_failure(const char **reason)
    MANUTIL_NOEXCEPT;

/* The smallest key, as a new copy with a NUL after its size bytes, or a null
 * dptr with size 0 when the database is empty.  Reads every key once and
 * caches them sorted under the file name (see man_xdbm_firstkey). */
MANUTIL_API datum man_gdbm_firstkey(man_gdbm_wrapper wrap)
    MANUTIL_NOEXCEPT MANUTIL_WUR MANUTIL_NONNULL(1);

/* The key after key in sorted order, as a new copy, or a null dptr with size
 * 0 at the end or when key is not in the cache of the last firstkey.  The
 * database itself is not read. */
MANUTIL_API datum man_gdbm_nextkey(man_gdbm_wrapper wrap,
                                   datum key) MANUTIL_NOEXCEPT MANUTIL_WUR
    MANUTIL_NONNULL(1);

/* The database file's modification time, or {-1, -1} when it cannot be
 * read. */
MANUTIL_API struct timespec man_gdbm_get_time(man_gdbm_wrapper wrap)
    MANUTIL_NOEXCEPT MANUTIL_NONNULL(1);

/* Set the file's access and modification times to time.  Return 0, or -1
 * with errno set. */
MANUTIL_API int man_gdbm_set_time(man_gdbm_wrapper wrap,
                                  const struct timespec time) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);

/*** Sorted traversal over any storage whose handle starts with its file
 *** name (a char * the handle owns) ***/
typedef datum (*man_xdbm_raw_firstkey)(void *wrap);
typedef datum (*man_xdbm_raw_nextkey)(void *wrap, datum previous);
typedef void (*man_xdbm_raw_close)(void *wrap);

/* Read every key of wrap once through firstkey and nextkey and keep them,
 * sorted and each once (a damaged storage may hand one out twice), as the
 * cache of wrap's file name, replacing an earlier cache of that name.  The
 * order is that of strncmp over the shorter size, the longer key first when
 * that part is equal: strcmp's order for keys that end with their NUL.
 * Return a copy of the smallest key, or a null dptr with size 0 when there
 * is none.  Handles on one file name share one cache. */
MANUTIL_API datum man_xdbm_firstkey(void *wrap, man_xdbm_raw_firstkey firstkey,
                                    man_xdbm_raw_nextkey nextkey)
    MANUTIL_NOEXCEPT MANUTIL_WUR MANUTIL_NONNULL(1, 2, 3);

/* The key after key in the cache of wrap's file name, as a copy, or a null
 * dptr with size 0 when there is no cache, key is not in it, or key is the
 * last.  The storage is not consulted. */
MANUTIL_API datum man_xdbm_nextkey(void *wrap,
                                   datum key) MANUTIL_NOEXCEPT MANUTIL_WUR
    MANUTIL_NONNULL(1);

/* Drop the cache of wrap's file name, release and clear the name, call
 * raw_close on wrap and free it.  A null wrap does nothing. */
MANUTIL_API void man_xdbm_close(void *wrap,
                                man_xdbm_raw_close raw_close) MANUTIL_NOEXCEPT;

/*** Version stamp ***/

/* Return 0 when the database carries VER_ID, 1 when the stamp is missing or
 * differs (said as debug output).  A stamp that cannot be read for any
 * reason but its absence is damage (convention 4). */
MANUTIL_API int dbver_rd(man_gdbm_wrapper dbf) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);

/* A new copy of the database's version stamp, or null when it has none.  A
 * stamp that cannot be read for any reason but its absence is damage
 * (convention 4). */
MANUTIL_API char *dbver_get(man_gdbm_wrapper dbf)
    MANUTIL_NOEXCEPT MANUTIL_WUR MANUTIL_MALLOC MANUTIL_NONNULL(1);

/* Insert the stamp; end the process with status 2 when it cannot be
 * inserted (already present, or the database is read-only). */
MANUTIL_API void dbver_wr(man_gdbm_wrapper dbf) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);

/*** Entry model ***/

/* The page key of name: every byte passed through tolower as an unsigned
 * char, so keys depend on LC_CTYPE (a single-byte locale lowers bytes above
 * 127 by its rules, UTF-8 leaves them).  Writers and readers of one index
 * must run under the same LC_CTYPE; no multibyte folding is done. */
MANUTIL_API char *name_to_key(const char *name)
    MANUTIL_NOEXCEPT MANUTIL_WUR MANUTIL_MALLOC MANUTIL_NONNULL(1);

/* "page\text", with the size counting the NUL. */
MANUTIL_API datum make_multi_key(const char *page,
                                 const char *ext) MANUTIL_NOEXCEPT MANUTIL_WUR
    MANUTIL_NONNULL(1, 2);

/* A copy of dat's size bytes with a NUL after them, keeping dat's size; a
 * null dptr is returned as it is, size included. */
MANUTIL_API datum copy_datum(datum dat) MANUTIL_NOEXCEPT MANUTIL_WUR;

/* s, or the constant "-" when s is null. */
MANUTIL_API const char *dash_if_unset(const char *s) MANUTIL_NOEXCEPT;

/* Decode the single-entry content cont_ptr, cutting its fields in place,
 * into pinfo: pinfo takes ownership of cont_ptr as its buffer and gets a new
 * copy of the name field unless that is "-" (then a null name); the other
 * strings point into the buffer.  A content of fewer than ten fields, or a
 * null cont_ptr (a failed fetch, read as zero fields), ends the process after
 * "only %d field(s) in content" through gripe_corrupt_data. */
MANUTIL_API void split_content(man_gdbm_wrapper dbf, char *cont_ptr,
                               struct mandata *pinfo) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1, 3);

/* The (name, ext) pairs of data, the text after the leading tab of a
 * multi-entry content, cut in place, in their order; an unpaired trailing
 * name is ignored.  A list of struct name_ext whose gl_list_free releases
 * only the pair records: data must outlive the list. */
MANUTIL_API gl_list_t list_extensions(char *data) MANUTIL_NOEXCEPT MANUTIL_WUR
    MANUTIL_NONNULL(1);

/* True when both pairs' names and extensions are equal. */
MANUTIL_API bool name_ext_equals(const void *elt1,
                                 const void *elt2) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1, 2);

/* Release the record's buffer and name; the record and its other fields
 * stay as they were. */
MANUTIL_API void free_mandata_elements(struct mandata *pinfo) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);

/* Release the record's buffer and name, then the record.  Null does
 * nothing. */
MANUTIL_API void free_mandata_struct(const void *pinfo) MANUTIL_NOEXCEPT;

/* Debug print of the record; a null string field shows as "-", a null
 * description as nothing. */
MANUTIL_API void dbprintf(const struct mandata *info) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);

/* "index cache %s corrupt" with the handle's file name, status 2. */
MANUTIL_API MANUTIL_NORETURN void gripe_corrupt_data(man_gdbm_wrapper dbf)
    MANUTIL_NOEXCEPT MANUTIL_NONNULL(1);

/* The warning "cannot replace key %s", then as gripe_corrupt_data. */
MANUTIL_API MANUTIL_NORETURN void gripe_replace_key(man_gdbm_wrapper dbf,
                                                    const char *data)
    MANUTIL_NOEXCEPT MANUTIL_NONNULL(1, 2);

/*** Storing ***/

/* Store in under base, the page name in its own case.  in->name should be
 * null; a set one is reported as a warning and released.  On return
 * in->name is null, and an unset pointer, filter or comp holds "-", an unset
 * whatis "".  Return 0 when stored or nothing needed doing, 1 when an entry
 * of the same name, extension and kind, not older, exists with another
 * compression extension and was kept, 2 when nothing was stored because the
 * record cannot be: base is empty (in is then only printed as debug output)
 * or begins with "$" (reserved keys), in->id is NUL, a tab or a newline,
 * or base, ext, sec, pointer, filter or comp holds a tab or a newline (a
 * debug line names the field); in is then untouched.  The description may hold any byte but NUL.
 * A failed write ends the process through gripe_replace_key, damage as
 * convention 4 says.
 *
 * Every prefix of a store's writes leaves the index readable and
 * consistent: a process killed part-way leaves at most a multi key that no
 * listing names (invisible to name lookups), and storing the same entry
 * again completes it.  An entry listed without its multi key, as earlier
 * versions could leave one, gets the key back when it is stored again. */
MANUTIL_API int dbstore(man_gdbm_wrapper dbf, struct mandata *in,
                        const char *base) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1, 2, 3);

/* A batch of stores for an index that holds nothing but its version stamp
 * (one opened with GDBM_NEWDB), written to it at once: GDBM is handed the
 * records in the order of its buckets, which at a million records stores
 * them about three times faster than in the order they came.  The records wait
 * in memory until then; the first 65,536 stores of a batch go straight to
 * dbf, since a small index stored as it comes is written as soon.  Where
 * the GDBM in use is not found to lay its
 * file out as expected (a check made once per process), or no scratch
 * file can be made for that check, the batch's stores go straight to dbf.
 *
 * dbbatch_new makes an empty batch for dbf.  dbbatch_store is dbstore
 * against the index as the batch's earlier stores left it, with the same
 * results and the same changes to in; the stores of one page key keep
 * their order, and so which entry wins.  dbbatch_write stores every record
 * into dbf with replacement and releases the batch; a failed write ends
 * the process through gripe_replace_key.  The file then holds what the
 * same dbstore calls would have left, laid out as a function of them
 * alone.  dbbatch_free releases a batch unwritten (null does nothing).
 * dbf must stay open, and unwritten but for the batch, until then. */
typedef struct dbbatch dbbatch;
MANUTIL_API dbbatch *dbbatch_new(man_gdbm_wrapper dbf) MANUTIL_NOEXCEPT
    MANUTIL_WUR MANUTIL_NONNULL(1);
MANUTIL_API int dbbatch_store(dbbatch *batch, struct mandata *in,
                              const char *base) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1, 2, 3);
MANUTIL_API void dbbatch_write(dbbatch *batch) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);
MANUTIL_API void dbbatch_free(dbbatch *batch) MANUTIL_NOEXCEPT;

/* Order of entry kinds as unsigned bytes: -1, 0 or 1.  With promote_links
 * non-zero, 'A' and 'B' compare equal. */
MANUTIL_API int compare_ids(char a, char b, int promote_links) MANUTIL_NOEXCEPT;

/*** Lookups.  Every result is complete: each record owns its buffer and
 *** name, and the name is always set.  Lists are returned even when empty.
 *** A damaged index ends the process (convention 4). ***/

/* All entries of page (with match_case only those whose name is page byte
 * for byte; an entry stored without a name of its own is named as its key),
 * narrowed to extensions that begin with section when section is not null;
 * in stored order.  A page beginning with "$" has no entries. */
MANUTIL_API gl_list_t dblookup_all(man_gdbm_wrapper dbf, const char *page,
                                   const char *section,
                                   bool match_case) MANUTIL_NOEXCEPT MANUTIL_WUR
    MANUTIL_NONNULL(1, 2);

/* The first entry of page (with match_case, spelled so byte for byte) whose
 * extension equals section, or of any extension when section is null; null
 * when none matches.  Released with free_mandata_struct. */
MANUTIL_API struct mandata *dblookup_exact(
    man_gdbm_wrapper dbf, const char *page, const char *section,
    bool match_case) MANUTIL_NOEXCEPT MANUTIL_WUR MANUTIL_NONNULL(1, 2);

/* All entries whose name matches page (a wildcard matching the whole name,
 * or with pattern_regex an extended regular expression found anywhere in
 * it), or with try_descriptions whose description matches (a regular
 * expression anywhere, a wildcard one of its words, case ignored whatever
 * match_case says); narrowed to entries whose section or extension equals
 * section when section is not null; in sorted key order, each key once.  An
 * invalid expression ends the process in xregcomp.  An entry is decoded
 * (and a damaged one reported) only when it may match: when its texts hold
 * one of the pattern's literals (strings that every match contains, read
 * from the pattern's syntax: runs of ordinary characters, from each branch
 * of an alternation; none from optional parts, brackets or characters
 * beyond ASCII), compared case-insensitively for ASCII, or any byte of 0x80
 * or above, or when the pattern offers no literal.  Every key is fetched,
 * except in a search of names only, which skips a key that cannot hold the
 * name of a match (it lacks the literals, or does not begin with a
 * wildcard's leading characters) and so does not see whether its content
 * can be fetched.  The key cache of the sorted traversal is neither read
 * nor changed. */
MANUTIL_API gl_list_t dblookup_pattern(
    man_gdbm_wrapper dbf, const char *page, const char *section,
    bool match_case, bool pattern_regex,
    bool try_descriptions) MANUTIL_NOEXCEPT MANUTIL_WUR MANUTIL_NONNULL(1, 2);

/*** Deleting ***/

/* Delete the entry of name (in the case in which it was stored) whose
 * extension is info->ext; only info->ext is read, and a page key that holds
 * a single entry goes whatever its extension.  A multi key that no listing
 * names (what a store or delete killed part-way leaves) is deleted too: the
 * one of name and ext, and with a single entry that entry's own.  Return 0 when an entry or such a key was deleted, 1 when
 * nothing matched (always for a name beginning with "$").  A deletion GDBM
 * refuses ends the process with "cannot delete key %s: %s" (the key, GDBM's
 * reason), a failed rewrite of the listing through gripe_replace_key, both
 * with status 2.  Like a store, a delete killed part-way leaves at most an
 * unlisted multi key, which deleting the entry again removes. */
MANUTIL_API int dbdelete(man_gdbm_wrapper dbf, const char *name,
                         struct mandata *info) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1, 2, 3);

MANUTIL_END_DECLS

#endif /* MANIDX_INDEXDB_H */
