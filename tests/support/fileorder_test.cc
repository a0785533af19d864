// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <fcntl.h>
#include <gl_array_list.h>
#include <gl_xlist.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <manutil/fileorder.h>
#include <manutil/strcontainers.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xalloc.h>

#include <stdarg.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

// The binary is linked with --wrap=ioctl.  While watch_prefix is set, each
// extent-map request notes every descriptor of this process that names
// something below it, and whether that descriptor is closed on exec.
namespace {
std::string watch_prefix;
std::vector<std::pair<std::string, bool>> watched;

// Notes the descriptors below watch_prefix and their close-on-exec flags.
void note_watched_descriptors() {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.rfind(watch_prefix, 0) != 0) continue;
    int flags = fcntl(std::stoi(e.path().filename()), F_GETFD);
    watched.emplace_back(target, flags >= 0 && (flags & FD_CLOEXEC));
  }
}
}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  if (!watch_prefix.empty() && request == FS_IOC_FIEMAP)
    note_watched_descriptors();
  va_list ap;
  va_start(ap, request);
  int result = __real_ioctl(fd, request, va_arg(ap, void*));
  va_end(ap);
  return result;
}

namespace {

using testutil::TempDir;

gl_list_t make_list(const std::vector<std::string>& names) {
  gl_list_t list = new_string_list(&gl_array_list_implementation, true);
  for (const std::string& n : names) gl_list_add_last(list, xstrdup(n.c_str()));
  return list;
}

std::vector<std::string> list_names(gl_list_t list) {
  std::vector<std::string> names;
  gl_list_iterator_t it = gl_list_iterator(list);
  const void* elt;
  while (gl_list_iterator_next(&it, &elt, nullptr))
    names.emplace_back(static_cast<const char*>(elt));
  gl_list_iterator_free(&it);
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::pair<std::string, bool>> sorted_pairs(
    std::vector<std::pair<std::string, bool>> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Write size bytes to path and force them onto the device, so that the
// file has real extents (not delayed allocations) when it is mapped.
void write_synced(const std::string& path, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  std::string data(size, 'x');
  ASSERT_EQ(write(fd, data.data(), data.size()),
            static_cast<ssize_t>(data.size()));
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

bool fiemap_works(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  union {
    struct fiemap header;
    unsigned char bytes[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
  } request = {};
  request.header.fm_length = 4096;
  request.header.fm_extent_count = 1;
  bool ok = ioctl(fd, FS_IOC_FIEMAP, &request.header) == 0;
  close(fd);
  return ok;
}

// The byte offset of the first extent of path as filefrag reports it, 0 for
// a file without extents, or -1 when filefrag cannot say.
int64_t filefrag_offset(const std::string& path) {
  std::string cmd = "filefrag -v '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return -1;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("blocks? of ([0-9]+) bytes")))
    return -1;
  int64_t block = std::stoll(m[1]);
  if (std::regex_search(out, std::regex(": 0 extents found"))) return 0;
  // "   0:        0..       2:   43921687..  43921689:      3:  last,eof"
  if (!std::regex_search(
          out, m, std::regex("\\n *0: *[0-9]+\\.\\. *[0-9]+: *([0-9]+)\\.\\.")))
    return -1;
  return std::stoll(m[1]) * block;
}

TEST(fileorder, follows_filefrag_offsets_on_build_file_system) {
  TempDir dir(MANUTIL_BINARY_DIR, "fileorder");
  ASSERT_FALSE(dir.path().empty());
  // Sizes from nothing to several blocks, written in name order.
  const std::vector<std::pair<std::string, size_t>> files = {
      {"a.1", 70000}, {"b.1", 10},  {"c.1", 0},    {"d.5", 4096},
      {"e.8", 20000}, {"f.1", 1},   {"g.3", 9000}, {"h.7", 123456},
      {"i.1", 4097},  {"j.2", 300}, {"k.1", 50000}};
  for (const auto& [name, size] : files) write_synced(dir.file(name), size);
  if (!fiemap_works(dir.file("a.1")))
    GTEST_SKIP() << "the build directory's file system has no extent maps";

  std::vector<std::pair<int64_t, std::string>> by_offset;
  for (const auto& [name, size] : files) {
    int64_t off = filefrag_offset(dir.file(name));
    ASSERT_GE(off, 0) << "filefrag gave no offset for " << name;
    by_offset.emplace_back(off, name);
  }
  std::sort(by_offset.begin(), by_offset.end());
  std::vector<std::string> expected;
  for (const auto& [off, name] : by_offset) expected.push_back(name);
  ASSERT_EQ(expected.front(), "c.1") << "the empty file has offset 0";
  // A device node opens but has no extent map: it must come last.  Only
  // root may make one.
  if (mknod(dir.file("null.1").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0)
    expected.push_back("null.1");

  // Hand the names over mixed, in neither the expected order nor its
  // reverse, so that neither keeping nor reversing the caller's order
  // passes for sorting.
  std::vector<std::string> input = expected;
  std::mt19937 shuffle_with(42);
  while (input == expected ||
         std::equal(input.begin(), input.end(), expected.rbegin()))
    std::shuffle(input.begin(), input.end(), shuffle_with);
  gl_list_t list = make_list(input);
  order_files(dir.path().c_str(), &list);
  EXPECT_EQ(list_names(list), expected);
  EXPECT_EQ(physical_offsets, nullptr);
  gl_list_free(list);

  // order_files_r gives the same order from several threads at once, each
  // on a list of its own, without touching the process-wide map.
  constexpr int kThreads = 8, kRounds = 40;
  std::vector<std::vector<std::string>> got(kThreads * kRounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 mix(static_cast<unsigned>(t));
      std::vector<std::string> names = input;
      for (int r = 0; r < kRounds; ++r) {
        std::shuffle(names.begin(), names.end(), mix);
        gl_list_t own = make_list(names);
        order_files_r(dir.path().c_str(), &own);
        got[t * kRounds + r] = list_names(own);
        gl_list_free(own);
      }
    });
  for (std::thread& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
  EXPECT_EQ(physical_offsets, nullptr);
}

TEST(fileorder, keeps_every_openable_name_without_extent_maps) {
  TempDir mountpoint("fileorder-tmpfs");
  ASSERT_FALSE(mountpoint.path().empty());
  testutil::MountNamespace ns;
  std::optional<TempDir> shm;
  std::string dir;
  if (ns.ok()) {
    const std::string mp = mountpoint.path();
    ASSERT_EQ(ns.run([&mp] {
      return mount("tmpfs", mp.c_str(), "tmpfs", 0, "size=1m") == 0 ? 0 : 1;
    }),
              0)
        << "cannot mount a tmpfs in a private mount namespace";
    dir = ns.outside(mp);
  } else {
    struct stat st;
    if (stat("/dev/shm", &st) != 0 || !S_ISDIR(st.st_mode))
      GTEST_SKIP() << "no tmpfs: " << ns.error() << ", and no /dev/shm";
    shm.emplace("/dev/shm", "fileorder");
    dir = shm->path();
  }
  const std::vector<std::string> present = {"x.1", "y.1", "z.1", "w.1"};
  for (const std::string& n : present) testutil::write_file(dir + "/" + n, n);
  if (fiemap_works(dir + "/x.1"))
    GTEST_SKIP() << dir << " maps extents after all; not a test of their lack";

  gl_list_t list = make_list({"x.1", "gone.1", "y.1", "z.1", "w.1"});
  order_files(dir.c_str(), &list);
  // All tie (no offset); ties keep the caller's order.
  EXPECT_EQ(list_names(list), present);
  EXPECT_EQ(physical_offsets, nullptr);
  gl_list_free(list);
}

// Run as a user who may not read "secret": as root the only way to make an
// open fail on permissions is to become someone else.
TEST(fileorder, drops_missing_and_unreadable_names_keeps_duplicates) {
  TempDir dir("fileorder-drop");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  for (const char* n : {"one.1", "two.1", "secret.1"})
    write_synced(dir.file(n), 5000);
  ASSERT_EQ(chmod(dir.file("secret.1").c_str(), 0), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling.1").c_str()), 0);

  auto result = testutil::run_in_child([&dir] {
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      printf("cannot become nobody\n");
      return;
    }
    gl_list_t list = make_list(
        {"two.1", "missing.1", "secret.1", "one.1", "dangling.1", "two.1"});
    order_files(dir.path().c_str(), &list);
    for (const std::string& n : list_names(list)) printf("%s\n", n.c_str());
    printf("offsets %s\n", physical_offsets ? "set" : "null");
    gl_list_free(list);
  });
  ASSERT_EQ(result.exit_code(), 0) << result.describe();
  std::vector<std::string> lines;
  std::string line;
  for (char c : result.out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  ASSERT_FALSE(lines.empty()) << result.describe();
  EXPECT_EQ(lines.back(), "offsets null");
  lines.pop_back();
  EXPECT_EQ(sorted(lines),
            (std::vector<std::string>{"one.1", "two.1", "two.1"}))
      << result.describe();
  EXPECT_EQ(result.err, "");
}

// A FIFO opened for reading waits for a writer; order_files must neither
// hang on one nor drop it (it opens, it only has no extent map).
// The page must have an extent map for the order to show, so the files lie
// in the build folder: the temporary directory may be a tmpfs, which maps
// no extents.
TEST(fileorder, fifo_does_not_block_and_sorts_last) {
  TempDir dir(MANUTIL_BINARY_DIR, "fileorder-fifo");
  ASSERT_FALSE(dir.path().empty());
  write_synced(dir.file("page.1"), 5000);
  if (!fiemap_works(dir.file("page.1")))
    GTEST_SKIP() << "no extent maps (FIEMAP) in " << MANUTIL_BINARY_DIR;
  ASSERT_EQ(mkfifo(dir.file("pipe.1").c_str(), 0644), 0);
  auto result = testutil::run_in_child(
      [&dir] {
        gl_list_t list = make_list({"pipe.1", "page.1"});
        order_files(dir.path().c_str(), &list);
        for (const std::string& n : list_names(list)) printf("%s\n", n.c_str());
        gl_list_free(list);
      },
      testutil::ChildEnd::exit, 20);
  ASSERT_EQ(result.exit_code(), 0) << result.describe();
  EXPECT_EQ(result.out, "page.1\npipe.1\n");
}

// A program that starts another one from a second thread meanwhile must
// not hand it the directory or the file being examined.
TEST(fileorder, descriptors_are_closed_on_exec) {
  TempDir dir("fileorder-cloexec");
  ASSERT_FALSE(dir.path().empty());
  write_synced(dir.file("page.1"), 5000);
  // The descriptors name the directory without any link on the way.
  const std::string real = std::filesystem::canonical(dir.path());
  watch_prefix = real;
  gl_list_t list = make_list({"page.1"});
  order_files(dir.path().c_str(), &list);
  watch_prefix.clear();
  EXPECT_EQ(list_names(list), std::vector<std::string>{"page.1"});
  gl_list_free(list);
  const std::vector<std::pair<std::string, bool>> expected = {
      {real, true}, {real + "/page.1", true}};
  EXPECT_EQ(sorted_pairs(watched), expected);
}

TEST(fileorder, leaves_list_alone_when_path_is_no_directory) {
  TempDir dir("fileorder-nodir");
  ASSERT_FALSE(dir.path().empty());
  testutil::write_file(dir.file("plain"), "data");
  for (const std::string& path :
       {dir.file("does-not-exist"), dir.file("plain")}) {
    SCOPED_TRACE(path);
    gl_list_t list = make_list({"plain", "b"});
    gl_list_t before = list;
    order_files(path.c_str(), &list);
    EXPECT_EQ(list, before);
    EXPECT_EQ(list_names(list), (std::vector<std::string>{"plain", "b"}));
    EXPECT_EQ(physical_offsets, nullptr);
    gl_list_free(list);
  }
}

TEST(fileorder, empty_list_becomes_new_empty_list) {
  TempDir dir("fileorder-empty");
  ASSERT_FALSE(dir.path().empty());
  gl_list_t list = make_list({});
  gl_list_t before = list;
  order_files(dir.path().c_str(), &list);
  EXPECT_NE(list, before);
  EXPECT_EQ(gl_list_size(list), 0u);
  gl_list_free(list);
}

// The first extent of path that holds data, over the whole file: its
// physical offset and flags, or nothing when the file has none.
std::optional<std::pair<uint64_t, uint32_t>> first_data_extent(
    const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  union {
    struct fiemap header;
    unsigned char bytes[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
  } request = {};
  request.header.fm_length = FIEMAP_MAX_OFFSET;
  request.header.fm_extent_count = 1;
  bool ok = ioctl(fd, FS_IOC_FIEMAP, &request.header) == 0 &&
            request.header.fm_mapped_extents == 1;
  close(fd);
  if (!ok) return std::nullopt;
  return std::make_pair(request.header.fm_extents[0].fe_physical,
                        request.header.fm_extents[0].fe_flags);
}

// On ext4, in a loop-mounted image: a file whose data starts after a hole
// sorts by where that data lies (the first block alone maps nothing, which
// read as offset 0, before every file with data), and a file written but
// not yet allocated (delayed allocation: no physical address, flags
// UNKNOWN and DELALLOC) goes after every file that has one (it read as 0).
TEST(fileorder, sorts_by_the_first_data_and_puts_unallocated_files_last) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount an image";
  if (access("/dev/loop-control", F_OK) != 0)
    GTEST_SKIP() << "no loop devices (/dev/loop-control)";
  testutil::MountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  TempDir work(MANUTIL_BINARY_DIR, "fileorder-ext4");
  const std::string image = work.file("image"), mnt = work.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  int img = open(image.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(img, 0);
  ASSERT_EQ(ftruncate(img, 64 << 20), 0);
  close(img);
  std::string out;
  if (ns.run_command({"mkfs.ext4", "-q", "-F", image}, &out) != 0)
    GTEST_SKIP() << "mkfs.ext4: " << out;
  ASSERT_EQ(ns.run_command({"mount", "-o", "loop", image, mnt}, &out), 0)
      << out;
  const std::string dir = ns.outside(mnt);

  testutil::write_file(dir + "/empty", "");
  write_synced(dir + "/a", 20000);
  write_synced(dir + "/b", 5000);
  {
    int fd = open((dir + "/hole").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "x", 1, 1 << 20), 1);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  // Written last and not synced: no blocks yet.
  testutil::write_file(dir + "/delayed", std::string(8192, 'd'));
  auto delayed = [&] {
    auto e = first_data_extent(dir + "/delayed");
    return e && (e->second & FIEMAP_EXTENT_UNKNOWN);
  };
  if (!delayed()) GTEST_SKIP() << "the file system allocated at once";

  std::vector<std::pair<uint64_t, std::string>> placed;
  for (const char* name : {"a", "b", "hole"}) {
    auto e = first_data_extent(dir + "/" + name);
    ASSERT_TRUE(e) << name;
    ASSERT_EQ(e->second & FIEMAP_EXTENT_UNKNOWN, 0u) << name;
    placed.emplace_back(e->first, name);
  }
  std::sort(placed.begin(), placed.end());
  std::vector<std::string> expected = {"empty"};
  for (const auto& [offset, name] : placed) expected.push_back(name);
  expected.push_back("delayed");

  gl_list_t list = make_list({"delayed", "hole", "b", "empty", "a"});
  order_files(dir.c_str(), &list);
  if (!delayed()) {
    gl_list_free(list);
    GTEST_SKIP() << "the delayed file was allocated meanwhile";
  }
  EXPECT_EQ(list_names(list), expected);
  gl_list_free(list);
}

}  // namespace
