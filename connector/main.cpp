// connector/main.cpp — the program's entry: start-up in its fixed order.
#include "connector/process/startup.h"

int main(int argc, char **argv) { startConnector(argc, argv); }
