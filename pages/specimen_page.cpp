// SPDX-License-Identifier: MIT
#include "cgi.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// state.txt is the recognizer's, in a folder its group may write: what
// stands there may be anything. A FIFO would block the page for ever and a
// symlink could show the leading digits of a file only the web server's
// user may read (the drive key among them). On the board the page's own
// folder (root's) holds a link to it, the package's: that one link is
// followed, and nothing at its end that is not a regular file is read, nor
// more than its first READ_AT_MOST bytes, so a huge one costs no more than
// a small one. Anything else reads as a missing file does. O_NONBLOCK
// makes even the open of a FIFO with no writer return at once.
constexpr int state_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr long READ_AT_MOST = 64 * 1024;

// The state file's bytes one at a time, from a buffer of its own: EOF at
// its end, on an error, past READ_AT_MOST, or for a file that is not
// regular.
struct state_reader {
	int fd;
	long taken;
	int used;
	int filled;
	char buffer[4096];
};

// state.txt itself, or the file the link of that name in the page's own
// folder names; -1 for anything else.
int open_state()
{
	const int fd = open("state.txt", state_flags);
	if (fd >= 0 || errno != ELOOP)
		return fd;
	char target[PATH_MAX];
	const ssize_t length = readlink("state.txt", target, sizeof target - 1);
	if (length <= 0)
		return -1;
	target[length] = '\0';
	return open(target, state_flags);
}

int next_byte(state_reader &in)
{
	if (in.used == in.filled) {
		if (in.fd < 0 || in.taken >= READ_AT_MOST)
			return EOF;
		ssize_t got;
		do
			got = read(in.fd, in.buffer, sizeof in.buffer);
		while (got < 0 && errno == EINTR);
		if (got <= 0)
			return EOF;
		in.taken += got;
		in.used = 0;
		in.filled = static_cast<int>(got);
	}
	return static_cast<unsigned char>(in.buffer[in.used++]);
}

bool is_space(int c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// The leading decimal int of the file, as scanf's %d reads it, except that
// what %d cannot give (no file, no digits, a value past int, which would be
// undefined) reads as 0, "no leaf".
int read_state(int fd)
{
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return 0;
	// The buffer is filled before it is read: no need to zero it per request.
	state_reader in;
	in.fd = fd;
	in.taken = 0;
	in.used = 0;
	in.filled = 0;
	int c;
	do
		c = next_byte(in);
	while (is_space(c));
	const bool negative = c == '-';
	if (c == '-' || c == '+')
		c = next_byte(in);
	if (c < '0' || c > '9')
		return 0;
	const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
	std::int64_t magnitude = 0;
	for (; c >= '0' && c <= '9'; c = next_byte(in)) {
		magnitude = magnitude * 10 + (c - '0');
		if (magnitude > limit)
			return 0;
	}
	return static_cast<int>(negative ? -magnitude : magnitude);
}

} // namespace

int main()
{
	const int state = open_state();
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

	if (state >= 0)
		close(state);
	return 0;
}
