// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "examples/rmtree.h"
#include "tests/examples/tree_fixture.h"
#include "testutil.h"

namespace {

// Builds a tree of files, nested directories and two symlinks leading out of it, then checks that
// removal takes the whole tree but spares what the links point to, and that removing it again
// fails.
TEST(rmtree, removes_nested_trees_without_following_links) {
  testutil::TempDir outside("rmtree");
  testutil::write_file(outside.file("keep"), "kept");
  tree_fixture::make_dirs(outside.file("victim/a/b"));
  testutil::write_file(outside.file("victim/index.db"), "x");
  testutil::write_file(outside.file("victim/a/b/deep"), "x");
  ASSERT_EQ(symlink(outside.file("keep").c_str(),
                    outside.file("victim/a/link").c_str()),
            0);
  // This link points to the directory that holds victim itself, so a removal that followed it
  // would reach keep and come round to victim again.
  ASSERT_EQ(
      symlink(outside.path().c_str(), outside.file("victim/dirlink").c_str()),
      0);
  // Enough names to need several directory reads.
  for (int i = 0; i < 300; ++i) {
    testutil::write_file(
        outside.file("victim/file-with-a-long-name-" + std::to_string(i)), "");
  }
  EXPECT_EQ(rmtree::remove_tree(outside.file("victim").c_str()), 0);
  struct stat st;
  EXPECT_NE(lstat(outside.file("victim").c_str(), &st), 0);
  EXPECT_EQ(testutil::read_file(outside.file("keep")), "kept");

  // The lstat above has already failed, leaving errno set; clearing it makes the ENOENT below come
  // from the second remove_tree.
  errno = 0;
  EXPECT_EQ(rmtree::remove_tree(outside.file("victim").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
