/*
 * failnth N load MODULE.ko [PARAMS]   loads a module with the N-th slab
 *                                     allocation of this task failing
 * failnth N write PATH TEXT           writes TEXT to PATH in one write()
 *                                     with the N-th allocation failing
 * failnth N send ADDR [SIZE]          sends one ICMP echo request with SIZE
 *                                     bytes of data (default 56) to IPv4
 *                                     ADDR from a raw socket, the N-th
 *                                     allocation of the send failing
 *
 * Prints "result: R remaining: M": R is 0 or -errno of the load, or what
 * write() or sendto() returned (or -errno); M is 0 when the N-th allocation was reached
 * (and made to fail), otherwise how many were still to go, which means the
 * operation makes fewer than N allocations. Sweeping N = 1, 2, ... until
 * M > 0 fails every allocation of the operation once, in turn.
 *
 * Needs the debug kernel's fault injection: /proc/thread-self/fail-nth, and
 * "N" in /sys/kernel/debug/failslab/ignore-gfp-wait for GFP_KERNEL
 * allocations to be eligible. The task's own counting starts at the write of
 * N, so the program opens everything it needs before that: only the
 * operation itself is counted, not the exec of a command around it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

static unsigned short checksum(const unsigned char *p, size_t len)
{
	unsigned long sum = 0;

	for (; len > 1; p += 2, len -= 2)
		sum += (unsigned)p[0] << 8 | p[1];
	if (len)
		sum += (unsigned)p[0] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return htons(~sum & 0xffff);
}

/* An echo request of SIZE data bytes, in buf; returns its length. */
static size_t echo_request(unsigned char *buf, size_t size)
{
	struct icmphdr *h = (struct icmphdr *)buf;

	memset(buf, 0, sizeof(*h) + size);
	h->type = ICMP_ECHO;
	h->un.echo.id = htons(getpid() & 0xffff);
	h->un.echo.sequence = htons(1);
	for (size_t i = 0; i < size; i++)
		buf[sizeof(*h) + i] = (unsigned char)i;
	h->checksum = checksum(buf, sizeof(*h) + size);
	return sizeof(*h) + size;
}

static int usage(void)
{
	fprintf(stderr, "usage: failnth N load MODULE.ko [PARAMS] | failnth N write PATH TEXT |\n"
			"       failnth N send ADDR [SIZE]\n");
	return 2;
}

int main(int argc, char **argv)
{
	static unsigned char packet[65536];
	struct sockaddr_in to = { .sin_family = AF_INET };
	size_t plen = 0;
	char num[32];
	long result;
	ssize_t len;
	int nth, fd;

	if (argc < 4)
		return usage();
	nth = open("/proc/thread-self/fail-nth", O_RDWR);
	if (nth < 0) {
		perror("failnth: /proc/thread-self/fail-nth");
		return 2;
	}
	if (strcmp(argv[2], "send") == 0) {
		if (argc > 5 || inet_pton(AF_INET, argv[3], &to.sin_addr) != 1)
			return usage();
		plen = echo_request(packet, argc == 5 ? strtoul(argv[4], NULL, 0) % 65000 : 56);
		fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	} else {
		fd = open(argv[3], strcmp(argv[2], "load") == 0 ? O_RDONLY | O_CLOEXEC : O_WRONLY);
	}
	if (fd < 0) {
		fprintf(stderr, "failnth: %s: %s\n", argv[3], strerror(errno));
		return 2;
	}
	len = snprintf(num, sizeof(num), "%s", argv[1]);
	if (pwrite(nth, num, len, 0) != len) {
		perror("failnth: writing fail-nth");
		return 2;
	}
	if (strcmp(argv[2], "load") == 0 && argc <= 5) {
		result = syscall(SYS_finit_module, fd, argc == 5 ? argv[4] : "", 0);
		result = result < 0 ? -errno : 0;
	} else if (strcmp(argv[2], "send") == 0) {
		result = sendto(fd, packet, plen, 0, (struct sockaddr *)&to, sizeof(to));
		result = result < 0 ? -errno : result;
	} else if (strcmp(argv[2], "write") == 0 && argc == 5) {
		result = write(fd, argv[4], strlen(argv[4]));
		result = result < 0 ? -errno : result;
	} else {
		return usage();
	}
	len = pread(nth, num, sizeof(num) - 1, 0);
	num[len > 0 ? len : 0] = 0;
	/* stop counting: the output below must not be failed */
	if (pwrite(nth, "0", 1, 0) != 1)
		return 2;
	printf("result: %ld remaining: %ld\n", result, strtol(num, NULL, 10));
	return 0;
}
