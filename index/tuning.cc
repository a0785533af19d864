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
//
// And one for speed.  GDBM maps the file and, whenever a write reaches past
// the end of its map (in a growing file, every few records), unmaps the
// whole file and maps it again a little longer.  Each munmap interrupts
// every CPU that runs another thread of the process to flush its TLB, and
// the pages come back by page faults: in a build beside ten reading
// threads that was a third of the storing thread's time.  So a write
// handle keeps room ahead of GDBM's allocation: the file is extended
// beyond what GDBM uses and mapped whole, and GDBM writes into the room
// without a remap.
// The room is cut off again before the file is published, since GDBM
// takes a file longer than its header says for one that needs recovery.
#include <config.h>
#include <errno.h>
#include <fcntl.h>
#include <gdbm.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"
#include "xalloc.h"

namespace {

// A write handle's account: the file's size when it was opened, the bytes
// its rewrites released since, and the size the file was extended to for
// room (0 while it has none).
struct Account {
  GDBM_FILE file;
  off_t opened_size;
  unsigned long long released;
  off_t room_end;
  unsigned long stores;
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

// The end of what GDBM has allocated in the file of descriptor fd (its
// header's next_block), or -1 when the header is not one of the two
// layouts of this machine's file offsets that GDBM writes.
off_t allocated_end(int fd) {
  // The header begins: int magic, int block size, off_t directory, four
  // ints, off_t next_block; each field at its natural alignment.
  constexpr std::size_t kAt = (2 * sizeof(int) + sizeof(off_t) + 4 * sizeof(int) +
                               alignof(off_t) - 1) /
                              alignof(off_t) * alignof(off_t);
  unsigned char header[kAt + sizeof(off_t)];
  if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
    return -1;
  uint32_t magic;
  memcpy(&magic, header, sizeof magic);
  const bool known = sizeof(off_t) == 8
                         ? magic == 0x13579acfu || magic == 0x13579ad1u
                         : magic == 0x13579acdu || magic == 0x13579ad0u;
  if (!known) return -1;
  off_t end;
  memcpy(&end, header + kAt, sizeof end);
  return end > 0 ? end : -1;
}

// The room is as large as what GDBM has allocated, from 4 MiB to 64 MiB,
// and is made again when less than a quarter of it is left: a file is
// remapped a dozen times on its way to a gigabyte, and a session needs no
// more than 64 MiB of disk space besides its file.
constexpr off_t kLeastRoom = off_t{4} << 20;
constexpr off_t kMostRoom = off_t{64} << 20;

// Under accounts_lock.  Give a's file room again when it runs short.  The
// room is allocated, not a hole: GDBM writes through its map, where a file
// system without space for a page would end the process with SIGBUS
// instead of failing a write.  Where it cannot be allocated (no space, no
// fallocate), GDBM grows the file as it does without room, and reports a
// full disk as a failed write.
void keep_room(Account *a) {
  int fd = gdbm_fdesc(a->file);
  off_t end = allocated_end(fd);
  if (end < 0) return;
  const off_t room = std::clamp(end, kLeastRoom, kMostRoom);
  if (a->room_end - end >= room / 4) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  // Bytes past GDBM's end that are not room of this handle's: GDBM takes
  // such a file for one that needs recovery; it is left as it is.
  if (a->room_end == 0 && st.st_size > end) return;
  const off_t want = end + room;
  if (st.st_size >= want) return;
  if (fallocate(fd, 0, st.st_size, want - st.st_size) != 0) return;
  a->room_end = want;
  // GDBM maps a file whole when its map is turned on, and keeps the map
  // it has otherwise: so off and on again (each time syncing the map).
  int on = 0;
  if (gdbm_setopt(a->file, GDBM_GETMMAP, &on, sizeof on) != 0 || !on) return;
  int off = 0;
  if (gdbm_setopt(a->file, GDBM_SETMMAP, &off, sizeof off) == 0)
    gdbm_setopt(a->file, GDBM_SETMMAP, &on, sizeof on);
}

// A session gets room from its 256th store on, checked every 64 stores: a
// file cannot outgrow a quarter of its room in fewer, bar huge records, for
// which GDBM extends the file as it would without room.  A short session
// goes without: making room syncs the map, which on a disk writes what the
// session has changed so far (the whole private copy, where it could not
// be cloned) before its publication writes it, and a few remaps cost less.
constexpr unsigned long kStoresBeforeRoom = 256;
constexpr unsigned long kStoresBetweenChecks = 64;

}  // namespace

namespace manidx {

void tune_writer(GDBM_FILE file) {
  int on = 1;
  gdbm_setopt(file, GDBM_SETCOALESCEBLKS, &on, sizeof on);
  Account *a = XMALLOC(Account);
  a->file = file;
  a->opened_size = size_of(file);
  a->released = 0;
  a->room_end = 0;
  a->stores = 0;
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

void note_store(GDBM_FILE file) {
  pthread_mutex_lock(&accounts_lock);
  Account *a = find(file, false);
  if (a && ++a->stores >= kStoresBeforeRoom &&
      (a->stores - kStoresBeforeRoom) % kStoresBetweenChecks == 0)
    keep_room(a);
  pthread_mutex_unlock(&accounts_lock);
}

void forget_writer(GDBM_FILE file) {
  pthread_mutex_lock(&accounts_lock);
  Account *a = find(file, true);
  pthread_mutex_unlock(&accounts_lock);
  free(a);
}

int finish_writer(GDBM_FILE file, bool *reorganise) {
  pthread_mutex_lock(&accounts_lock);
  Account *a = find(file, true);
  pthread_mutex_unlock(&accounts_lock);
  if (!a) return 0;
  // The file's times are those of its contents, which neither a
  // reorganisation nor the cut changes; a caller may have set them
  // (man_gdbm_set_time) before closing.  Taken first: reading the header
  // may touch the access time.
  int fd = gdbm_fdesc(file);
  struct stat st;
  const bool timed = fstat(fd, &st) == 0;
  const bool had_room = a->room_end > 0;
  // What GDBM uses of the file, its room left out.
  const off_t end = had_room ? allocated_end(fd) : -1;
  const off_t size = end >= 0 ? end : timed ? st.st_size : -1;
  bool wasteful = false;
  if (size > 0 && a->opened_size >= 0) {
    unsigned long long fifth = static_cast<unsigned long long>(size) / 5;
    unsigned long long grown =
        size > a->opened_size
            ? static_cast<unsigned long long>(size - a->opened_size)
            : 0;
    wasteful = a->released > fifth && grown > fifth;
  }
  free(a);
  int err = 0;
  // The room goes in either case: a reorganisation that fails leaves
  // this file to be published.
  if (reorganise) *reorganise = wasteful;
  if (end >= 0 && ftruncate(fd, end) != 0) err = errno;
  if (timed && had_room) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(gdbm_fdesc(file), times);
  }
  errno = err;
  return err ? -1 : 0;
}

}  // namespace manidx
