// SPDX-License-Identifier: MIT
// The car programs: one runs at a time, only the latest motion waits, and a
// halt once wanted stays wanted until a run of the stop program has held.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pilot.h"
#include "spawn_bare.h"

int stop_command = -1;
bool moving;

namespace {

constexpr std::size_t max_output = 512;
// Retries of a halt that did not hold: soon at first, then once a second.
constexpr std::int64_t first_retry = 50 * ms_ns;
constexpr std::int64_t last_retry = 1000 * ms_ns;

char paths[command_count][PATH_MAX];

struct run {
	pid_t pid;  // 0: nothing running
	// The program's standard output, read once it has ended: a car program
	// prints a few lines, far less than a pipe holds, and not waking for
	// them saves a turn of the loop on every press. One that filled the
	// pipe would block and be killed at the run limit.
	int out;
	int command;
	const char *why;
	std::int64_t started;
	// Started with no killed program still alive: only such a halt can
	// hold, for a killed one may yet finish the store it is asleep in.
	bool alone;
	std::size_t used;
	char output[max_output];
};
run running{};

// Killed at the run limit and not yet reaped. SIGKILL does not wake a task
// asleep in a sysfs store: the store still lands when the driver lets it go.
// While this many linger, nothing more is started.
constexpr int max_killed = 4;
pid_t killed[max_killed];
int killed_count;

int wanted_motion = -1;
const char *motion_why;

bool halt_wanted;
const char *halt_why;
bool halt_again;     // asked for while one ran: each asking gets its own run and line
bool halt_reported;  // clients have heard this halt fail
std::int64_t halt_retry_at;
std::int64_t halt_backoff;
char halt_told[96];  // the failure as told, for those who connect while it lasts

char last_car[96] = "car none\n";

int spawn(int command, int out, pid_t &pid)
{
	return spawn_bare(paths[command], out, pid);
}

void retry_halt_later(std::int64_t now)
{
	halt_retry_at = now + halt_backoff;
	halt_backoff = halt_backoff * 2 < last_retry ? halt_backoff * 2 : last_retry;
}

// The halt did not hold: said once, tried again on its schedule.
void halt_failed(const char *how, std::int64_t now)
{
	if (!halt_reported) {
		std::snprintf(halt_told, sizeof halt_told, "error %s %s\n", command_names[stop_command], how);
		broadcast(halt_told);
		halt_reported = true;
	}
	retry_halt_later(now);
}

// A motion that did not run as asked: whatever the car is doing, it stops.
void motion_failed(int command, const char *how)
{
	char line[96];
	std::snprintf(line, sizeof line, "error %s %s\n", command_names[command], how);
	broadcast(line);
	halt("failed");
}

void start(int command, const char *why, std::int64_t now)
{
	int pipe_fds[2];
	bool made = pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0;
	if (!made && (errno == EMFILE || errno == ENFILE) && use_spare())
		made = pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0;
	if (!made) {
		say("cannot make a pipe for %s: %s", command_names[command], std::strerror(errno));
		return command == stop_command ? halt_failed("unstarted", now) : motion_failed(command, "unstarted");
	}
	pid_t pid;
	const int err = spawn(command, pipe_fds[1], pid);
	close(pipe_fds[1]);
	if (err != 0) {
		close(pipe_fds[0]);
		restore_spare();
		say("cannot run %s: %s", paths[command], std::strerror(err));
		return command == stop_command ? halt_failed("unstarted", now) : motion_failed(command, "unstarted");
	}
	running = run{.pid = pid, .out = pipe_fds[0], .command = command, .why = why, .started = now,
		      .alone = killed_count == 0, .used = 0, .output = {}};
}

void take_output()
{
	while (running.out >= 0) {
		char buf[256];
		const ssize_t n = read(running.out, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return;
		if (n <= 0) {
			close(running.out);
			running.out = -1;
			return;
		}
		const std::size_t room = max_output - running.used;
		const std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
		std::memcpy(running.output + running.used, buf, take);
		running.used += take;
	}
}

// Each line the program printed ("can't open value") goes on as it is,
// and tells whether the program reached the whole driver.
bool pass_output(bool quiet)
{
	const char *name = command_names[running.command];
	bool whole = true;
	std::size_t from = 0;
	for (std::size_t i = 0; i <= running.used; ++i) {
		if (i < running.used && running.output[i] != '\n')
			continue;
		if (i > from) {
			const int size = static_cast<int>(i - from);
			const char *text = running.output + from;
			if (size >= 11 && std::strncmp(text, "can't open ", 11) == 0)
				whole = false;
			if (!quiet) {
				char line[max_output + 96];
				std::snprintf(line, sizeof line, "driver %s: %.*s\n", name, size, text);
				broadcast(line);
			}
		}
		from = i + 1;
	}
	return whole;
}

void finish(int status, std::int64_t now)
{
	take_output();
	if (running.out >= 0) {
		// Whatever it left behind still writing is not waited for.
		close(running.out);
		running.out = -1;
	}
	const int command = running.command;
	const char *why = running.why;
	const bool alone = running.alone;
	running.pid = 0;
	restore_spare();
	const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	if (command == stop_command) {
		// Once the failure has been told, its retries pass on no more lines.
		const bool whole = pass_output(halt_reported);
		if (!exited || !whole)
			return halt_failed("failed", now);
		if (!alone) {
			// A killed program was still alive: its late store may have
			// landed after ours. Run again once the last of them is reaped.
			halt_again = false;
			halt_retry_at = killed_count == 0 ? 0 : never;
			return;
		}
		halt_wanted = halt_again;
		halt_again = false;
		std::snprintf(last_car, sizeof last_car, "car %s %s\n", command_names[command], why);
		broadcast(last_car);
		return;
	}
	pass_output(false);
	if (!exited) {
		motion_failed(command, "failed");
		return;
	}
	std::snprintf(last_car, sizeof last_car, "car %s %s\n", command_names[command], why);
	broadcast(last_car);
}

} // namespace

bool car_setup(const char *programs)
{
	for (int k = 0; k < command_count; ++k) {
		const int n = std::snprintf(paths[k], sizeof paths[k], "%s/%s", programs, command_names[k]);
		if (n < 0 || static_cast<std::size_t>(n) >= sizeof paths[k])
			return false;
		if (std::strcmp(command_names[k], ROVER_STOP_COMMAND) == 0)
			stop_command = k;
	}
	return stop_command >= 0;
}

int command_of(const char *word)
{
	for (int k = 0; k < command_count; ++k)
		if (std::strcmp(word, command_names[k]) == 0)
			return k;
	return -1;
}

// Only the latest motion waits: a car needs no backlog of old commands. A
// halt sweeps away any motion asked before it and runs before any after.
void request(int command, const char *why)
{
	moving = command != stop_command;
	if (moving) {
		wanted_motion = command;
		motion_why = why;
		return;
	}
	wanted_motion = -1;
	// The car line names the first reason of each run.
	if (running.pid != 0 && running.command == stop_command && !halt_again) {
		halt_again = true;
		halt_why = why;
	}
	if (!halt_wanted) {
		halt_why = why;
		halt_wanted = true;
		halt_reported = false;
		halt_retry_at = 0;
		halt_backoff = first_retry;
	} else {
		// A halt asked again while one has not held: a person pressing Stop
		// means now, not at the next try, and the tries start over.
		halt_backoff = first_retry;
		if (running.pid == 0)
			halt_retry_at = 0;
	}
}

void halt(const char *why)
{
	request(stop_command, why);
}

bool halt_holds()
{
	return !halt_wanted && running.pid == 0;
}

const char *halt_failure_line()
{
	return halt_wanted && halt_reported ? halt_told : nullptr;
}

void car_pump(std::int64_t now)
{
	// A start that fails asks for a halt, so this goes round at most twice.
	for (int round = 0; round < 3 && running.pid == 0 && killed_count < max_killed; ++round) {
		if (halt_wanted) {
			if (now < halt_retry_at)
				return;
			start(stop_command, halt_why, now);
		} else if (wanted_motion >= 0 && !stopping) {
			const int command = wanted_motion;
			wanted_motion = -1;
			start(command, motion_why, now);
		} else {
			return;
		}
	}
}

void children_ended(std::int64_t now)
{
	int status;
	pid_t pid;
	// Killed programs that hung are reaped here too, whenever they end.
	while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
		if (pid == running.pid) {
			finish(status, now);
			continue;
		}
		for (int k = 0; k < killed_count; ++k) {
			if (killed[k] != pid)
				continue;
			killed[k] = killed[--killed_count];
			// The last writer gone: the halt that holds starts after it.
			if (killed_count == 0 && halt_wanted && running.pid == 0)
				halt_retry_at = 0;
			break;
		}
	}
	listen_resume();
}

