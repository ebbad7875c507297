// SPDX-License-Identifier: MIT
// rover_pilot_guard MS: started by the pilot (--guard) as its child, with
// the read end of the pilot's pulse as descriptor 3. It waits for the
// pilot to end, however it ends, or to fall silent for MS while it might
// move the car (a hang; SIGSTOP stands in for one): then it halts the car
// and ends the pilot with SIGKILL. Once the pilot has ended it kills
// whatever car program the pilot left in the unit's cgroup, waits for each
// to be gone, halts the car and exits. systemd's
// own ExecStopPost= halt comes later, and only once the pilot has ended;
// this one comes within milliseconds of it, and a frozen pilot is ended
// after --silence, the pace of a lost link, where the watchdog took a
// second.
//
// The halt is rover_halt's own one call into the motor library, made here:
// on the board a program's start (its exec and loader) shares the one core
// with systemd starting ExecStopPost= at that very moment.
//
// Started by the pilot, it pays no sandbox of its own: it is in the unit's
// namespaces and cgroup already.
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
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

std::int64_t monotonic_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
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

// Until the pilot ends: its pipe's end or its pidfd. A pulse "b" asks for
// the next within silence; "i" says it sleeps with nothing to do. Silence
// past that is a frozen pilot: the car is halted at once (a frozen pilot
// starts nothing), then the pilot killed, and its end follows, and with it
// the halt again once what it left is gone.
void wait_for_end(pid_t parent, int pilot, std::int64_t silence, bool service)
{
	std::int64_t due = -1;  // none
	pollfd p[2] = {{.fd = 3, .events = POLLIN, .revents = 0}, {.fd = pilot, .events = POLLIN, .revents = 0}};
	for (;;) {
		const std::int64_t now = monotonic_ms();
		const int wait = due < 0 ? -1 : due > now ? static_cast<int>(due - now) : 0;
		const int n = poll(p, pilot >= 0 ? 2 : 1, wait);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 || p[1].revents != 0)
			return;
		if (n == 0) {
			say("the pilot was silent while it might move the car", "halted and killed");
			if (service)
				end_the_rest();
			halt();
			// Without a pidfd, its pid: still the pilot while it is our parent.
			const long sent = pilot >= 0 ? syscall(SYS_pidfd_send_signal, pilot, SIGKILL, nullptr, 0)
						     : getppid() == parent ? kill(parent, SIGKILL) : -1;
			if (sent != 0)
				return;  // gone already: it has ended
			due = -1;
			continue;
		}
		char pulses[64];
		const ssize_t got = read(3, pulses, sizeof pulses);
		if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
			return;
		if (got > 0)
			due = pulses[got - 1] == 'b' ? monotonic_ms() + silence : -1;
	}
}

} // namespace

int main(int argc, char **argv)
{
	char *end = nullptr;
	const long silence = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
	if (silence < 1 || end == nullptr || *end != '\0' || fcntl(3, F_GETFD) < 0) {
		std::fputs("usage: rover_pilot_guard MS (started by rover_pilot --guard, its pulse on descriptor 3)\n",
			   stderr);
		return 2;
	}
	const pid_t parent = getppid();
	const int pilot = pidfd_of(parent);
	char pid[24];
	std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(parent));
	// Only inside a service, beside the pilot, does it kill what the
	// pilot left; elsewhere (a rig of its own) it halts and no more.
	const bool service = beside_pilot(pid);
	// The pilot gone before its pidfd was taken: its pipe has ended too.
	// Without a pidfd at all, its pipe alone tells of its end.
	if (getppid() == parent)
		wait_for_end(parent, pilot, silence, service);
	if (service)
		end_the_rest();
	halt();
	return 0;
}
