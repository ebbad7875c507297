// SPDX-License-Identifier: MIT
// The floor for running a car program: started as the pilot starts it
// (posix_spawn, its own process group, standard output on a pipe read to
// its end, then reaped), timed from before the spawn to after the reaping.
// Paced as the presses are, so that each run starts from an idle machine
// as a press does.
// usage: spawn_floor RUNS PAUSE_MS PROGRAM_A PROGRAM_B   (alternating; ms, one a line)
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "spawn_bare.h"

static double now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int main(int argc, char **argv)
{
	if (argc != 5)
		return 2;
	const int runs = std::atoi(argv[1]);
	const long pause = std::atol(argv[2]);
	for (int i = 0; i < runs; ++i) {
		const timespec gap{.tv_sec = pause / 1000, .tv_nsec = pause % 1000 * 1000000};
		nanosleep(&gap, nullptr);
		char *program = argv[3 + i % 2];
		const double start = now_ms();
		int out[2];
		if (pipe2(out, O_CLOEXEC) != 0)
			return 1;
		pid_t pid;
		if (spawn_bare(program, out[1], pid) != 0)
			return 1;
		close(out[1]);
		char buf[512];
		while (read(out[0], buf, sizeof buf) > 0) {
		}
		close(out[0]);
		waitpid(pid, nullptr, 0);
		std::printf("%.4f\n", now_ms() - start);
	}
	return 0;
}
