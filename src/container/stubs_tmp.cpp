/*
 * Gives the memory, record list, string table, address and date functions minimal bodies. Memory
 * requests go to the C heap; lists and string tables are never built, so their creators return
 * nullptr and their operations answer with the failure or empty results the headers describe.
 * Dates stay at one fixed day, and the time zone state is the one value stored here between calls.
 */
#include "address/address.h"
#include "container/memory.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "message/date.h"
#include <cstdio>
#include <cstdlib>

const char* mem_panic_text(MemPanic) { return ""; }
// Does not return, so callers need no path after it; std::exit skips the destructors of the
// callers' local objects.
void mem_panic(MemPanic) { std::exit(MEM_PANIC_STATUS); }
void mem_init() {}
// The block comes back zeroed. A request for 0 bytes becomes 1, so a null result means failure,
// not an empty block.
void* mem_alloc(size_t bytes) { return std::calloc(1, bytes ? bytes : 1); }
// Bytes gained by growing are not cleared, unlike those from mem_alloc. Asking for at least 1 byte
// keeps a size of 0 from freeing the block.
void* mem_resize(void* block, size_t bytes) { return std::realloc(block, bytes ? bytes : 1); }
void mem_free(void* block) { std::free(block); }
uint64_t mem_avail_paragraphs() { return 1u << 30; }
void mem_set_avail_probe(uint64_t (*)()) {}

RecordList* list_create(uint32_t, uint32_t) { return nullptr; }
void list_free(RecordList*) {}
int list_insert(RecordList*, const void*, int) { return -1; }
int list_move(RecordList*, void*, int) { return -2; }
int list_replace(RecordList*, const void*) { return -3; }
int list_remove(RecordList*) { return -3; }
int list_remove_move(RecordList*, void*, int) { return -3; }
int list_mark(RecordList*, int, void*, uint32_t) { return -1; }
void list_trim(RecordList*) {}
// With a count of 0, read_arguments returns false and tote_main ends with the usage.
uint32_t list_count(const RecordList*) { return 0; }

StringTable* strtab_create(uint32_t) { return nullptr; }
void strtab_free(StringTable*) {}
int32_t strtab_add(StringTable*, const char*) { return -1; }
int32_t strtab_find(const StringTable*, const char*) { return -1; }
int32_t strtab_intern(StringTable*, const char*) { return -1; }
const char* strtab_text(const StringTable*, int32_t) { return ""; }
uint32_t strtab_used(const StringTable*) { return 0; }
uint32_t strtab_capacity(const StringTable*) { return 0; }

int addr_parse(const char*, NodeAddress&) { return -1; }
int addr_parse_numbers(const char*, NodeAddress&) { return -1; }
uint16_t domain_lookup(const char*) { return NO_DOMAIN; }
char* domain_text(char* buf, uint16_t) { return buf; }
const char* domain_name(uint16_t) { return ""; }
char* addr_format_numbers(char* buf, const NodeAddress&) { buf[0] = 0; return buf; }
char* addr_format(char* buf, const NodeAddress&) { buf[0] = 0; return buf; }
std::string addr_string(const NodeAddress&) { return {}; }
void domain_field(uint8_t field[8], uint16_t) { field[0] = 0; }
bool addr_match(const NodeAddress&, const NodeAddress&) { return false; }
int32_t addr_find(RecordList*, NodeAddress&, NodeAddress&) { return -1; }
int32_t addr_complete(RecordList*, NodeAddress&, NodeAddress&) { return -1; }

// Slot 0 is empty so that months 1 to 12 index the table directly.
const char* const MonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static TzState g_tz;
int tz_parse(const char*, TzState&) { return -1; }
void tz_init() {}
// Returns a reference to g_tz, so a later tz_set shows through it.
const TzState& tz_state() { return g_tz; }
void tz_set(const TzState& s) { g_tz = s; }
int32_t today() { return DAY_1970; }
uint32_t time_of_day() { return 0; }
int32_t date_to_day(const CalDate&) { return DAY_1970; }
void day_to_date(int32_t, CalDate& out) { out = {1, 1, 1970}; }
// Day 2 gives (2 + 5) % 7 = 0, "Sun" in DayNames. Below -5 the remainder can be negative: -6 gives
// -1, no valid index.
int weekday(int32_t day) { return (day + 5) % 7; }
void centis_to_time(uint32_t, ClockTime& out) { out = {}; }
uint32_t utc_seconds(int32_t, uint32_t) { return 0; }
uint32_t utc_seconds() { return 0; }
char* date_text_write(char* buf, const CalDate&, const ClockTime&) { buf[0] = 0; return buf; }
int date_text_read(const char*, CalDate&, ClockTime&) { return -1; }
void stamp_pack(DateStamp& out, const CalDate&, const ClockTime&) { out = {}; }
bool stamp_unpack(const DateStamp&, CalDate&, ClockTime&) { return false; }
