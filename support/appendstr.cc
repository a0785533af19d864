#include <config.h>

#include <manutil/appendstr.h>
