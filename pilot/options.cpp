// SPDX-License-Identifier: MIT
// The command line: the settings, --help and --version. A value that is
// not taken is named in the error, with the option it was given to, so a
// unit's drop-in with a typo says which line is wrong.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <getopt.h>

#include "pilot.h"

settings config;

namespace {

constexpr int most_ms = 600000;

enum option_id : int { opt_socket = 1, opt_programs, opt_silence, opt_seat, opt_run_limit, opt_guard, opt_help, opt_version };

constexpr option long_options[] = {
	{"socket", required_argument, nullptr, opt_socket},
	{"programs", required_argument, nullptr, opt_programs},
	{"silence", required_argument, nullptr, opt_silence},
	{"seat", required_argument, nullptr, opt_seat},
	{"run-limit", required_argument, nullptr, opt_run_limit},
	{"guard", required_argument, nullptr, opt_guard},
	{"help", no_argument, nullptr, opt_help},
	{"version", no_argument, nullptr, opt_version},
	{nullptr, 0, nullptr, 0},
};

const char *name_of(int id)
{
	for (const option &o : long_options)
		if (o.val == id)
			return o.name;
	return nullptr;
}

// rover_pilot: --silence: not a number of milliseconds: "5x"
int bad(const char *option, const char *why, const char *text)
{
	if (option)
		std::fprintf(stderr, "rover_pilot: --%s: %s", option, why);
	else
		std::fprintf(stderr, "rover_pilot: %s", why);
	if (text)
		std::fprintf(stderr, ": \"%s\"", text);
	std::fputs("\nTry 'rover_pilot --help'.\n", stderr);
	return 2;
}

bool milliseconds(int id, const char *text, int &out, int &status)
{
	char *end;
	errno = 0;
	const long v = std::strtol(text, &end, 10);
	if (errno == ERANGE || end == text || *end != '\0') {
		status = bad(name_of(id), "not a number of milliseconds", text);
		return false;
	}
	if (v < 1 || v > most_ms) {
		status = bad(name_of(id), "not between 1 and 600000 milliseconds", text);
		return false;
	}
	out = static_cast<int>(v);
	return true;
}

void help()
{
	std::printf("usage: rover_pilot [OPTION]...\n"
		    "Drives the car for one browser at a time through the car programs, and\n"
		    "stops it when that browser lets go, goes quiet or goes away.\n"
		    "\n"
		    "  --socket=PATH     listen here when systemd hands over no socket\n"
		    "                    (default %s)\n"
		    "  --programs=DIR    where the car programs are (default %s)\n"
		    "  --silence=MS      the driver's silence that halts a motion (default %d)\n"
		    "  --seat=MS         how long a driver who let go keeps the seat (default %d)\n"
		    "  --run-limit=MS    a car program still running after this is killed and\n"
		    "                    the car halted (default %d)\n"
		    "  --guard=PATH      run this guard beside the pilot: it halts the car when\n"
		    "                    the pilot ends or is silent for --silence (default none)\n"
		    "  --help            show this and exit\n"
		    "  --version         show the version and exit\n"
		    "\n"
		    "MS is a whole number of milliseconds from 1 to %d. The line protocol,\n"
		    "the halt's rules and the signals: man 8 rover_pilot.\n",
		config.socket_path, config.programs, config.silence_ms, config.seat_ms, config.run_limit_ms, most_ms);
}

} // namespace

int parse_options(int argc, char **argv)
{
	// Our own messages, with the value named, not getopt's.
	opterr = 0;
	optind = 1;
	int status = -1;
	for (;;) {
		const int id = getopt_long(argc, argv, ":", long_options, nullptr);
		if (id == -1)
			break;
		const char *given = argv[optind - 1];
		switch (id) {
		case opt_socket:
			config.socket_path = optarg;
			break;
		case opt_programs:
			config.programs = optarg;
			break;
		case opt_silence:
			if (!milliseconds(id, optarg, config.silence_ms, status))
				return status;
			break;
		case opt_seat:
			if (!milliseconds(id, optarg, config.seat_ms, status))
				return status;
			break;
		case opt_run_limit:
			if (!milliseconds(id, optarg, config.run_limit_ms, status))
				return status;
			break;
		case opt_guard:
			config.guard = optarg;
			break;
		case opt_help:
			help();
			return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
		case opt_version:
			std::printf("rover_pilot %s\n", ROVER_VERSION);
			return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
		case ':':
			return bad(name_of(optopt), "needs a value", nullptr);
		default:
			// getopt names a long option given a value it takes none of; an
			// unknown short one comes as its letter, which is no option of ours.
			if (name_of(optopt) != nullptr)
				return bad(name_of(optopt), "takes no value", given);
			return bad(nullptr, "unknown option", given);
		}
	}
	if (optind < argc)
		return bad(nullptr, "takes no arguments", argv[optind]);
	return status;
}
