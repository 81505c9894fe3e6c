// Nimbrel's entry point.
#include "app/program.h"

int main(int argc, char** argv) { return nimbrel::run_program(argc, argv); }
