#include "transfer/collect.h"

int16_t collect_netmail(Config& config)
{
    (void)config;
    return 0;
}

uint16_t addr_pick_own(RecordList& own, NodeAddress& out, const NodeAddress& dest)
{
    (void)own;
    (void)out;
    (void)dest;
    return 0;
}
