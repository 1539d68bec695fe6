// corvane-setup: run from the unpacked release folder; takes no arguments.

#include <iostream>

#include "agent/cmd/corvane-setup/setup.hpp"

int main() {
  corvane::setup::Console console{std::cin, std::cout, std::cerr, corvane::setup::wantsPrompt()};
  return corvane::setup::Main(console);
}
