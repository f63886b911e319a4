// Queue update (first version: changes nothing).
#include "frame/config.h"
#include "transfer/transfer.h"

int16_t update_queue(Config&) { return 0; }
