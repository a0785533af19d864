#include <config.h>

#include <manutil/debug.h>
