#include <config.h>

#include <manutil/cleanup.h>
