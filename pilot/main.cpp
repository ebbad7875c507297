// SPDX-License-Identifier: MIT
// rover_pilot: drives the car for one browser at a time, through the car
// programs, and stops it when that browser lets go, goes quiet or goes away.
//
// The web server speaks WebSocket to the browser and hands us each
// connection as a plain byte stream on a UNIX socket. One line per message:
// a car program's name, or "alive" while a button is held. The pilot sleeps
// in one epoll_wait: a signalfd, one timerfd for the nearest deadline of all
// its parts, and the sockets.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "pilot.h"

bool stopping;

namespace {

// Told to stop, the pilot halts the car first; a halt that will not hold
// is tried this long before the pilot gives up and says so.
constexpr std::int64_t stop_grace = 3000 * ms_ns;

int epoll_fd = -1, signal_fd = -1, timer_fd = -1;
std::int64_t give_up_at = never;
std::int64_t armed = -1;  // what the timer is set to: not set again for nothing

int fail(const char *what, const char *detail)
{
	say("%s: %s", what, detail);
	halt_now();
	return 1;
}

std::int64_t nearest(std::initializer_list<std::int64_t> dues)
{
	std::int64_t due = never;
	for (const std::int64_t other : dues)
		if (other < due)
			due = other;
	return due;
}

// The nearest deadline of the pilot's own work: the car, the seat, the
// connections, the listening socket, the end of a stop.
std::int64_t work_due()
{
	return nearest({seat_due(), beat_due(), car_due(), listen_due(), give_up_at});
}

// Whether the pilot might move the car or has anyone to answer: then its
// guard hears its pulse. The watchdog's ping alone is no work.
bool busy()
{
	return work_due() != never || !halt_holds();
}

// The one deadline: the nearest of every part's, the watchdog's ping and
// the guard's pulse with the work's. False if the timer cannot be set:
// without it no deadline, the dead-man's included, would come.
bool arm_timer()
{
	std::int64_t due = nearest({work_due(), notify_due(), guard_due()});
	// Zero would disarm it: a deadline already past is one nanosecond in.
	if (due <= 0)
		due = 1;
	if (due == armed)
		return true;
	armed = due;
	itimerspec when{};
	if (due != never) {
		when.it_value.tv_sec = due / 1'000'000'000;
		when.it_value.tv_nsec = due % 1'000'000'000;
	}
	if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0)
		return true;
	armed = -1;
	return false;
}

void deadlines(std::int64_t now)
{
	std::uint64_t expirations;
	(void)!read(timer_fd, &expirations, sizeof expirations);
	armed = -1;
	seat_expired(now);
	beat_expired(now);
	car_expired(now);
	listen_expired(now);
	notify_expired(now);
}

void signalled(std::int64_t now)
{
	signalfd_siginfo info;
	while (read(signal_fd, &info, sizeof info) == sizeof info) {
		if (info.ssi_signo == SIGCHLD) {
			children_ended(now);
		} else if (!stopping) {
			stopping = true;
			give_up_at = now + stop_grace;
			notify("STOPPING=1");
			halt("stop");
		}
	}
}

} // namespace

void say(const char *fmt, const char *a, const char *b)
{
	std::fprintf(stderr, "rover_pilot: ");
	std::fprintf(stderr, fmt, a, b);
	std::fputc('\n', stderr);
}

std::int64_t now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

bool wait_on(int fd, std::uint32_t what)
{
	epoll_event e{.events = EPOLLIN, .data = {.u32 = what}};
	return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) == 0;
}

int epoll_of()
{
	return epoll_fd;
}

int main(int argc, char **argv)
{
	// Every signal that ends the pilot is taken in the loop, where the car
	// is halted first; SIGCHLD says a program ended.
	sigset_t mask;
	sigemptyset(&mask);
	const int taken[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD};
	for (const int s : taken)
		sigaddset(&mask, s);
	sigprocmask(SIG_BLOCK, &mask, nullptr);
	// Whatever the parent left: an ignored SIGCHLD would have the kernel
	// reap every car program before we hear of its end.
	for (const int s : taken)
		signal(s, SIG_DFL);
	// A peer gone is told by send()'s error, never by a signal.
	signal(SIGPIPE, SIG_IGN);

	if (const int status = parse_options(argc, argv); status >= 0)
		return status;
	if (!car_setup(config.programs))
		return fail("program folder name too long", config.programs);
	for (const char *name : command_names) {
		char path[4096];
		std::snprintf(path, sizeof path, "%s/%s", config.programs, name);
		if (access(path, X_OK) != 0)
			return fail(path, "not an executable car program");
	}

	epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	signal_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
	timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (epoll_fd < 0 || signal_fd < 0 || timer_fd < 0)
		return fail("cannot set up the event loop", std::strerror(errno));
	if (!wait_on(signal_fd, tag_signal) || !wait_on(timer_fd, tag_timer))
		return fail("cannot set up the event loop", std::strerror(errno));
	if (listen_setup(config.socket_path) != 0)
		return fail(config.socket_path, std::strerror(errno));
	if (!guard_setup(config.guard))
		return fail(config.guard, "cannot start the guard");
	notify_setup(now_ns());
	notify("READY=1");

	// A pilot that crashed may have left the car moving.
	halt("start");
	car_pump(now_ns());
	guard_rest(now_ns(), busy());
	int status = arm_timer() ? 0 : fail("cannot set the timer", std::strerror(errno));
	while (status == 0 && !(stopping && halt_holds())) {
		epoll_event events[8];
		const int n = epoll_wait(epoll_fd, events, 8, -1);
		if (n < 0 && errno != EINTR) {
			status = fail("epoll_wait", std::strerror(errno));
			break;
		}
		const std::int64_t now = now_ns();
		bool event = false;
		for (int e = 0; e < n; ++e)
			event = event || events[e].data.u32 != tag_timer;
		guard_woken(now, event);
		for (int e = 0; e < n; ++e) {
			const std::uint32_t what = events[e].data.u32;
			if (what == tag_listen)
				accept_clients(now);
			else if (what == tag_signal)
				signalled(now);
			else if (what == tag_timer)
				deadlines(now);
			else if (alive_client(static_cast<int>(what - tag_client)))
				readable(static_cast<int>(what - tag_client), now);
		}
		sweep_clients();
		car_pump(now);
		if (stopping && now >= give_up_at && !halt_holds()) {
			say("%s did not hold: the car may still be moving", ROVER_STOP_COMMAND);
			status = 1;
			break;
		}
		guard_rest(now, busy());
		if (!arm_timer())
			status = fail("cannot set the timer", std::strerror(errno));
	}
	listen_teardown();
	return status;
}
