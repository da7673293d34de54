/*
 * qvtime N CMD [ARG...]
 *
 * Runs CMD N times, its standard output to /dev/null, and prints the
 * wall-clock time of each run in microseconds, one per line (the
 * shell's own clock in the guest counts hundredths of a second).
 * Exits 1 when a run fails.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: qvtime N CMD [ARG...]\n");
		return 2;
	}
	int n = atoi(argv[1]), status = 0;
	for (int i = 0; i < n; i++) {
		struct timespec a, b;
		clock_gettime(CLOCK_MONOTONIC, &a);
		pid_t pid = fork();
		if (pid == 0) {
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 1);
			execvp(argv[2], argv + 2);
			_exit(127);
		}
		int ws;
		waitpid(pid, &ws, 0);
		clock_gettime(CLOCK_MONOTONIC, &b);
		if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
			status = 1;
		printf("%ld\n", (long)((b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000));
	}
	return status;
}
