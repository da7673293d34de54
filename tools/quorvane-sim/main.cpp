// quorvane-sim: loads the quorvane module into the hosted kernel and drives it.
#include <iostream>

#include "command_line.h"

int main(int argc, char **argv)
{
	return sim::run_command_line(std::vector<std::string>(argv + 1, argv + argc), std::cin,
				     std::cout, std::cerr);
}
