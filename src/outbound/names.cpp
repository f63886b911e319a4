// Static outbound names (first version).
#include "frame/config.h"
#include "outbound/outbound.h"

uint16_t outb_classify(std::string&, int16_t&, uint16_t&, uint16_t&, uint16_t&, bool) { return 0; }
int outb_hex_name(const char*, uint16_t&, uint16_t&) { return -1; }
int outb_base_name(const Config&, const NodeAddress&, std::string& out) {
    out.clear();
    return 0;
}
std::string outb_flow_ext(const Config&, int16_t) { return ".FLO"; }
std::string outb_ext(const Config&, const char* upper) { return std::string(".") + upper; }
