#include <config.h>

#include <manutil/sandbox.h>
