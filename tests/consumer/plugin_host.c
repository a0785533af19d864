/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Loads a plugin built with the libraries inside (plugin.c) and calls it:
 *   plugin_host PLUGIN.so */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  void *handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "plugin_host: %s\n", dlerror());
    return 1;
  }
  int (*lookup)(const char *) = (int (*)(const char *))dlsym(handle, "plugin_lookup");
  if (!lookup) {
    fprintf(stderr, "plugin_host: %s\n", dlerror());
    return 1;
  }
  /* Kept loaded, as a program keeps its plugins: the libraries' exit-time
   * cleanup runs from it at exit. */
  int found = lookup("plug");
  if (found != 1) {
    fprintf(stderr, "plugin_host: the plugin found %d entries, not 1\n", found);
    return 1;
  }
  puts("plugin: ok");
  return 0;
}
