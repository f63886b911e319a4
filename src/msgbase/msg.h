// The Msg back-end: a directory with one "%u.msg" file per message, each a
// 190-byte stored header followed by the NUL-terminated text. Used only by
// the message base interface.
#pragma once

#include <cstdint>

#include "msgbase/msgbase.h"

// Decodes the stored header `image` (MSG_HEADER_SIZE bytes) into the stored
// fields of h (fromName .. nextReply), the texts byte for byte: a text that
// fills its field has no NUL.
void msg_image_read(const uint8_t* image, MsgHeader& h);

// Encodes the stored fields of h into `image` (MSG_HEADER_SIZE bytes).
void msg_image_write(const MsgHeader& h, uint8_t* image);

// The number of a message file name ("%u.msg", 1 to 65535, the extension in
// any case), or 0 when the name is not one.
uint16_t msg_name_number(const char* name);

// Fills dest (PATH_BUF_SIZE bytes) with dir joined with "%u.msg", or with the
// pattern "*.msg" for number -1.
void msg_file_name(char* dest, const char* dir, int32_t number);

// The directory of the area's messages (absolute, no trailing slash) into
// dest (PATH_BUF_SIZE bytes); 0, or -1 when the area has no usable path.
int msg_area_dir(char* dest, const MsgArea& area);

// Opens message `number` of the directory in handle.format into handle.file
// and reads its stored header: read and write shared, else read-only with
// LOK set. 0, or the system code (255 for a file shorter than its header).
int16_t msg_open(MsgHandle& handle, uint16_t number);

// Creates the next free message file of dir exclusively, denying other
// writers. 0 with its number; -1.
int16_t msg_create_next(const char* dir, SysFile& file, uint16_t& number);

// Reads the text after the stored header into h (normalised). 0; -1.
int16_t msg_read_text(MsgHeader& h, SysFile& file);

// Writes the stored header and the text from offset 0 in one write and then
// cuts the file after them. 0; -1 (nothing cut then).
int16_t msg_write(const MsgHeader& h, SysFile& file);

// Appends a MsgLocator for every message file of dir to list, sorted by
// number. 0; -1 when the directory cannot be read or the list cannot take
// them.
int16_t msg_list(const char* dir, RecordList* list);
