#include <config.h>

#include <manutil/tempdir.h>
