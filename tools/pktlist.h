// The packet lister's listing, shared by the tool and its tests.
#pragma once

// Shows the file `name`: a *.msg file (any case) as a stored message, anything
// else as a mail packet, on standard output. 0, or 1 when the file cannot be
// read, ends early or holds something other than messages (said on standard
// output, or on standard error when it cannot be opened).
int pktlist_list_file(const char* name);
