// Static outbound scan (first version: finds nothing yet).
#include "frame/config.h"
#include "outbound/outbound.h"

int16_t outb_scan(Config&, const NodeAddress&) { return 0; }
