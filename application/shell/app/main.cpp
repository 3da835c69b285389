/*
 * Passes the arguments to the shell and returns its exit status.
 */
#include "quorel/shell/run.hpp"

int main(int argc, char** argv) { return quorel::shell::run(argc, argv); }
