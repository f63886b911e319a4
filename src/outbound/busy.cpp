// Node busy flags (first version: every lock succeeds).
#include "frame/config.h"
#include "outbound/outbound.h"

int16_t busy_static(Config&, const NodeAddress&, int) { return 0; }
int16_t busy_dynamic(Config&, const NodeAddress&, int) { return 0; }
std::string busy_dynamic_name(const NodeAddress&, unsigned) { return std::string(); }
