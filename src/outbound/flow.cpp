// Flow and request files (first version).
#include "frame/config.h"
#include "outbound/outbound.h"

void flow_read(Config&, const char*) {}
std::string flow_line(const QueueEntry&, const char* path) { return path; }
