/* The number of columns to format output for. */
#ifndef MANUTIL_LINELENGTH_H
#define MANUTIL_LINELENGTH_H

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

/* MANWIDTH, else COLUMNS, else the terminal's width, else 80; at least 1.
 * Determined by the first call and remembered for the process. */
MANUTIL_API int get_line_length(void) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_LINELENGTH_H */
