#include <config.h>

#include <manutil/misc.h>
