/*
 * Hands the command line to agent_main and exits with its status.
 */
#include "agent/commands.hpp"

int main(int argc, char** argv) { return corvane::agent::agent_main(argc, argv); }
