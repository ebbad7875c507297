// SPDX-License-Identifier: MIT
// pilot_line SOCKET WORD LAST: on the driver board, where there is no other
// client of the pilot's socket. Connects, sends WORD, and prints each line
// the pilot sends (beats aside) with, beside it, how many stores the
// stand-in driver's store_log held as the line arrived; ends after the line
// LAST, or after 20 s.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char store_log[] = "/sys/class/mydriver/my_device/store_log";

int stores()
{
	char buf[4096];
	const int fd = open(store_log, O_RDONLY);
	if (fd < 0)
		return -1;
	const ssize_t n = read(fd, buf, sizeof buf);
	close(fd);
	int lines = 0;
	for (ssize_t i = 0; i < n; ++i)
		lines += buf[i] == '\n';
	return lines;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fputs("usage: pilot_line SOCKET WORD LAST\n", stderr);
		return 2;
	}
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
	const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
		std::perror(argv[1]);
		return 1;
	}
	char word[80];
	const int size = std::snprintf(word, sizeof word, "%s\n", argv[2]);
	if (write(fd, word, static_cast<size_t>(size)) != size)
		return 1;
	char line[256];
	std::size_t used = 0;
	for (int waited = 0; waited < 20000;) {
		pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
		if (poll(&p, 1, 100) == 0) {
			waited += 100;
			continue;
		}
		char c;
		if (read(fd, &c, 1) != 1)
			return 1;
		if (c != '\n') {
			if (used < sizeof line - 1)
				line[used++] = c;
			continue;
		}
		line[used] = '\0';
		used = 0;
		if (std::strcmp(line, "beat") == 0)
			continue;
		std::printf("%d %s\n", stores(), line);
		if (std::strcmp(line, argv[3]) == 0)
			return 0;
	}
	return 1;
}
