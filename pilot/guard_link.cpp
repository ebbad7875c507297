// SPDX-License-Identifier: MIT
// The pilot's side of its guard (rover_pilot_guard, --guard): started as
// the pilot's child, it holds the read end of a pipe the pilot writes its
// pulse to. While the pilot might move the car (a connection open, a
// program running, a halt wanted) it writes "b" at least every half
// --silence; the guard, hearing nothing for --silence, kills it and halts
// the car: a frozen pilot is a lost link, stopped at the link's pace. With
// nothing to do it writes "i" once and sleeps: an idle pilot never wakes
// for its guard. The pipe's end tells the guard that the pilot has ended;
// a crash ends it first, before the kernel writes the core dump (into
// core_pattern's pipe, systemd-coredump's, that takes as long as it takes,
// and the pilot's end with it).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "pilot.h"
#include "spawn_bare.h"

namespace {

int pulse_fd = -1;
bool told_idle = true;  // what the guard expects until told otherwise: nothing
std::int64_t last_pulse;

std::int64_t every()
{
	return config.silence_ms * ms_ns / 2;
}

void pulse(char what, std::int64_t now)
{
	// Never blocks: a guard that stopped reading is no reason to stop.
	if (write(pulse_fd, &what, 1) == 1 || errno == EAGAIN) {
		told_idle = what == 'i';
		last_pulse = now;
		return;
	}
	// The guard has gone: nobody to tell, and no call to make each turn.
	say("the guard has gone: %s", std::strerror(errno));
	close(pulse_fd);
	pulse_fd = -1;
}

// A crash: the guard is told now, and the signal goes on to its default,
// the dump and the end. Only close() and raise(): async-signal-safe.
void crashed(int sig)
{
	if (pulse_fd >= 0)
		close(pulse_fd);
	// Sent by kill() rather than made by a fault, it would not come again.
	raise(sig);
}

// A stack run out is a crash too: the handler has a stack of its own.
alignas(16) char crash_stack[16384];

void on_crash()
{
	stack_t alt{};
	alt.ss_sp = crash_stack;
	alt.ss_size = sizeof crash_stack;
	sigaltstack(&alt, nullptr);
	struct sigaction a{};
	a.sa_handler = crashed;
	a.sa_flags = SA_RESETHAND | SA_ONSTACK;
	sigemptyset(&a.sa_mask);
	for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ})
		sigaction(sig, &a, nullptr);
}

} // namespace

bool guard_setup(const char *path)
{
	if (path == nullptr)
		return true;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return false;
	fcntl(fds[1], F_SETFL, O_NONBLOCK);
	char silence[16];
	std::snprintf(silence, sizeof silence, "%d", config.silence_ms);
	// Standard output and error stay the pilot's: the journal, on the board.
	pid_t pid;
	const int err = spawn_bare(const_cast<char *>(path), -1, pid, silence, fds[0]);
	close(fds[0]);
	if (err != 0) {
		close(fds[1]);
		errno = err;
		return false;
	}
	pulse_fd = fds[1];
	on_crash();
	return true;
}

void guard_woken(std::int64_t now, bool event)
{
	// From idle only an event (a connection, a signal) can lead to a
	// motion: the guard hears of it before anything runs. The watchdog's
	// timer alone leaves it asleep.
	if (pulse_fd >= 0 && (told_idle ? event : now - last_pulse >= every() / 2))
		pulse('b', now);
}

void guard_rest(std::int64_t now, bool busy)
{
	if (pulse_fd >= 0 && busy == told_idle)
		pulse(busy ? 'b' : 'i', now);
}

std::int64_t guard_due()
{
	return pulse_fd < 0 || told_idle ? never : last_pulse + every();
}
