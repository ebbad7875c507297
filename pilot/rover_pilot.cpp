// rover_pilot: drives the car for one browser at a time, through the car
// programs, and stops it when that browser lets go, goes quiet or goes away.
//
// The web server speaks WebSocket to the browser and hands us each
// connection as a plain byte stream on a UNIX socket. One line per message:
// a car program's name, or "alive" while a button is held.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"

namespace {

// The car programs, as the build lists them.
constexpr const char *command_names[] = {ROVER_COMMAND_NAMES};
constexpr int command_count = sizeof command_names / sizeof *command_names;
constexpr const char stop_name[] = ROVER_STOP_COMMAND;

constexpr std::size_t max_line = 64;
constexpr int max_clients = 16;
// A held button sends 10 messages a second; five times that is no person.
constexpr int flood_per_second = 50;
constexpr std::size_t max_output = 512;
// The pilot's pulse, so a page can tell a live link from a frozen one.
constexpr std::int64_t beat_ns = 250'000'000;
constexpr std::int64_t ms_ns = 1'000'000;

struct client {
	int fd;
	bool dead;
	std::size_t used;
	char line[max_line + 1];
	std::int64_t window_start;
	int window_count;
};

struct run {
	pid_t pid;  // 0: nothing running
	int out;    // the program's standard output, -1 once at its end
	bool reaped;
	int status;
	int command;
	const char *why;
	std::size_t used;
	char output[max_output];
};

struct settings {
	const char *socket_path = "/run/leaf-rover/pilot.sock";
	const char *programs = ROVER_PROGRAMS_DIR;
	int silence_ms = 500;
	// A driver changing buttons, or pausing to look, presses again within
	// about two seconds; a watcher waits no longer than that, and is told.
	int seat_ms = 2000;
};

enum tag : std::uint32_t { tag_listen, tag_signal, tag_timer, tag_output, tag_client };

settings config;
char paths[command_count][PATH_MAX];
int stop_command = -1;

int epoll_fd = -1, listen_fd = -1, signal_fd = -1, timer_fd = -1;
bool bound_path;  // we made the socket file, so we remove it
client clients[max_clients];
int seat = -1;
std::int64_t last_heard;  // ns, monotonic
bool moving;
// The holder has let go (its halt, or its silence): the seat frees at release_at + --seat.
bool releasing;
std::int64_t release_at;
std::int64_t next_beat;  // 0: no connection, no beat
run running{};  // pid 0: nothing running
int pending = -1;
const char *pending_why;
bool stopping, stopped;
char last_car[96] = "car none\n";

void halt(const char *why);

std::int64_t now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void say(const char *fmt, const char *a, const char *b = "")
{
	std::fprintf(stderr, "rover_pilot: ");
	std::fprintf(stderr, fmt, a, b);
	std::fputc('\n', stderr);
}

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

void seat_changed()
{
	for (int i = 0; i < max_clients; ++i)
		send_to(i, seat < 0 ? "seat free\n" : i == seat ? "seat yours\n" : "seat taken\n");
}

// The one deadline: the nearest of the dead-man, the seat's release, the beat.
void arm_timer()
{
	std::int64_t due = INT64_MAX;
	if (seat >= 0)
		due = releasing ? release_at + config.seat_ms * ms_ns : last_heard + config.silence_ms * ms_ns;
	if (next_beat != 0 && next_beat < due)
		due = next_beat;
	itimerspec when{};
	if (due != INT64_MAX) {
		when.it_value.tv_sec = due / 1'000'000'000;
		when.it_value.tv_nsec = due % 1'000'000'000;
	}
	timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

// The holder has let go: everyone hears when the seat frees.
void release(std::int64_t at, std::int64_t now)
{
	releasing = true;
	release_at = at;
	std::int64_t left = (at + config.seat_ms * ms_ns - now + ms_ns - 1) / ms_ns;
	if (left < 0)
		left = 0;
	char line[48];
	std::snprintf(line, sizeof line, "seat frees %lld\n", static_cast<long long>(left));
	broadcast(line);
}

bool watch(int fd, std::uint32_t what)
{
	epoll_event e{.events = EPOLLIN, .data = {.u32 = what}};
	return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) == 0;
}

void start(int command, const char *why)
{
	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
		say("cannot make a pipe for %s: %s", command_names[command], std::strerror(errno));
		return;
	}
	posix_spawn_file_actions_t files;
	posix_spawn_file_actions_init(&files);
	posix_spawn_file_actions_adddup2(&files, pipe_fds[1], STDOUT_FILENO);
	posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &all);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
	// No arguments and an empty environment: nothing from a connection
	// can reach the program but the choice of which one runs.
	char *argv[] = {paths[command], nullptr};
	char *envp[] = {nullptr};
	pid_t pid;
	const int err = posix_spawn(&pid, paths[command], &files, &attr, argv, envp);
	posix_spawn_file_actions_destroy(&files);
	posix_spawnattr_destroy(&attr);
	close(pipe_fds[1]);
	if (err != 0) {
		close(pipe_fds[0]);
		say("cannot run %s: %s", paths[command], std::strerror(err));
		char line[96];
		std::snprintf(line, sizeof line, "error %s did not run\n", command_names[command]);
		broadcast(line);
		if (stopping && command == stop_command)
			stopped = true;
		return;
	}
	running = run{.pid = pid, .out = pipe_fds[0], .reaped = false, .status = 0,
		      .command = command, .why = why, .used = 0, .output = {}};
	if (!watch(running.out, tag_output)) {
		close(running.out);
		running.out = -1;
	}
}

