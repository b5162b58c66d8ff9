// Free-form dates for the --newer family: "2010-03-15 14:00", "3 days ago", "last tuesday".
#ifndef OSTREL_GETDATE_H_INCLUDED
#define OSTREL_GETDATE_H_INCLUDED

#include <ctime>

// Seconds since the epoch for `text`, read relative to `now` (defaults come from the local
// date of `now`). Returns -1 when the text cannot be understood or names an impossible or
// out-of-range date; a date that really falls one second before the epoch comes back as 0,
// so -1 always means failure.
std::time_t get_date(std::time_t now, const char *text) noexcept;

#endif
