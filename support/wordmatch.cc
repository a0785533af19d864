#include <config.h>

#include <manutil/wordmatch.h>
