#include <config.h>

#include <manidx/indexdb.h>
