// SPDX-License-Identifier: MIT
#include "spawn_bare.h"

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

// No arguments (but the guard's one) and an empty environment: nothing
// from a connection can reach the program but the choice of which one
// runs. Its own process group, so that a hung one is killed with whatever
// it started.
int spawn_bare(char *path, int out, pid_t &pid, char *arg, int third)
{
	posix_spawn_file_actions_t files;
	posix_spawn_file_actions_init(&files);
	if (out >= 0)
		posix_spawn_file_actions_adddup2(&files, out, STDOUT_FILENO);
	posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	if (third >= 0)
		posix_spawn_file_actions_adddup2(&files, third, STDERR_FILENO + 1);
	// Ours are close-on-exec; whatever the pilot's own parent left open is not.
	posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1 + (third >= 0));
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	// exec resets every handled signal; of those the pilot ignores, SIGPIPE
	// is the one to give back. (All 64 would cost the child 64 calls.)
	sigset_t none, ignored;
	sigemptyset(&none);
	sigemptyset(&ignored);
	sigaddset(&ignored, SIGPIPE);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &ignored);
	posix_spawnattr_setpgroup(&attr, 0);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
	char *argv[] = {path, arg, nullptr};
	char *envp[] = {nullptr};
	const int err = posix_spawn(&pid, path, &files, &attr, argv, envp);
	posix_spawn_file_actions_destroy(&files);
	posix_spawnattr_destroy(&attr);
	return err;
}
