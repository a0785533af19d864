#include <config.h>

#include <manutil/strcontainers.h>
