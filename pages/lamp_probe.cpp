// SPDX-License-Identifier: MIT
#include "cgi.h"

// Despite the name, no lamp is touched: the page only proves CGI works.
int main()
{
	fixed_page(" Hello led test!");
}
