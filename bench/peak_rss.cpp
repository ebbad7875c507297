// SPDX-License-Identifier: MIT
// Peak resident size of a program, in KiB. The kernel counts what the
// process held before exec too, so the fork must come from something
// smaller than the program measured: this static launcher, not Python.
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	const pid_t pid = fork();
	if (pid == 0) {
		execv(argv[1], argv + 1);
		_exit(127);
	}
	int status;
	rusage usage{};
	if (wait4(pid, &status, 0, &usage) != pid)
		return 1;
	std::printf("%ld\n", usage.ru_maxrss);
	return 0;
}
