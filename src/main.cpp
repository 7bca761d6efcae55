#include "cilogger/logger.h"

int main() {
  ciconfig::cilogger::SetupLogger();
  return 0;
}
