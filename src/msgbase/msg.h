// The Msg back-end: a directory with one "%u.msg" file per message, each a
// 190-byte stored header followed by the NUL-terminated text. Used only by
// the message base interface, through MSG_BACKEND.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/file.h"
#include "sys/path.h"

struct MbBackend;
struct MsgArea;
struct MsgHeader;
struct RecordList;

// Bytes of the stored header of a Msg-format message file.
constexpr uint32_t MSG_HEADER_SIZE = 190;

// What a handle of a Msg area keeps of its message.
struct MsgFileState {
    char dir[PATH_BUF_SIZE] = {}; // the area's directory, empty when it has none
    SysFile file;                 // the open message file
    bool wasReadonly = false;     // a rewrite cleared the file's read-only attribute
    bool fresh = false;           // file is a new message under its own name, not numbered yet
};

// The table of the Msg format.
extern const MbBackend MSG_BACKEND;

// Decodes the stored header `image` (MSG_HEADER_SIZE bytes) into the stored
// fields of h (fromName .. nextReply), the texts byte for byte: a text that
// fills its field has no NUL. The one reader of the layout, also used by
// the packet lister.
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

// Creates the next free message file of dir exclusively, denying other
// writers. 0 with its number; -1.
int16_t msg_create_next(const char* dir, SysFile& file, uint16_t& number);

// Gives the whole new message file `temp` the next free number of dir (a
// second name, made without replacing anything). 0 with its number; -1.
int16_t msg_link_next(const char* dir, const char* temp, uint16_t& number);

// The name (in dir, PATH_BUF_SIZE bytes into dest) under which this process
// writes a new message before it takes its number.
void msg_new_name(char* dest, const char* dir);

// Removes from dir the new messages that processes no longer running left
// under their own names (killed before their message was numbered, or
// after, before the name went), adding the paths removed.
void msg_remove_leftovers(const char* dir, std::vector<std::string>& removed);

// Reads the text after the stored header into h (normalised). 0; -1.
int16_t msg_read_file_text(MsgHeader& h, SysFile& file);

// Writes the stored header and the text from offset 0 in one write and then
// cuts the file after them. 0; -1 (nothing cut then).
int16_t msg_write_file(const MsgHeader& h, SysFile& file);

// Appends a MsgLocator for every message file of dir to list, sorted by
// number. 0; -1 when the directory cannot be read or the list cannot take
// them.
int16_t msg_list(const char* dir, RecordList* list);
