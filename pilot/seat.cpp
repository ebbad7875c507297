// SPDX-License-Identifier: MIT
// Who drives: the first motion on a free seat takes it; the holder keeps it
// with heartbeats; its silence stops the car (the dead-man) and, like its
// own halt, lets go of the seat, which frees --seat ms later.
#include <cstdio>
#include <cstring>

#include "pilot.h"

int seat = -1;

namespace {

std::int64_t last_heard;  // the holder's last line, ns on the monotonic clock
bool releasing;
std::int64_t release_at;

std::int64_t frees_at()
{
	return release_at + config.seat_ms * ms_ns;
}

void seat_changed()
{
	for (int i = 0; i < max_clients; ++i)
		send_to(i, seat < 0 ? "seat free\n" : i == seat ? "seat yours\n" : "seat taken\n");
}

void say_frees(int i, std::int64_t now)
{
	// Rounded up: the seat is never said to free sooner than it does.
	std::int64_t left = (frees_at() - now + ms_ns - 1) / ms_ns;
	if (left < 0)
		left = 0;
	char line[48];
	std::snprintf(line, sizeof line, "seat frees %lld\n", static_cast<long long>(left));
	if (i < 0)
		broadcast(line);
	else
		send_to(i, line);
}

void release(std::int64_t at, std::int64_t now)
{
	releasing = true;
	release_at = at;
	say_frees(-1, now);
}

void free_seat()
{
	seat = -1;
	releasing = false;
	seat_changed();
}

} // namespace

void heard(int i, const char *word, std::int64_t now)
{
	const bool alive = std::strcmp(word, "alive") == 0;
	const int command = alive ? -1 : command_of(word);
	if (!alive && command < 0)
		return refuse(i, "unknown-word");
	if (stopping)
		return send_to(i, "refused stopping\n");
	// Anyone connected may stop the car; that takes no seat.
	if (command == stop_command && seat != i)
		return request(command, "viewer");
	const bool took = seat < 0 && !alive;
	if (took) {
		seat = i;
		releasing = false;
	}
	if (seat != i) {
		// A heartbeat with no seat to keep has nothing to do.
		if (seat >= 0 || !alive)
			send_to(i, "refused seat-taken\n");
		return;
	}
	last_heard = now;
	if (alive)
		return;
	// The car first, the words after: the program runs while they are sent.
	request(command, "asked");
	car_pump(now);
	if (took)
		seat_changed();
	if (command == stop_command) {
		release(now, now);
	} else if (releasing) {
		// Pressed again before the seat freed: it stays.
		releasing = false;
		seat_changed();
	}
}

void greet(int i, std::int64_t now)
{
	send_to(i, seat < 0 ? "seat free\n" : "seat taken\n");
	// A halt that has not held yet is the car's state, whatever ran last.
	if (const char *failure = halt_failure_line())
		send_to(i, failure);
	send_to(i, last_car_line());
	if (seat >= 0 && releasing)
		say_frees(i, now);
}

// The holder's connection ended: the car stops at once, the seat is free.
void client_gone(int i)
{
	if (seat != i)
		return;
	halt("closed");
	free_seat();
}

std::int64_t seat_due()
{
	if (seat < 0)
		return never;
	return releasing ? frees_at() : last_heard + config.silence_ms * ms_ns;
}

void seat_expired(std::int64_t now)
{
	if (seat < 0)
		return;
	const std::int64_t silent_from = last_heard + config.silence_ms * ms_ns;
	if (!releasing && now >= silent_from) {
		if (moving)
			halt("silence");
		release(silent_from, now);
	}
	if (releasing && now >= frees_at()) {
		send_to(seat, "seat lost\n");
		free_seat();
	}
}
