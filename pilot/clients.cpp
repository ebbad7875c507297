// SPDX-License-Identifier: MIT
// The connections: a table of 64, each a line at a time; their lines
// checked before anything acts on them; what they are sent, never buffered
// for. Past the table a page is turned away, told so, and heard once more:
// a Stop it sends as it comes still stops the car.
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
// A page turned away because the table is full sends its Stop, if it has
// one, as soon as its socket opens: its first line is waited for this long.
constexpr std::int64_t doorway_ns = 1000 * ms_ns;
// How many turned-away pages may wait for that at once; past it the one
// that has waited longest goes, having had the most time to speak.
constexpr int max_doorways = 8;
// The table's slots first, then the doorway's: the seat and every
// broadcast go through the table's alone.
constexpr int max_slots = max_clients + max_doorways;

struct client {
	// -1 for a free slot from the very start: descriptor 0 is a real one
	// (the pilot's standard input), and the start's halt broadcasts before
	// anyone has connected.
	int fd = -1;
	bool dead = false;
	bool counted = false;  // has heard the current "watching N"
	std::size_t used = 0;
	char line[max_line + 1] = {};
	std::int64_t last_line = 0;  // or when it connected
	// When each of the last flood_lines lines came: one more within a
	// second of the oldest is a flood, whichever second it falls in.
	std::int64_t times[flood_lines] = {};
	int next = 0;
};

client clients[max_slots];
std::int64_t next_beat = never;
int told = 0;  // the number of connections last told as "watching N"

bool doorway(int i)
{
	return i >= max_clients;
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
	if (doorway(i))
		return listen_resume();
	client_gone(i);
	if (open_clients() == 0)
		next_beat = never;
	listen_resume();
}

// Each connection found gone, closed; whether there was one.
bool drop_dead()
{
	bool dropped = false;
	for (int i = 0; i < max_slots; ++i) {
		if (clients[i].fd >= 0 && clients[i].dead) {
			drop(i);
			dropped = true;
		}
	}
	return dropped;
}

// A turned-away page's one line: a Stop is taken, anything else is not.
void doorway_line(client &c)
{
	if (!stopping && std::strcmp(c.line, command_names[stop_command]) == 0)
		halt("viewer");
	c.dead = true;
}

int free_slot(int from, int to)
{
	for (int i = from; i < to; ++i)
		if (clients[i].fd < 0)
			return i;
	return -1;
}

// The number heard by each connection that has not heard it: once a turn
// of the loop, however many came and went in it.
void tell_count()
{
	const int open = open_clients();
	if (open != told) {
		told = open;
		for (int i = 0; i < max_clients; ++i)
			clients[i].counted = false;
	}
	char line[32];
	std::snprintf(line, sizeof line, "watching %d\n", open);
	for (int i = 0; i < max_clients; ++i) {
		if (alive_client(i) && !clients[i].counted) {
			clients[i].counted = true;
			send_to(i, line);
		}
	}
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
	return i >= 0 && i < max_slots && clients[i].fd >= 0 && !clients[i].dead;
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
			if (doorway(i))
				doorway_line(c);
			else if (flooding(c, now))
				refuse(i, "flood");
			else
				heard(i, c.line, now);
		} else if (doorway(i) && (b < 0x20 || b == 0x7f || c.used == max_line)) {
			c.dead = true;  // no Stop: already turned away, nothing to refuse
		} else if (b < 0x20 || b == 0x7f) {
			refuse(i, "control-byte");
		} else if (c.used == max_line) {
			refuse(i, "line-too-long");
		} else {
			c.line[c.used++] = static_cast<char>(b);
		}
	}
}

void turn_away(int fd)
{
	(void)!send(fd, "error busy\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
	close(fd);
}

// A place in the table; with the table full, the newcomer is turned away,
// never one already there, and waits in the doorway for its one line.
void place_client(int fd, std::int64_t now)
{
	int slot = free_slot(0, max_clients);
	if (slot < 0) {
		slot = free_slot(max_clients, max_slots);
		if (slot < 0) {
			slot = max_clients;
			for (int i = max_clients + 1; i < max_slots; ++i)
				if (clients[i].last_line < clients[slot].last_line)
					slot = i;
			drop(slot);
		}
		if (send(fd, "error busy\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT) != 11 ||
		    !wait_on(fd, tag_client + static_cast<std::uint32_t>(slot))) {
			close(fd);
			return;
		}
		clients[slot] = client{.fd = fd, .last_line = now};
		return;
	}
	if (!wait_on(fd, tag_client + static_cast<std::uint32_t>(slot)))
		return turn_away(fd);
	clients[slot] = client{.fd = fd, .last_line = now};
	greet(slot, now);
	if (next_beat == never)
		next_beat = now + beat_ns;
}

int open_clients()
{
	int open = 0;
	for (int i = 0; i < max_clients; ++i)
		open += clients[i].fd >= 0;
	return open;
}

void sweep_clients()
{
	// Telling the count may find more gone (a send that fails, a holder
	// that closed since the wait). Each is dropped in this same turn, so
	// that its halt and its seat's are asked together, before either runs,
	// and its going told in this turn too: the next may come only with that
	// halt's end, and a count told after it is no longer this turn's. Each
	// round leaves fewer in the table, so this ends.
	drop_dead();
	do
		tell_count();
	while (drop_dead());
}

std::int64_t beat_due()
{
	std::int64_t due = next_beat;
	for (int i = max_clients; i < max_slots; ++i)
		if (clients[i].fd >= 0 && clients[i].last_line + doorway_ns < due)
			due = clients[i].last_line + doorway_ns;
	return due;
}

void beat_expired(std::int64_t now)
{
	for (int i = max_clients; i < max_slots; ++i)
		if (clients[i].fd >= 0 && now >= clients[i].last_line + doorway_ns)
			clients[i].dead = true;
	if (now < next_beat)
		return;
	broadcast("beat\n");
	next_beat += beat_ns;
	if (next_beat <= now)
		next_beat = now + beat_ns;
}
