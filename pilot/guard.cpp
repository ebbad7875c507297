// SPDX-License-Identifier: MIT
// rover_pilot_guard PID: started beside the pilot in its own service (its
// ExecStartPost=, so that it pays the unit's sandbox once, at start), it
// waits for the pilot PID to end, however it ends; then it kills whatever
// car program the pilot left in the unit's cgroup, waits for each to be
// gone, halts the car and exits. systemd's own ExecStopPost= halt comes
// seconds later on a small board, behind the sandbox it sets up for it;
// this one comes within milliseconds.
//
// The halt is rover_halt's own one call into the motor library, made here:
// on the board a program's start (its exec and loader) shares the one core
// with systemd setting up ExecStopPost='s sandbox at that very moment, and
// cost the guard hundreds of milliseconds.
//
// It returns at once (so that systemd goes on starting the unit) and waits
// in a child of its own.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "commands.h"
#include "motor.h"

namespace {

// A car program writes five attributes in about a millisecond; one not gone
// two seconds after its SIGKILL is asleep in the driver, and the car is
// halted even so (and again by ExecStopPost=).
constexpr int gone_ms = 2000;
constexpr int max_left = 32;

void say(const char *what, const char *detail)
{
	std::fprintf(stderr, "rover_pilot_guard: %s: %s\n", what, detail);
}

int pidfd_of(pid_t pid)
{
	return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// A process's cgroup, its line of /proc/PID/cgroup ("0::/PATH") without
// the "0::".
bool cgroup_of(const char *pid, char *out, std::size_t size)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%s/cgroup", pid);
	FILE *f = std::fopen(path, "r");
	if (f == nullptr)
		return false;
	char line[512];
	bool found = false;
	while (!found && std::fgets(line, sizeof line, f) != nullptr) {
		if (std::strncmp(line, "0::", 3) != 0)
			continue;
		line[std::strcspn(line, "\n")] = '\0';
		const int n = std::snprintf(out, size, "%s", line + 3);
		found = n > 0 && static_cast<std::size_t>(n) < size;
	}
	std::fclose(f);
	return found;
}

// Only inside a service, beside the pilot: everything else in that cgroup
// is what the guard kills.
bool beside_pilot(const char *pid)
{
	char ours[512], theirs[512];
	if (!cgroup_of("self", ours, sizeof ours) || !cgroup_of(pid, theirs, sizeof theirs))
		return false;
	const std::size_t n = std::strlen(ours);
	return std::strcmp(ours, theirs) == 0 && n > 8 && std::strcmp(ours + n - 8, ".service") == 0;
}

bool cgroup_procs(char *path, std::size_t size)
{
	char group[512];
	if (!cgroup_of("self", group, sizeof group))
		return false;
	const int n = std::snprintf(path, size, "/sys/fs/cgroup%s/cgroup.procs", group);
	return n > 0 && static_cast<std::size_t>(n) < size;
}

inline constexpr const char *command_names[] = {ROVER_COMMAND_NAMES};

// A motion program, by what it runs: ROVER_PROGRAMS_DIR/NAME. Not the stop
// program, and nothing else: systemd's own ExecStopPost= runs in this
// cgroup too, and must not be killed.
bool motion_program(long pid)
{
	char link[64], exe[4096];
	std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
	const ssize_t n = readlink(link, exe, sizeof exe - 1);
	if (n <= 0)
		return false;
	exe[n] = '\0';
	const std::size_t dir = sizeof ROVER_PROGRAMS_DIR - 1;
	if (std::strncmp(exe, ROVER_PROGRAMS_DIR, dir) != 0 || exe[dir] != '/')
		return false;
	for (const char *name : command_names)
		if (std::strcmp(exe + dir + 1, name) == 0)
			return std::strcmp(name, ROVER_STOP_COMMAND) != 0;
	return false;
}

// Every motion program left in the unit, killed; then waited for, each on
// a pidfd of its own, all in one poll. Returns how many were left.
int end_the_rest()
{
	char path[600];
	if (!cgroup_procs(path, sizeof path)) {
		say("cannot find the unit's cgroup", std::strerror(errno));
		return 0;
	}
	FILE *f = std::fopen(path, "r");
	if (f == nullptr) {
		say(path, std::strerror(errno));
		return 0;
	}
	pollfd left[max_left];
	int count = 0;
	long pid;
	while (count < max_left && std::fscanf(f, "%ld", &pid) == 1) {
		if (pid == getpid() || !motion_program(pid))
			continue;
		const int fd = pidfd_of(static_cast<pid_t>(pid));
		kill(static_cast<pid_t>(pid), SIGKILL);
		if (fd >= 0)
			left[count++] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
	}
	std::fclose(f);
	int waiting = count;
	while (waiting > 0) {
		const int n = poll(left, static_cast<nfds_t>(count), gone_ms);
		if (n == 0) {
			say("a car program outlived its SIGKILL", "halting all the same");
			break;
		}
		if (n < 0 && errno != EINTR)
			break;
		for (int k = 0; k < count; ++k) {
			if (left[k].fd >= 0 && left[k].revents != 0) {
				close(left[k].fd);
				left[k].fd = -1;  // poll skips it from now on
				--waiting;
			}
		}
	}
	for (int k = 0; k < count; ++k)
		if (left[k].fd >= 0)
			close(left[k].fd);
	return count;
}

// What rover_halt does: its lines ("can't open value") go to the journal.
void halt()
{
	smart_car_set(0, 0);
	std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	char *end = nullptr;
	const long pid = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
	if (pid <= 1 || end == nullptr || *end != '\0') {
		std::fputs("usage: rover_pilot_guard PID\n", stderr);
		return 2;
	}
	if (!beside_pilot(argv[1])) {
		say("not in the pilot's own service", argv[1]);
		return 1;
	}
	const int pilot = pidfd_of(static_cast<pid_t>(pid));
	if (pilot < 0) {
		// Gone already (or never there): what it left is ended now.
		say("cannot watch the pilot", std::strerror(errno));
		end_the_rest();
		halt();
		return 0;
	}
	const pid_t guard = fork();
	if (guard < 0) {
		say("cannot start", std::strerror(errno));
		return 1;
	}
	if (guard > 0)
		return 0;
	pollfd p{.fd = pilot, .events = POLLIN, .revents = 0};
	while (poll(&p, 1, -1) < 0 && errno == EINTR)
		;
	close(pilot);
	end_the_rest();
	halt();
	return 0;
}
