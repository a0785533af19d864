#include <config.h>

#include <manutil/pathsearch.h>
