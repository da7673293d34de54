/*
 * qvwrite PATH TEXT [COUNT]    writes TEXT (\n, \t, \\ and \xHH escapes) to
 *                              PATH with one write() of COUNT bytes (default:
 *                              the length of TEXT)
 * qvwrite PATH -fault [COUNT]  the same with a buffer the kernel cannot read
 *
 * Prints "write: R", R being what write() returned or -errno, or "open: -E"
 * when the open fails. The shell cannot make a write of an exact count, of
 * zero bytes or from a bad buffer; the delete command's results need all three.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static size_t unescape(const char *s, char *out, size_t cap)
{
	size_t n = 0;
	while (*s && n < cap) {
		if (s[0] == '\\' && s[1]) {
			switch (s[1]) {
			case 'n': out[n++] = '\n'; s += 2; continue;
			case 't': out[n++] = '\t'; s += 2; continue;
			case 'r': out[n++] = '\r'; s += 2; continue;
			case '\\': out[n++] = '\\'; s += 2; continue;
			case 'x': {
				char hex[3] = { s[2], s[2] ? s[3] : 0, 0 };
				out[n++] = (char)strtoul(hex, NULL, 16);
				s += 4;
				continue;
			}
			}
		}
		out[n++] = *s++;
	}
	return n;
}

int main(int argc, char **argv)
{
	static char text[4096];
	const char *buf = text;
	size_t len, count;
	ssize_t r;
	int fd;

	if (argc < 3 || argc > 4) {
		fprintf(stderr, "usage: qvwrite PATH TEXT|-fault [COUNT]\n");
		return 2;
	}
	if (strcmp(argv[2], "-fault") == 0) {
		/* a page that is mapped without any access: copy_from_user fails */
		buf = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (buf == MAP_FAILED)
			return 2;
		len = 17;
	} else {
		len = unescape(argv[2], text, sizeof(text));
	}
	count = argc == 4 ? strtoul(argv[3], NULL, 0) : len;
	fd = open(argv[1], O_WRONLY);
	if (fd < 0) {
		printf("open: %d\n", -errno);
		return 0;
	}
	r = write(fd, buf, count);
	printf("write: %ld\n", r < 0 ? (long)-errno : (long)r);
	close(fd);
	return 0;
}
