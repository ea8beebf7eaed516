/*
 * Hands the command line to datapumpMain and returns its exit status.
 */
#include "datapump/runner.h"

int main(int argc, char** argv) {
  return orv::pump::datapumpMain(argc, argv);
}
