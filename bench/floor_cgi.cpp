// SPDX-License-Identifier: MIT
// The yardstick for a page: a CGI program that answers with its header only.
#include "cgi.h"

int main()
{
	std::fputs(content_type, stdout);
}
