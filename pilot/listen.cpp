// SPDX-License-Identifier: MIT
// The listening socket: systemd's, or one of our own; and what happens when
// the pilot runs out of descriptors (it neither spins nor stops for good).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "pilot.h"

namespace {

int listen_fd = -1;
const char *bound_path;  // we made the socket file, so we remove it
// Two descriptors held for when the pilot runs out: room to take a
// connection and tell it "busy" (otherwise it would stay readable for
// ever), or for the pipe of a halt. They come before any connection: one
// kept with the spare missing could hold what a halt's pipe needs.
int spare[2] = {-1, -1};
bool paused;
std::int64_t resume_at = never;
constexpr std::int64_t pause_ns = 1000 * ms_ns;

// systemd's socket activation hands the socket over as descriptor 3.
int inherited_socket()
{
	const char *pid = std::getenv("LISTEN_PID");
	const char *fds = std::getenv("LISTEN_FDS");
	if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != getpid() || std::strcmp(fds, "1") != 0)
		return -1;
	fcntl(3, F_SETFD, FD_CLOEXEC);
	fcntl(3, F_SETFL, fcntl(3, F_GETFL) | O_NONBLOCK);
	return 3;
}

int bind_socket(const char *path)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (std::strlen(path) >= sizeof addr.sun_path) {
		errno = ENAMETOOLONG;
		return -1;
	}
	std::strcpy(addr.sun_path, path);
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	// A socket file left by a pilot that died is taken over; a live one is not.
	const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
		close(probe);
		close(fd);
		errno = EADDRINUSE;
		return -1;
	}
	if (probe >= 0)
		close(probe);
	unlink(path);
	// A classroom's pages may all connect at once (the web server's connect
	// fails, not waits, with the queue full): the kernel's own bound, as a
	// socket unit has it.
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
		const int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	bound_path = path;
	return fd;
}

void pause_listening(std::int64_t now)
{
	epoll_event e{.events = 0, .data = {.u32 = tag_listen}};
	if (epoll_ctl(epoll_of(), EPOLL_CTL_MOD, listen_fd, &e) == 0) {
		paused = true;
		resume_at = now + pause_ns;
	}
}

} // namespace

int listen_setup(const char *path)
{
	listen_fd = inherited_socket();
	if (listen_fd < 0)
		listen_fd = bind_socket(path);
	if (listen_fd < 0)
		return -1;
	restore_spare();
	return wait_on(listen_fd, tag_listen) ? 0 : -1;
}

bool use_spare()
{
	if (spare[0] < 0)
		return false;
	close(spare[0]);
	close(spare[1]);
	spare[0] = spare[1] = -1;
	return true;
}

bool restore_spare()
{
	if (spare[0] < 0 && pipe2(spare, O_CLOEXEC) != 0)
		spare[0] = spare[1] = -1;
	return spare[0] >= 0;
}

void listen_teardown()
{
	if (bound_path != nullptr)
		unlink(bound_path);
}

void accept_clients(std::int64_t now)
{
	for (;;) {
		// The spare first: with it missing, a connection taken now is
		// turned away, leaving its descriptor to the spare when another
		// comes free (a program's pipe closing, say).
		const bool spare_held = restore_spare();
		const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd >= 0) {
			if (spare_held)
				place_client(fd, now);
			else
				turn_away(fd);
			continue;
		}
		if (errno == EINTR || errno == ECONNABORTED)
			continue;
		if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
			return;  // EAGAIN: all taken
		const int err = errno;
		// Out of descriptors: the spare makes room to turn one away.
		if (use_spare()) {
			const int turned = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
			const int why = errno;
			if (turned >= 0)
				turn_away(turned);
			restore_spare();
			// One turned away, or none left waiting: no reason to stop listening.
			if (turned >= 0 || why == EINTR || why == ECONNABORTED)
				continue;
			if (why == EAGAIN || why == EWOULDBLOCK)
				return;
		}
		// No room even so: stop listening until a descriptor comes free.
		say("cannot accept a connection: %s", std::strerror(err));
		pause_listening(now);
		return;
	}
}

void listen_resume()
{
	if (!paused)
		return;
	restore_spare();
	epoll_event e{.events = EPOLLIN, .data = {.u32 = tag_listen}};
	if (epoll_ctl(epoll_of(), EPOLL_CTL_MOD, listen_fd, &e) != 0) {
		// Tried again at the next deadline: never deaf for good.
		say("cannot listen again: %s", std::strerror(errno));
		resume_at = now_ns() + pause_ns;
		return;
	}
	paused = false;
	resume_at = never;
}

std::int64_t listen_due()
{
	return resume_at;
}

void listen_expired(std::int64_t now)
{
	if (now >= resume_at)
		listen_resume();
}
