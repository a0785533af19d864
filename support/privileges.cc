#include <config.h>

#include <manutil/privileges.h>
