// SPDX-License-Identifier: MIT
// How the pilot starts a car program; the benchmark's floor starts them
// the same way.
#pragma once

#include <sys/types.h>

// PATH with no arguments, an empty environment, standard input on
// /dev/null, standard output on OUT (if OUT >= 0) and a process group of
// its own. Returns posix_spawn's error number, 0 when it started.
int spawn_bare(char *path, int out, pid_t &pid);
