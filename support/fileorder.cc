#include <config.h>

#include <manutil/fileorder.h>
