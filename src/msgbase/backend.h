// The seam between the message base interface and its back-ends. Each
// format fills one MbBackend with plain functions; the interface picks the
// table of the area's kind and never asks about the format again. Used only
// inside the message base layer.
#pragma once

#include <cstdint>

struct MsgArea;
struct MsgHandle;
struct NodeAddress;
struct MsgLocator;
struct MsgTextBuffer;
struct RecordList;

// A null entry means the format has nothing to do there: the interface then
// succeeds (0) without calling anything, unless the entry says otherwise.
struct MbBackend {
    // ---- Areas ----
    // Opens the area at path (as configured): checks and opens the format's
    // files and makes its state. 0, or -1 with last_error set. Required.
    int16_t (*open_area)(MsgArea& area, const char* path);
    // Releases what open_area made.
    void (*close_area)(MsgArea& area);
    // Appends the area's MsgLocator records to the (empty) area.messages.
    // index: the loaded index of the format. 0; -1. Required.
    int16_t (*scan_area)(MsgArea& area, RecordList* index);
    // Lists the area as its format is listed: reads what must be read around
    // mb_scan_area and calls it. 0; -1. Null: mb_scan_area alone.
    int16_t (*list_area)(MsgArea& area);
    // Base lock on (1) or off (0), the base header read again after a lock.
    int16_t (*lock_base)(MsgArea& area, int on);
    int16_t (*load_index)(MsgArea& area);
    void (*unload_index)(MsgArea& area);
    int16_t (*save_index)(MsgArea& area);
    int16_t (*open_toidx)(MsgArea& area);
    void (*close_toidx)(MsgArea& area);
    // The format's part of mb_end_update, before the index is unloaded:
    // base header written back and committed.
    void (*end_update)(MsgArea& area);

    // ---- Messages ----
    // The format's part of mb_init_msg (the interface has reset the handle).
    void (*init_msg)(MsgArea& area, MsgHandle& handle);
    // Opens the message at loc and reads its stored header into
    // handle.header. 0; a system or back-end code. Required.
    int16_t (*open_msg)(MsgHandle& handle, const MsgLocator& loc);
    // Reads the text of a valid handle into handle.header: into `lent` when
    // it is given and the format uses it (mb_text_room, mb_text_set). 0;
    // -1 or a back-end code. Required.
    int16_t (*read_text)(MsgHandle& handle, MsgTextBuffer* lent);
    // The format's part of mb_close_msg, before the header is released.
    void (*close_msg)(MsgHandle& handle);
    // Makes a new message for the handle (header number set). 0; -1. Required.
    int16_t (*create_msg)(MsgHandle& handle);
    // Makes an opened message writable again. 0; a system code.
    int16_t (*reopen_msg)(MsgHandle& handle);
    // Converts the header into the format's stored header (mb_write_text).
    void (*store_header)(MsgHandle& handle);
    // Stores header and text of a valid handle. 0; -1. Required.
    int16_t (*write_header)(MsgHandle& handle);
    // Gets the handle ready for mb_write_msg: creates (rewrite 0) or reopens
    // (rewrite 1) the message. 0; -4 not created; -5 not reopened. Null:
    // mb_create_msg or mb_reopen_msg.
    int16_t (*write_open)(MsgHandle& handle, int rewrite);
    // Ends mb_write_msg for the format once the write is over: rc is its
    // result so far (0, or the failure code); the handle is still valid.
    void (*write_close)(MsgHandle& handle, int rewrite, int16_t rc);
    // What the format does after a successful write once the index is up to
    // date (a purge, a list of new netmail).
    void (*after_write)(MsgArea& area, MsgHandle& handle, const MsgLocator& loc, int add);
    // Deletes the message at loc. 0; -5, -6 or -7 as the interface lists. Required.
    int16_t (*delete_msg)(MsgArea& area, const MsgLocator& loc);
    // Brings the loaded index in line (mb_update_index).
    void (*update_index)(MsgArea& area, const MsgHandle* handle, const MsgLocator& loc, int add);
    // Rewrites the to-index record of the header at offset (mb_mark_toidx).
    void (*mark_toidx)(MsgArea& area, const MsgHandle* handle, uint32_t offset);
    // Under the base lock, before an update loads the index: brings in line
    // what a run killed in the middle of a change left. 0; -1. Null: none.
    int16_t (*repair)(MsgArea& area);

    // With loc: reads the stored message at loc at once, so that opening it
    // and reading its text take no further reads. Without (null): those
    // reads are over, and the bytes are kept for the message's rewrite to
    // compare with. Null entry: the read-ahead serves the reads.
    void (*stored_block)(MsgArea& area, const MsgLocator* loc);

    // ---- Read-ahead ----
    // Opens (on 1) or closes (on 0) the read-ahead of the message reads
    // (mb_read_ahead).
    void (*read_ahead)(MsgArea& area, int on);
    // A first look at the message at loc while the read-ahead is open,
    // before it is opened (mb_may_be_for). Null: every message may be.
    bool (*may_be_for)(MsgArea& area, const MsgLocator& loc, const NodeAddress& node) = nullptr;
};

// Room for a text of `size` bytes being read: the lent buffer (grown to
// size) when there is one, else a new block from text_alloc. capacity: the
// bytes of the room (size or more).
char* mb_text_room(MsgTextBuffer* lent, uint32_t size, uint32_t& capacity);

// Gives back the room of a read that failed (a new block is freed).
void mb_text_drop(MsgTextBuffer* lent, char* room);

// Makes `room` (from mb_text_room, now `capacity` bytes, which the text's
// normalisation may have moved and grown) the header's text of `length`
// bytes: lent when lent is given, else owned.
void mb_text_set(MsgHandle& handle, MsgTextBuffer* lent, char* room, uint32_t capacity,
                 uint32_t length);