// Only the latest wish waits: a car needs no backlog of old commands.
void request(int command, const char *why)
{
	if (stopped)
		return;
	moving = command != stop_command;
	if (running.pid != 0) {
		pending = command;
		pending_why = why;
	} else {
		start(command, why);
	}
}

void halt(const char *why)
{
	request(stop_command, why);
}

void finish_run()
{
	const char *name = command_names[running.command];
	char line[max_output + 96];
	// Each line the program printed ("can't open value") goes on as it is.
	std::size_t from = 0;
	for (std::size_t i = 0; i < running.used; ++i) {
		if (running.output[i] != '\n')
			continue;
		std::snprintf(line, sizeof line, "driver %s: %.*s\n", name, static_cast<int>(i - from), running.output + from);
		broadcast(line);
		from = i + 1;
	}
	if (!WIFEXITED(running.status) || WEXITSTATUS(running.status) != 0) {
		std::snprintf(line, sizeof line, "error %s failed\n", name);
		broadcast(line);
	}
	std::snprintf(last_car, sizeof last_car, "car %s %s\n", name, running.why);
	broadcast(last_car);
	const bool was_stop = running.command == stop_command;
	running.pid = 0;
	if (pending >= 0) {
		const int next = pending;
		pending = -1;
		start(next, pending_why);
	} else if (stopping && was_stop) {
		stopped = true;
	}
}

void child_output()
{
	char buf[256];
	const ssize_t n = read(running.out, buf, sizeof buf);
	if (n > 0) {
		const std::size_t room = max_output - running.used;
		const std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
		std::memcpy(running.output + running.used, buf, take);
		running.used += take;
		return;
	}
	if (n < 0 && errno == EINTR)
		return;
	close(running.out);
	running.out = -1;
	if (running.reaped)
		finish_run();
}

void children_ended()
{
	int status;
	pid_t pid;
	while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
		if (running.pid == pid) {
			running.reaped = true;
			running.status = status;
			if (running.out < 0)
				finish_run();
		}
	}
}

void drop(int i)
{
	client &c = clients[i];
	close(c.fd);
	c.fd = -1;
	if (seat == i) {
		seat = -1;
		releasing = false;
		seat_changed();
	}
	int open = 0;
	for (const client &o : clients)
		open += o.fd >= 0;
	if (open == 0)
		next_beat = 0;
}

void refuse(int i, const char *reason)
{
	char line[96];
	std::snprintf(line, sizeof line, "error %s\n", reason);
	send_to(i, line);
	halt("bad-input");
	clients[i].dead = true;
}

int command_of(const char *word)
{
	for (int k = 0; k < command_count; ++k)
		if (std::strcmp(word, command_names[k]) == 0)
			return k;
	return -1;
}

void heard(int i, const char *word)
{
	client &c = clients[i];
	const std::int64_t now = now_ns();
	if (now - c.window_start >= 1000 * ms_ns) {
		c.window_start = now;
		c.window_count = 0;
	}
	if (++c.window_count > flood_per_second)
		return refuse(i, "flood");
	const bool alive = std::strcmp(word, "alive") == 0;
	const int command = alive ? -1 : command_of(word);
	if (!alive && command < 0)
		return refuse(i, "unknown-word");
	if (stopping)
		return send_to(i, "refused stopping\n");
	// Anyone connected may stop the car; that takes no seat.
	if (command == stop_command && seat != i)
		return request(command, "viewer");
	if (seat < 0 && !alive) {
		seat = i;
		seat_changed();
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
	request(command, "asked");
	if (command == stop_command) {
		release(now, now);
	} else if (releasing) {
		// Pressed again before the seat freed: it stays.
		releasing = false;
		seat_changed();
	}
}

void readable(int i)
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
			heard(i, c.line);
		} else if (b < 0x20 || b == 0x7f) {
			refuse(i, "control-byte");
		} else if (c.used == max_line) {
			refuse(i, "line-too-long");
		} else {
			c.line[c.used++] = static_cast<char>(b);
		}
	}
}

