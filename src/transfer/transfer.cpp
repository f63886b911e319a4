// File transfer (first version: copies nothing).
#include "transfer/transfer.h"

#include "frame/config.h"

bool opt_drop_missing = false;

int16_t transfer_files(Config&, const char*) { return 0; }
