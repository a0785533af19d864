#include <config.h>

#include <manutil/xregcomp.h>
