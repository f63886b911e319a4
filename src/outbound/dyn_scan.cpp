#include "outbound/dyn_scan.h"

int16_t dyn_scan(Config& config, const NodeAddress& node)
{
    (void)config;
    (void)node;
    return 0;
}
