/*
 * Hands the command line to server_main, which ends the process itself with std::_Exit.
 */
#include "server/app/run_server.h"

int main(int argc, char** argv) { qel::app::server_main(argc, argv); }
