// The program's main block.

#include "uStartup.h"

int main(int argc, char** argv) { return Startup::Main(argc, argv); }