void accept_clients()
{
	int fd;
	while ((fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
		int i = 0;
		while (i < max_clients && clients[i].fd >= 0)
			++i;
		if (i == max_clients || !watch(fd, tag_client + static_cast<std::uint32_t>(i))) {
			(void)!send(fd, "error busy\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
			close(fd);
			continue;
		}
		clients[i] = client{.fd = fd, .dead = false, .used = 0, .line = {}, .window_start = 0, .window_count = 0};
		send_to(i, seat < 0 ? "seat free\n" : "seat taken\n");
		send_to(i, last_car);
		if (next_beat == 0)
			next_beat = now_ns() + beat_ns;
	}
}

void deadlines()
{
	std::uint64_t expirations;
	(void)!read(timer_fd, &expirations, sizeof expirations);
	const std::int64_t now = now_ns();
	if (next_beat != 0 && now >= next_beat) {
		broadcast("beat\n");
		next_beat += beat_ns;
		if (next_beat <= now)
			next_beat = now + beat_ns;
	}
	if (seat < 0)
		return;
	const std::int64_t silent_until = last_heard + config.silence_ms * ms_ns;
	if (!releasing && now >= silent_until) {
		if (moving)
			halt("silence");
		release(silent_until, now);
	}
	if (releasing && now >= release_at + config.seat_ms * ms_ns) {
		send_to(seat, "seat lost\n");
		seat = -1;
		releasing = false;
		seat_changed();
	}
}

void signalled()
{
	signalfd_siginfo info;
	if (read(signal_fd, &info, sizeof info) != sizeof info)
		return;
	if (info.ssi_signo == SIGCHLD) {
		children_ended();
		return;
	}
	if (!stopping) {
		stopping = true;
		halt("stop");
	}
}

// Before there is a loop to wait in: stop the car and wait for it.
void halt_now()
{
	char *argv[] = {paths[stop_command], nullptr};
	char *envp[] = {nullptr};
	pid_t pid;
	if (posix_spawn(&pid, paths[stop_command], nullptr, nullptr, argv, envp) == 0)
		waitpid(pid, nullptr, 0);
}

int fail(const char *what, const char *detail)
{
	say("%s: %s", what, detail);
	if (stop_command >= 0)
		halt_now();
	return 1;
}

bool number(const char *text, int &out)
{
	char *end;
	errno = 0;
	const long v = std::strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 600000)
		return false;
	out = static_cast<int>(v);
	return true;
}

const char usage[] = "usage: rover_pilot [--socket PATH] [--programs DIR] [--silence MS] [--seat MS]\n";

bool parse(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i) {
		const char *flag = argv[i];
		const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
		if (value == nullptr)
			return false;
		++i;
		if (std::strcmp(flag, "--socket") == 0)
			config.socket_path = value;
		else if (std::strcmp(flag, "--programs") == 0)
			config.programs = value;
		else if (std::strcmp(flag, "--silence") == 0) {
			if (!number(value, config.silence_ms))
				return false;
		} else if (std::strcmp(flag, "--seat") == 0) {
			if (!number(value, config.seat_ms))
				return false;
		} else
			return false;
	}
	return true;
}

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
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
		close(fd);
		return -1;
	}
	bound_path = true;
	return fd;
}

} // namespace

int main(int argc, char **argv)
{
	if (!parse(argc, argv)) {
		std::fputs(usage, stderr);
		return 2;
	}
	for (int k = 0; k < command_count; ++k) {
		const int n = std::snprintf(paths[k], sizeof paths[k], "%s/%s", config.programs, command_names[k]);
		if (n < 0 || static_cast<std::size_t>(n) >= sizeof paths[k])
			return fail("program folder name too long", config.programs);
		if (std::strcmp(command_names[k], stop_name) == 0)
			stop_command = k;
	}
	for (int k = 0; k < command_count; ++k)
		if (access(paths[k], X_OK) != 0)
			return fail(paths[k], "not an executable car program");
	for (client &c : clients)
		c.fd = -1;

	sigset_t mask;
	sigemptyset(&mask);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGINT);
	sigaddset(&mask, SIGCHLD);
	sigprocmask(SIG_BLOCK, &mask, nullptr);
	signal(SIGPIPE, SIG_IGN);

	epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	signal_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
	timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (epoll_fd < 0 || signal_fd < 0 || timer_fd < 0)
		return fail("cannot set up the event loop", std::strerror(errno));
	listen_fd = inherited_socket();
	if (listen_fd < 0)
		listen_fd = bind_socket(config.socket_path);
	if (listen_fd < 0)
		return fail(config.socket_path, std::strerror(errno));
	if (!watch(listen_fd, tag_listen) || !watch(signal_fd, tag_signal) || !watch(timer_fd, tag_timer))
		return fail("cannot set up the event loop", std::strerror(errno));

	// A pilot that crashed may have left the car moving.
	halt("start");
	while (!stopped) {
		epoll_event events[8];
		const int n = epoll_wait(epoll_fd, events, 8, -1);
		if (n < 0 && errno != EINTR)
			return fail("epoll_wait", std::strerror(errno));
		for (int e = 0; e < n; ++e) {
			const std::uint32_t what = events[e].data.u32;
			if (what == tag_listen)
				accept_clients();
			else if (what == tag_signal)
				signalled();
			else if (what == tag_timer)
				deadlines();
			else if (what == tag_output) {
				if (running.out >= 0)
					child_output();
			} else if (clients[what - tag_client].fd >= 0 && !clients[what - tag_client].dead)
				readable(static_cast<int>(what - tag_client));
		}
		for (int i = 0; i < max_clients; ++i)
			if (clients[i].fd >= 0 && clients[i].dead)
				drop(i);
		arm_timer();
	}
	if (bound_path)
		unlink(config.socket_path);
	return 0;
}
