// SPDX-License-Identifier: GPL-3.0-or-later
// How a handle that writes the index keeps the file's free space in check.
//
// GDBM never moves a record to close a gap: a record rewritten with another
// size goes to a new place, and its old copy becomes a free block that
// only a record no larger can take.  A multi-entry listing grows by one
// pair at a time, so without help each of its copies stays behind for
// good, and a name of K entries stored one by one leaves about K * K / 2
// pairs' worth of dead bytes.  Two measures:
//
// - Free blocks that touch are merged (GDBM's coalescing), so that the
//   copy just released and the gap beside it can take the next, longer
//   copy.  Measured: the file after 7,500 entries under three names went
//   from 163 times its reorganised size to 1.7, at no cost per store.
//   Keeping every free block in the header instead of the buckets' own
//   tables (GDBM_SETCENTFREE) made it worse (3.6) and slowed stores.
// - What coalescing leaves (freed copies that later small records split)
//   goes at close: a session that may have left more than a fifth of the
//   file unused is reorganised.  It may have done so only when it both
//   released that much in rewritten listings and grew the file by that
//   much, since released space is mostly taken again and a file that
//   did not grow holds no new gaps.  The reorganisation costs one copy of
//   the live records, no more than the rewrites that called for it.
#include <config.h>
#include <gdbm.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "internal.h"
#include "xalloc.h"

namespace {

// A write handle's account: the file's size when it was opened and the
// bytes its rewrites released since.
struct Account {
  GDBM_FILE file;
  off_t opened_size;
  unsigned long long released;
  Account *next;
};

// Handles may be opened and closed on several threads, each its own.
pthread_mutex_t accounts_lock = PTHREAD_MUTEX_INITIALIZER;
Account *accounts;

off_t size_of(GDBM_FILE file) {
  struct stat st;
  return fstat(gdbm_fdesc(file), &st) == 0 ? st.st_size : -1;
}

// The account of file, unlinked from the list when take is true.
Account *find(GDBM_FILE file, bool take) {
  for (Account **a = &accounts; *a; a = &(*a)->next)
    if ((*a)->file == file) {
      Account *found = *a;
      if (take) *a = found->next;
      return found;
    }
  return nullptr;
}

}  // namespace

namespace manidx {

void tune_writer(GDBM_FILE file) {
  int on = 1;
  gdbm_setopt(file, GDBM_SETCOALESCEBLKS, &on, sizeof on);
  Account *a = XMALLOC(Account);
  a->file = file;
  a->opened_size = size_of(file);
  a->released = 0;
  pthread_mutex_lock(&accounts_lock);
  a->next = accounts;
  accounts = a;
  pthread_mutex_unlock(&accounts_lock);
}

void note_released(GDBM_FILE file, size_t bytes) {
  pthread_mutex_lock(&accounts_lock);
  Account *a = find(file, false);
  if (a) a->released += bytes;
  pthread_mutex_unlock(&accounts_lock);
}

void forget_writer(GDBM_FILE file) {
  pthread_mutex_lock(&accounts_lock);
  Account *a = find(file, true);
  pthread_mutex_unlock(&accounts_lock);
  free(a);
}

bool finish_writer(GDBM_FILE file) {
  pthread_mutex_lock(&accounts_lock);
  Account *a = find(file, true);
  pthread_mutex_unlock(&accounts_lock);
  if (!a) return false;
  bool wasteful = false;
  off_t size = size_of(file);
  if (size > 0 && a->opened_size >= 0) {
    unsigned long long fifth = static_cast<unsigned long long>(size) / 5;
    unsigned long long grown =
        size > a->opened_size
            ? static_cast<unsigned long long>(size - a->opened_size)
            : 0;
    wasteful = a->released > fifth && grown > fifth;
  }
  free(a);
  if (!wasteful) return false;
  // The file's times are those of its contents, which do not change; a
  // caller may have set them (man_gdbm_set_time) before closing.
  struct stat st;
  bool timed = fstat(gdbm_fdesc(file), &st) == 0;
  if (gdbm_reorganize(file) != 0) return false;
  if (timed) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(gdbm_fdesc(file), times);
  }
  return true;
}

}  // namespace manidx
