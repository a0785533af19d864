/* SPDX-License-Identifier: GPL-3.0-or-later */
// Removing a temporary directory from a signal handler.
#ifndef MANIDX_EXAMPLES_RMTREE_H
#define MANIDX_EXAMPLES_RMTREE_H

namespace rmtree {

// Remove dir with everything in it, links removed and never followed.
// Uses only async-signal-safe calls, so that it may run as a signal-safe
// cleanup action.  Return 0, or -1 with errno set by the first failure
// (removal goes on past it).
int remove_tree(const char* dir);

// remove_tree in the shape of a cleanup action: arg is the directory.
void remove_tree_action(void* arg);

}  // namespace rmtree

#endif  // MANIDX_EXAMPLES_RMTREE_H
