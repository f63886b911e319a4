// The program's entry: start-up, the command line, the configuration file and
// the run over the nodes.
#pragma once

// Runs the program with the command line `argv` (argc entries, argv[0] the
// program). Returns the exit status.
int tote_main(int argc, char** argv);
