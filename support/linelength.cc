#include <config.h>

#include <manutil/linelength.h>
