// SPDX-License-Identifier: MIT
// How the pilot starts a car program; the benchmark's floor starts them
// the same way.
#pragma once

#include <sys/types.h>

// PATH with no arguments (but ARG), an empty environment, standard input on
// /dev/null, standard output on OUT (if OUT >= 0) and a process group of
// its own. Returns posix_spawn's error number, 0 when it started.
// THIRD (if >= 0) as descriptor 3, the guard's pulse.
int spawn_bare(char *path, int out, pid_t &pid, char *arg = nullptr, int third = -1);
