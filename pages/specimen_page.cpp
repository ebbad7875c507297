// SPDX-License-Identifier: MIT
#include "cgi.h"

#include <array>
#include <cstdint>
#include <cstdio>

// Every text below is the board's own and fixed byte for byte, typos
// ("Indcus", "Recongntion"), odd spacing and the unquoted href included:
// browsers and scripts that read these pages rely on them as they are.
namespace {

constexpr std::array<const char *, 39> leaf_names{
	"Please put a leaf in front of camera:) ",
	"cedrus",
	"Podocarpus",
	"bamboo",
	"Nerium Indcus",
	"Manglietia",
	"Amygdalus Persica",
	"Toona\xC2\xA0Sinensis",
	"Sawtooth oak",
	"Phoebe zhennan",
	"Citrus reticulata Blanco",
	"Cinnamomum Japonicum",
	"Magnolia Grandiflora",
	"Aesculus Chinensis",
	"Red Buckeye",
	"Hibiscus",
	"Osmanthus Fragrans",
	"Indigofera tinctoria",
	"Juglans mandshurica",
	"Pittosporum Tobira",
	"oak",
	"Prunus Yedoensis",
	"American Elm",
	"Ginkgo Biloba",
	"Chinese Parasol",
	"Liriodendron Chinense",
	"Lagerstroemia Indica",
	"Mahonia Bealei",
	"Acer palmatum",
	"Coleus",
	"Mulberry",
	"Populus",
	"Cercis Chinensis",
	"Brassica oleracea",
	"trident maple",
	"Kalopanax\xC2\xA0Septemlobus",
	"red maple",
	"acer monoes",
	"Sibbaldia procumbens",
};

constexpr char head[] =
	"<html>\n"
	"<head>"
	" <script> \"JavaScript\" \n"
	" function myrefresh(){ \n "
	" window.location.reload();} \n"
	" setTimeout('myrefresh()',500);  \n"
	" </script> \n"
	"<title>Leaf Recognition Demo Page</title></head>\n"
	"<body>\n"
	"<div align=\"center\">\n";

bool is_space(int c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// The leading decimal int of the file, as scanf's %d reads it, except that
// what %d cannot give (no file, no digits, a value past int, which would be
// undefined) reads as 0, "no leaf".
int read_state(std::FILE *state)
{
	if (state == nullptr)
		return 0;
	int c;
	do
		c = std::getc(state);
	while (is_space(c));
	const bool negative = c == '-';
	if (c == '-' || c == '+')
		c = std::getc(state);
	if (c < '0' || c > '9')
		return 0;
	const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
	std::int64_t magnitude = 0;
	for (; c >= '0' && c <= '9'; c = std::getc(state)) {
		magnitude = magnitude * 10 + (c - '0');
		if (magnitude > limit)
			return 0;
	}
	return static_cast<int>(negative ? -magnitude : magnitude);
}

} // namespace

int main()
{
	std::FILE *state = std::fopen("state.txt", "r");
	std::fputs(content_type, stdout);
	std::fputs(head, stdout);

	const int n = read_state(state);
	std::fputs("<h1>Leaf Recongntion Demo Page!</h1>", stdout);
	if (n >= 1 && n <= 38)
		std::printf("<img id=\"imgframe\" src=\"../leaf_photo/%d.jpg\" /><h3>  %s</h3>",
			    n, leaf_names[static_cast<unsigned>(n)]);
	else
		std::printf("<img id=\"imgframe\" src=\"../leaf_photo/0.jpg\" />"
			    "<h3>Please put a leaf in front of camera %s</h3>",
			    leaf_names[0]);
	std::printf("<h2>The number of identifiable images is :%d</h2>"
		    "<a href=/home.html>Back to home page</a>\n"
		    "</div>"
		    "</body>\n"
		    "</html>\n",
		    n);

	if (state != nullptr)
		std::fclose(state);
	return 0;
}
