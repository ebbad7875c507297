// SPDX-License-Identifier: MIT
// systemd's side: "READY=1" once the pilot listens, and "WATCHDOG=1" from the
// loop at half the watchdog's time, so that a frozen pilot is killed (and the
// unit's ExecStopPost= halts the car). A datagram to $NOTIFY_SOCKET.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "pilot.h"

namespace {

int notify_fd = -1;
sockaddr_un notify_addr{};
socklen_t notify_size;
std::int64_t watchdog_every;  // 0: no watchdog
std::int64_t next_watchdog = never;

} // namespace

void notify_setup(std::int64_t now)
{
	const char *path = std::getenv("NOTIFY_SOCKET");
	if (path == nullptr || (path[0] != '/' && path[0] != '@'))
		return;
	const std::size_t size = std::strlen(path);
	if (size >= sizeof notify_addr.sun_path)
		return;
	notify_addr.sun_family = AF_UNIX;
	std::memcpy(notify_addr.sun_path, path, size);
	if (path[0] == '@')
		notify_addr.sun_path[0] = '\0';  // the abstract namespace, named without its zero
	// An abstract name is counted by its size; a path may end at its zero.
	notify_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (path[0] == '/'));
	notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (notify_fd < 0)
		return;
	const char *usec = std::getenv("WATCHDOG_USEC");
	const char *pid = std::getenv("WATCHDOG_PID");
	if (usec == nullptr || (pid != nullptr && std::strtol(pid, nullptr, 10) != getpid()))
		return;
	long long every = std::strtoll(usec, nullptr, 10);
	if (every <= 0)
		return;
	// A day at most: any longer is as good as none, and stays far from
	// overflowing the clock's nanoseconds.
	constexpr long long day_us = 86'400'000'000LL;
	if (every > day_us)
		every = day_us;
	watchdog_every = every * 1000 / 2;
	next_watchdog = now;
}

void notify(const char *state)
{
	if (notify_fd >= 0)
		(void)!sendto(notify_fd, state, std::strlen(state), MSG_NOSIGNAL | MSG_DONTWAIT,
			      reinterpret_cast<sockaddr *>(&notify_addr), notify_size);
}

std::int64_t notify_due()
{
	return next_watchdog;
}

void notify_expired(std::int64_t now)
{
	if (watchdog_every == 0 || now < next_watchdog)
		return;
	notify("WATCHDOG=1");
	next_watchdog = now + watchdog_every;
}
