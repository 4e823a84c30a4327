// connector/main.cpp — the program's entry: start-up in its fixed order.
#include "utils/common/error_log.h"
#include "utils/common/identity.h"

int main(int argc, char **argv) {
  (void)argc;
  setProgramName(argv[0]);
  return 0;
}
