/*
 * qvread CHUNK OUT GO
 *
 * Takes and touches its memory, opens OUT and the FIFO GO, prints "ready",
 * then waits for a byte (or end of file) from GO and reads /proc/quorvane
 * in reads of CHUNK bytes into OUT: once memory is scarce it asks the
 * kernel for nothing but the file's own. Exits 0 when the whole file was read and
 * written, 1 with the failing call's error on standard error otherwise.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: qvread CHUNK OUT GO\n");
		return 2;
	}
	size_t chunk = strtoul(argv[1], NULL, 10);
	char *buf = malloc(chunk);
	if (!chunk || !buf) {
		fprintf(stderr, "qvread: no buffer of %zu bytes\n", chunk);
		return 2;
	}
	memset(buf, 0, chunk);
	int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (out < 0) {
		fprintf(stderr, "qvread: %s: %s\n", argv[2], strerror(errno));
		return 2;
	}
	int go_fd = open(argv[3], O_RDONLY);
	if (go_fd < 0) {
		fprintf(stderr, "qvread: %s: %s\n", argv[3], strerror(errno));
		return 2;
	}
	if (write(1, "ready\n", 6) != 6)
		return 2;
	char go;
	if (read(go_fd, &go, 1) < 0)
		return 2;

	int fd = open("/proc/quorvane", O_RDONLY);
	if (fd < 0) {
		fprintf(stderr, "qvread: open: %s\n", strerror(errno));
		return 1;
	}
	for (;;) {
		ssize_t n = read(fd, buf, chunk);
		if (n < 0) {
			fprintf(stderr, "qvread: read: %s\n", strerror(errno));
			return 1;
		}
		if (n == 0)
			break;
		if (write(out, buf, (size_t)n) != n) {
			fprintf(stderr, "qvread: write: %s\n", strerror(errno));
			return 1;
		}
	}
	close(fd);
	return close(out) ? 1 : 0;
}
