// SPDX-License-Identifier: MIT
// The floor for press-to-driver: where the pilot would be, a program that
// answers each line "X" at once with "car X asked", running nothing.
// usage: line_echo SOCKET_PATH
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
	const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// A socket file left by an earlier run would make bind fail with EADDRINUSE.
	unlink(argv[1]);
	if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0)
		return 1;
	// Entry 0 is the listener; client i polls in fds[i + 1] and keeps its unfinished line in
	// pending[i] and used[i], packed from 0 to open - 1.
	pollfd fds[17] = {{.fd = listener, .events = POLLIN, .revents = 0}};
	char pending[16][128] = {};
	std::size_t used[16] = {};
	int open = 0;
	for (;;) {
		if (poll(fds, open + 1, -1) < 0)
			return 1;
		if (fds[0].revents & POLLIN && open < 16) {
			const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd >= 0) {
				// With revents 0, the loop below skips this client until the next poll.
				fds[open + 1] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
				used[open++] = 0;
			}
		}
		for (int i = 0; i < open; ++i) {
			if (!(fds[i + 1].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[256];
			const ssize_t n = read(fds[i + 1].fd, buf, sizeof buf);
			if (n <= 0) {
				close(fds[i + 1].fd);
				// The last client fills the gap with its entry, bytes and count; --i then visits
				// it in this same pass.
				fds[i + 1] = fds[open];
				std::memcpy(pending[i], pending[open - 1], sizeof pending[i]);
				used[i] = used[open - 1];
				--open;
				--i;
				continue;
			}
			for (ssize_t k = 0; k < n; ++k) {
				if (buf[k] != '\n') {
					if (used[i] < sizeof pending[i] - 1)
						pending[i][used[i]++] = buf[k];
					continue;
				}
				char reply[160];
				// Older bytes may follow the line in pending, so used bounds it; at most 4 + 127 +
				// 7 = 138 characters, the reply is never cut.
				const int size = std::snprintf(reply, sizeof reply, "car %.*s asked\n", static_cast<int>(used[i]), pending[i]);
				(void)!write(fds[i + 1].fd, reply, static_cast<std::size_t>(size));
				used[i] = 0;
			}
		}
	}
}
