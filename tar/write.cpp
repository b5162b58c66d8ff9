// PLACEHOLDER until the create, append and update modes are written: all three refuse loudly.

#include "ostrel.h"

#include "err.h"

void tar_mode_c(struct ostrel *) { fenn_errc(1, 0, "Creating archives is not supported yet"); }

void tar_mode_r(struct ostrel *) { fenn_errc(1, 0, "Appending to archives is not supported yet"); }

void tar_mode_u(struct ostrel *) { fenn_errc(1, 0, "Updating archives is not supported yet"); }
