// SPDX-License-Identifier: MIT
// What every page of the board's web server starts with.
#pragma once

#include <cstdio>

// The header line carries its own line feed, so the header ends in an
// empty line as CGI requires.
inline constexpr char content_type[] = "Content-type: text/html\n\n";

// The demo pages differ only in their title.
inline void fixed_page(const char *title)
{
	std::fputs(content_type, stdout);
	std::fputs("<html>\n<head>\n<title>", stdout);
	std::fputs(title, stdout);
	std::fputs("</title>\n</head>\n</html>\n", stdout);
}
