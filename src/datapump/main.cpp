#include "datapump/runner.h"

int main(int argc, char** argv) {
  return datapumpMain(argc, argv);
}
