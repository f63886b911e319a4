// The message base interface: one switch on the area's format per operation.
#include "msgbase/msgbase.h"

int16_t mb_open_area(MsgArea&, const char*) { return -1; }
void mb_close_area(MsgArea&) {}
int16_t mb_scan_area(MsgArea&, RecordList*) { return -1; }
int16_t mb_lock_base(MsgArea&, int) { return 0; }
int16_t mb_begin_update(MsgArea&) { return -2; }
int16_t mb_save_index(MsgArea&) { return 0; }
int16_t mb_end_update(MsgArea&) { return 0; }
int16_t mb_load_index(MsgArea&) { return 0; }
void mb_unload_index(MsgArea&) {}
int16_t mb_open_toidx(MsgArea&) { return 0; }
void mb_close_toidx(MsgArea&) {}
void mb_init_msg(MsgArea& area, MsgHandle& handle) {
    handle.area = &area;
    handle.kind = area.kind;
    handle.valid = 0;
}
int16_t mb_open_msg(MsgHandle&, const MsgLocator&) { return -1; }
int16_t mb_read_text(MsgHandle&) { return -3; }
void mb_read_header(MsgHandle&) {}
void mb_close_msg(MsgHandle& handle) { handle.valid = 0; }
int16_t mb_create_msg(MsgHandle&) { return -1; }
int16_t mb_reopen_msg(MsgHandle&) { return -1; }
void mb_write_text(MsgHandle&, const NodeAddress&) {}
int16_t mb_write_header(MsgHandle&) { return -3; }
int16_t mb_write_msg(MsgHandle&, const NodeAddress&, int rewrite) { return rewrite ? -5 : -4; }
int16_t mb_delete_msg(MsgArea&, const MsgLocator&) { return -1; }
void mb_update_index(MsgArea&, const MsgHandle*, const MsgLocator&, int) {}
void mb_mark_toidx(MsgArea&, const MsgHandle*, uint32_t) {}
