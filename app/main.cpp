// The process entry of the windowed program: everything happens inside `run`.
#include "lib.h"

int main(int argc, char** argv) { return zarni::run(argc, argv); }
