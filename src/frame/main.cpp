/*
 * Passes the command line to tote_main, whose result becomes the exit status.
 */
#include "frame/entry.h"

int main(int argc, char** argv) {
    return tote_main(argc, argv);
}