std::int64_t car_due()
{
	std::int64_t due = never;
	if (running.pid != 0)
		due = running.started + config.run_limit_ms * ms_ns;
	else if (halt_wanted && killed_count < max_killed)
		due = halt_retry_at;  // too many killed and not yet gone: a reap wakes us
	return due;
}

void car_expired(std::int64_t now)
{
	if (running.pid == 0 || now < running.started + config.run_limit_ms * ms_ns)
		return;
	// Stuck in the driver: killed with whatever it started. The halt starts
	// at once all the same (it may land where the stuck one does not), but
	// holds only once run again after the killed one is reaped.
	kill(-running.pid, SIGKILL);
	kill(running.pid, SIGKILL);
	if (running.out >= 0) {
		close(running.out);
		running.out = -1;
	}
	const int command = running.command;
	killed[killed_count++] = running.pid;
	running.pid = 0;
	restore_spare();
	if (command == stop_command)
		halt_failed("hung", now);
	else
		motion_failed(command, "hung");
}

const char *last_car_line()
{
	return last_car;
}

// Before there is a loop to wait in, or after it has failed: stop the car
// and wait for it, no longer than a run may take.
void halt_now()
{
	pid_t pid;
	if (stop_command < 0 || spawn(stop_command, STDERR_FILENO, pid) != 0)
		return;
	sigset_t child;
	sigemptyset(&child);
	sigaddset(&child, SIGCHLD);
	const timespec limit{.tv_sec = config.run_limit_ms / 1000, .tv_nsec = static_cast<long>(config.run_limit_ms % 1000) * 1000000L};
	const std::int64_t until = now_ns() + config.run_limit_ms * ms_ns;
	while (waitpid(pid, nullptr, WNOHANG) == 0) {
		if (now_ns() >= until || (sigtimedwait(&child, nullptr, &limit) < 0 && errno == EAGAIN)) {
			kill(-pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			return;
		}
	}
}
