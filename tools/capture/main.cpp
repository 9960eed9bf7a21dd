/*
 * Entry point: runs capture_main with the process arguments and standard streams.
 */
#include <iostream>

#include "capture/capture.h"

int main(int argc, char** argv) { return qel::capture::capture_main(argc, argv, std::cout, std::cerr); }
