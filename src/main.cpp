/*
 * Starts the GUI, passing every command-line argument, program name included.
 */
#include <string>
#include <vector>

#include "ui/gui.h"

int main(int argc, char** argv) {
  kvn::gui().Start(std::vector<std::string>(argv, argv + argc));
}
