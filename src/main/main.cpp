/*
 * Hands the command line to `run` and returns its result as the exit code.
 */
#include "main/cli.hpp"

int main(int argc, char** argv) { return orvel::cli::run(argc, argv); }
