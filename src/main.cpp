/*
 * Entry point; all work happens inside kestrune::run.
 */
#include "lib/run.h"

int main() { kestrune::run(); }
