// pktlist: shows the messages of mail packets as a sysop reads them.
//
//     pktlist FILE.PKT|N.msg [...]
//
// For each packet: its header (addresses, date, product), then each packed
// message with its addresses, names, subject, date, attributes and text;
// control lines are shown with "^A" in front. A *.msg file of a netmail area
// is shown the same way. A file that ends early or holds something other
// than messages is reported; the status is then 1.
#include <cstdio>

#include "pktlist.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: pktlist FILE.PKT|N.msg [...]\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) std::printf("\n");
        if (pktlist_list_file(argv[i]) != 0) status = 1;
    }
    return status;
}
