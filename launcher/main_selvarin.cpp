/*
 * Hands the command line to the launcher and returns its exit code.
 */
#include "launcher/kivrel_launcher.h"

int main(int argc, char** argv) {
  return kivrel::launcher::main(argc, argv);
}
