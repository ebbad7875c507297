// SPDX-License-Identifier: MIT
#include "cgi.h"

int main()
{
	fixed_page(" Hello World from C-CGI!");
}
