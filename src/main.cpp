// The entry point of qo.
#include "commands/program.h"

int main(int argc, char** argv) { return qo::commands::Program(argc, argv); }
