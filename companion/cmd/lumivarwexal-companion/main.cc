// lumivarwexal-companion: the Lumivar Wexal desktop companion.
#include "companion/cmd/lumivarwexal-companion/launcher.h"

int main(int argc, char** argv) { return launcher::Main(argc, argv); }
