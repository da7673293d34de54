/*
 * qvread FILE CHUNK
 *
 * Reads FILE to its end in reads of CHUNK bytes and prints "bytes B ns T":
 * the bytes read and the monotonic time from the open to the close, in
 * nanoseconds (under QEMU's instruction counting with shift 0, the guest's
 * instructions). Exits 1 when a read fails.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3 || atol(argv[2]) <= 0) {
		fprintf(stderr, "usage: qvread FILE CHUNK\n");
		return 2;
	}
	size_t chunk = (size_t)atol(argv[2]);
	char *buf = malloc(chunk);
	if (!buf)
		return 1;
	struct timespec a, b;
	long long total = 0;
	clock_gettime(CLOCK_MONOTONIC, &a);
	int fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		perror(argv[1]);
		return 1;
	}
	for (;;) {
		ssize_t n = read(fd, buf, chunk);
		if (n < 0) {
			perror("read");
			return 1;
		}
		if (n == 0)
			break;
		total += n;
	}
	close(fd);
	clock_gettime(CLOCK_MONOTONIC, &b);
	printf("bytes %lld ns %lld\n", total,
	       (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec));
	return 0;
}
