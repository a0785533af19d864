/* SPDX-License-Identifier: GPL-3.0-or-later */
// Helpers of the index tests: temporary index files, entries, and the raw
// bytes of a GDBM file read back with GDBM's own calls.
#ifndef MANUTIL_TESTS_INDEX_INDEX_TESTUTIL_H
#define MANUTIL_TESTS_INDEX_INDEX_TESTUTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <manidx/indexdb.h>
#include <sys/wait.h>
#include <unistd.h>
#include "gl_list.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace index_test {

// s with its NUL, as every key and content is stored.
inline std::string z(const std::string& s) { return s + '\0'; }

// What error(3) writes for message: the program name, ": ", the message and
// a newline.
std::string err_line(const std::string& message);

// Run body in a forked child and expect it to exit with status, having
// written exactly err to standard error.
void expect_exit(const std::function<void()>& body, int status,
                 const std::string& err);

// Standard error of fn() while debug output is on.
std::string debug_output(const std::function<void()>& fn);

// Every key and content of an open GDBM file, byte for byte as stored (the
// sizes count the NUL), read behind the library's back.
using RawDb = std::map<std::string, std::string>;
RawDb raw_dump(GDBM_FILE file);

// The multi keys that the multi-entry contents of raw list but raw lacks
// (dangling), and the multi keys in raw that no content lists (orphans).
struct References {
  std::vector<std::string> dangling, orphans;
};
References references(const RawDb& raw);

// Write or remove raw bytes behind the library's back.
void raw_store(GDBM_FILE file, const std::string& key,
               const std::string& content);
void raw_delete(GDBM_FILE file, const std::string& key);

// An entry as a caller builds it for dbstore.  Empty pointer, filter, comp
// and whatis stand for unset ones.
struct Entry {
  std::string ext = "1";
  std::string sec = "1";
  char id = 'A';
  long seconds = 100;
  long nanoseconds = 0;
  std::string pointer;
  std::string filter;
  std::string comp;
  std::string whatis;
};

// An entry with extension ext, its section the first character of ext.
Entry with_ext(const std::string& ext, const std::string& whatis = "");

// A mandata record over e's strings (e must outlive it); name and buffer
// null, unset strings null.
mandata to_mandata(const Entry& e);
mandata to_mandata(const Entry&& e) = delete;  // would dangle

// dbstore of e under name, through a fresh record.
int store(man_gdbm_wrapper db, const std::string& name, const Entry& e);

// The single-entry content that the index holds for e with name field
// name_field ("-" for none).
std::string content_of(const std::string& name_field, const Entry& e);

// A returned record, copied out for comparison.
struct Record {
  std::string name, ext, sec, pointer, comp, filter, whatis;
  char id = 0;
  long seconds = 0, nanoseconds = 0;
  bool operator==(const Record&) const = default;
};
Record record_of(const mandata* info);
Record record_of(const std::string& name, const Entry& e);
std::vector<Record> records_of(gl_list_t list);  // and frees the list
std::string describe(const Record& r);
std::string describe(const std::vector<Record>& rs);

// A handle that only names a database, for the decoders' messages.
struct NamedHandle {
  char name[16] = "test.db";
  man_gdbm_wrapper_s wrapper{name, nullptr};
  man_gdbm_wrapper get() { return &wrapper; }
};

// A test whose GDBM seam starts and ends clean: no counts, no faults.
class SeamTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A temporary directory with one index file in it.
class TempIndex {
 public:
  explicit TempIndex(int flags = GDBM_NEWDB);
  ~TempIndex();
  TempIndex(const TempIndex&) = delete;
  TempIndex& operator=(const TempIndex&) = delete;

  // The open handle, or null after a failed reopen.
  man_gdbm_wrapper db() const { return db_; }
  GDBM_FILE file() const { return db_->file; }
  const std::string& path() const { return path_; }
  const testutil::TempDir& dir() const { return dir_; }

