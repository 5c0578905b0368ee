/*
 * Passes the command line to app::run; main returns 0 if run returns.
 */
#include "app/run.h"

int main(int argc, char** argv) { app::run(argc, argv); }
