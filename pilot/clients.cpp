// SPDX-License-Identifier: MIT
// The connections: at most 16, each a line at a time; their lines checked
// before anything acts on them; what they are sent, never buffered for.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "pilot.h"

namespace {

constexpr std::size_t max_line = 64;
// A held button sends 10 lines a second; five times that is no person.
constexpr int flood_lines = 50;
constexpr std::int64_t flood_span = 1000 * ms_ns;
// The pilot's pulse, so a page can tell a live link from a frozen one.
constexpr std::int64_t beat_ns = 250 * ms_ns;

struct client {
	int fd;
	bool dead;
	std::size_t used;
	char line[max_line + 1];
	std::int64_t last_line;  // or when it connected
	// When each of the last flood_lines lines came: one more within a
	// second of the oldest is a flood, whichever second it falls in.
	std::int64_t times[flood_lines];
	int next;
};

client clients[max_clients];
bool clients_ready;
std::int64_t next_beat = never;

void prepare()
{
	if (clients_ready)
		return;
	for (client &c : clients)
		c.fd = -1;
	clients_ready = true;
}

bool flooding(client &c, std::int64_t now)
{
	std::int64_t &oldest = c.times[c.next];
	const bool flood = oldest != 0 && now - oldest < flood_span;
	oldest = now;
	c.next = (c.next + 1) % flood_lines;
	return flood;
}

void drop(int i)
{
	client &c = clients[i];
	close(c.fd);
	c.fd = -1;
	c.dead = false;
	client_gone(i);
	if (open_clients() == 0)
		next_beat = never;
	listen_resume();
}

} // namespace

void send_to(int i, const char *text)
{
	client &c = clients[i];
	if (c.fd < 0 || c.dead)
		return;
	const std::size_t size = std::strlen(text);
	// A peer that does not read its state lines is dropped, not buffered for.
	if (send(c.fd, text, size, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(size)) {
		c.dead = true;
		if (i == seat)
			halt("closed");
	}
}

void broadcast(const char *text)
{
	for (int i = 0; i < max_clients; ++i)
		send_to(i, text);
}

void refuse(int i, const char *reason)
{
	char line[96];
	std::snprintf(line, sizeof line, "error %s\n", reason);
	send_to(i, line);
	halt("bad-input");
	clients[i].dead = true;
}

bool alive_client(int i)
{
	return clients[i].fd >= 0 && !clients[i].dead;
}

void readable(int i, std::int64_t now)
{
	client &c = clients[i];
	char buf[256];
	const ssize_t n = read(c.fd, buf, sizeof buf);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n <= 0) {
		// The seat's holder gone: the car stops at once.
		if (seat == i)
			halt("closed");
		c.dead = true;
		return;
	}
	for (ssize_t k = 0; k < n && !c.dead; ++k) {
		const unsigned char b = static_cast<unsigned char>(buf[k]);
		if (b == '\n') {
			c.line[c.used] = '\0';
			c.used = 0;
			c.last_line = now;
			if (flooding(c, now))
				refuse(i, "flood");
			else
				heard(i, c.line, now);
		} else if (b < 0x20 || b == 0x7f) {
			refuse(i, "control-byte");
		} else if (c.used == max_line) {
			refuse(i, "line-too-long");
		} else {
			c.line[c.used++] = static_cast<char>(b);
		}
	}
}

// Every slot taken: the watcher silent longest makes room, never the holder.
void place_client(int fd, std::int64_t now)
{
	prepare();
	int slot = -1, quietest = -1;
	for (int i = 0; i < max_clients && slot < 0; ++i) {
		if (clients[i].fd < 0)
			slot = i;
		else if (i != seat && (quietest < 0 || clients[i].last_line < clients[quietest].last_line))
			quietest = i;
	}
	if (slot < 0 && quietest >= 0) {
		send_to(quietest, "error busy\n");
		drop(quietest);
		slot = quietest;
	}
	if (slot < 0 || !wait_on(fd, tag_client + static_cast<std::uint32_t>(slot))) {
		(void)!send(fd, "error busy\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
		close(fd);
		return;
	}
	clients[slot] = client{.fd = fd, .dead = false, .used = 0, .line = {}, .last_line = now, .times = {}, .next = 0};
	greet(slot, now);
	if (next_beat == never)
		next_beat = now + beat_ns;
}

int open_clients()
{
	prepare();
	int open = 0;
	for (const client &c : clients)
		open += c.fd >= 0;
	return open;
}

void sweep_clients()
{
	prepare();
	for (int i = 0; i < max_clients; ++i)
		if (clients[i].fd >= 0 && clients[i].dead)
			drop(i);
}

std::int64_t beat_due()
{
	return next_beat;
}

void beat_expired(std::int64_t now)
{
	if (now < next_beat)
		return;
	broadcast("beat\n");
	next_beat += beat_ns;
	if (next_beat <= now)
		next_beat = now + beat_ns;
}