  void close();
  // Close and open again with flags; returns the handle.
  man_gdbm_wrapper reopen(int flags);

 private:
  testutil::TempDir dir_;
  std::string path_;
  man_gdbm_wrapper db_ = nullptr;
};

// A file system made on a sparse image file (or a tmpfs) and mounted in a
// private mount namespace, for the tests on real file systems.  Everything
// that reaches it runs in children inside the namespace.
class TestFs {
 public:
  // tmpfs_size: the size of a tmpfs, as mount's size option takes it.
  explicit TestFs(const std::string& type,
                  const std::string& tmpfs_size = "64m")
      : type_(type), tmpfs_size_(tmpfs_size), dir_("testfs") {
    mnt_ = dir_.file("mnt");
    image_ = dir_.file("image");
    if (geteuid() != 0) {
      why_ = "mounting file systems needs root";
      return;
    }
    if (!ns_.ok()) {
      why_ = "no private mount namespace: " + ns_.error();
      return;
    }
    if (mkdir(mnt_.c_str(), 0755) != 0) {
      why_ = "cannot make a mount point";
      return;
    }
    if (type != "tmpfs") {
      std::string proc = testutil::read_file("/proc/filesystems");
      if (proc.find("\t" + type + "\n") == std::string::npos) {
        why_ = "the kernel has no " + type;
        return;
      }
      if (access("/dev/loop-control", F_OK) != 0) {
        why_ = "no loop devices";
        return;
      }
      testutil::ShellResult mkfs = testutil::run_shell(
          "command -v mkfs." + type + " >/dev/null || exit 3; truncate -s " +
          (type == "xfs"     ? "320M"
           : type == "btrfs" ? "256M"
                             : "64M") +
          " '" + image_ + "' && mkfs." + type + " -q " +
          (type == "ext4" ? "-F" : "-f") + " '" + image_ +
          "' >/dev/null 2>&1; echo $?");
      if (mkfs.out != "0\n") {
        why_ =
            mkfs.out == "3\n" ? "no mkfs." + type : "mkfs." + type + " failed";
        return;
      }
    }
    if (!mount()) {
      why_ = "cannot mount " + type + ": " + out_;
      return;
    }
    mounted_ = true;
  }
  ~TestFs() {
    if (mounted_) ns_.run_command({"umount", mnt_});
  }
  // Why the file system is not there, or "".
  const std::string& why() const { return why_; }
  const std::string& mnt() const { return mnt_; }
  // Move the calling process, a forked child, into the namespace.
  bool enter() const { return ns_.enter(); }
  // fn's result in a child inside the namespace.
  int run(const std::function<int()>& fn) const { return ns_.run(fn); }
  // Unmount and mount again: what the file system kept is what a machine
  // would find after a reboot.  From inside the namespace.
  bool remount() {
    std::vector<std::string> umount = {"umount", mnt_};
    if (run_here(umount) != 0) return false;
    return mount_here();
  }

 private:
  bool mount() {
    out_.clear();
    if (type_ == "tmpfs")
      return ns_.run_command(
                 {"mount", "-t", "tmpfs", "-o", "size=" + tmpfs_size_, "tmpfs",
                  mnt_},
                 &out_) == 0;
    return ns_.run_command({"mount", "-o", "loop", image_, mnt_}, &out_) == 0;
  }
  // The same from a process already inside the namespace.
  static int run_here(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      std::vector<char*> args;
      for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    int status = testutil::wait_child(pid, 60, argv.front());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool mount_here() const {
    return run_here({"mount", "-o", "loop", image_, mnt_}) == 0;
  }

  std::string type_, tmpfs_size_;
  testutil::TempDir dir_;
  testutil::MountNamespace ns_;
  std::string mnt_, image_, why_, out_;
  bool mounted_ = false;
};

}  // namespace index_test

#endif  // MANUTIL_TESTS_INDEX_INDEX_TESTUTIL_H
