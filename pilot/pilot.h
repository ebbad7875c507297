// SPDX-License-Identifier: MIT
// What the pilot's parts share: the settings, the clock and each part's
// entry points. Every piece of state lives in the one file that changes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "commands.h"

// The car programs, as the build lists them.
inline constexpr const char *command_names[] = {ROVER_COMMAND_NAMES};
inline constexpr int command_count = sizeof command_names / sizeof *command_names;

inline constexpr std::int64_t ms_ns = 1'000'000;
inline constexpr std::int64_t never = INT64_MAX;
// The connections a page may watch or drive from: a classroom's phones,
// several tabs each.
inline constexpr int max_clients = 64;

struct settings {
	const char *socket_path = "/run/leaf-rover/pilot.sock";
	const char *programs = ROVER_PROGRAMS_DIR;
	int silence_ms = 500;
	// A driver changing buttons, or pausing to look, presses again within
	// about two seconds; a watcher waits no longer than that, and is told.
	int seat_ms = 2000;
	// A car program writes five attributes in about a millisecond; one still
	// running after a second is stuck in the driver.
	int run_limit_ms = 1000;
	const char *guard = nullptr;  // none: nothing beside the pilot
};
extern settings config;

// options.cpp: the command line. An exit status, or -1 to run.
int parse_options(int argc, char **argv);

// main.cpp: the loop, its descriptors, and the way out.
enum tag : std::uint32_t { tag_listen, tag_signal, tag_timer, tag_client };
bool wait_on(int fd, std::uint32_t tag);
int epoll_of();
void say(const char *fmt, const char *a, const char *b = "");
std::int64_t now_ns();
extern bool stopping;

// car.cpp: the car programs, one at a time, and the halt as a level.
extern int stop_command;
extern bool moving;
bool car_setup(const char *programs);
void request(int command, const char *why);
void halt(const char *why);
bool halt_holds();
const char *halt_failure_line();
void car_pump(std::int64_t now);
void children_ended(std::int64_t now);
std::int64_t car_due();
void car_expired(std::int64_t now);
const char *last_car_line();
void halt_now();
int command_of(const char *word);

// clients.cpp: the connections, their lines, and what they are sent.
void send_to(int i, const char *text);
void broadcast(const char *text);
void refuse(int i, const char *reason);
void readable(int i, std::int64_t now);
bool alive_client(int i);
void place_client(int fd, std::int64_t now);
void turn_away(int fd);
int open_clients();
void sweep_clients();
std::int64_t beat_due();
void beat_expired(std::int64_t now);

// listen.cpp: the listening socket and running out of descriptors.
int listen_setup(const char *path);
void listen_teardown();
bool use_spare();
bool restore_spare();
void accept_clients(std::int64_t now);
void listen_resume();
std::int64_t listen_due();
void listen_expired(std::int64_t now);

// seat.cpp: who drives, the dead-man, the seat's release.
extern int seat;
void heard(int i, const char *word, std::int64_t now);
void greet(int i, std::int64_t now);
void client_gone(int i);
std::int64_t seat_due();
void seat_expired(std::int64_t now);

// guard_link.cpp: the guard beside the pilot, and the pulse it listens to.
bool guard_setup(const char *path);
void guard_woken(std::int64_t now, bool event);
void guard_rest(std::int64_t now, bool busy);
std::int64_t guard_due();

// notify.cpp: systemd's readiness and watchdog, when it asks for them.
void notify_setup(std::int64_t now);
void notify(const char *state);
std::int64_t notify_due();
void notify_expired(std::int64_t now);
