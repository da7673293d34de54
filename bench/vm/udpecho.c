/*
 * UDP round trips for the VM comparison.
 *
 *   udpecho serve PORT                       echoes every datagram back
 *   udpecho ping ADDR PORT COUNT SIZE        COUNT round trips of SIZE bytes
 *
 * ping prints "rtts COUNT lost LOST ns NANOSECONDS": the time of the whole
 * run on the monotonic clock. A reply that does not come within 200 ms, or a
 * refusal (no server yet), counts as lost and the next request goes out.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int die(const char *what)
{
	perror(what);
	return 1;
}

static long long now_ns(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int serve(int port)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	char buf[65536];
	int s = socket(AF_INET, SOCK_DGRAM, 0);

	if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof(a)) < 0)
		return die("serve");
	for (;;) {
		struct sockaddr_in from;
		socklen_t len = sizeof(from);
		ssize_t n = recvfrom(s, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len);

		if (n >= 0)
			sendto(s, buf, (size_t)n, 0, (struct sockaddr *)&from, len);
	}
}

static int ping(const char *addr, int port, long count, int size)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	struct timeval tv = {.tv_sec = 0, .tv_usec = 200000};
	char buf[65536];
	long lost = 0;
	int s = socket(AF_INET, SOCK_DGRAM, 0);

	if (size < 1 || size > (int)sizeof(buf) || inet_pton(AF_INET, addr, &a.sin_addr) != 1)
		return die("ping arguments");
	if (s < 0 || connect(s, (struct sockaddr *)&a, sizeof(a)) < 0 ||
	    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0)
		return die("ping");
	memset(buf, 0x5a, (size_t)size);
	long long t0 = now_ns();
	for (long i = 0; i < count; i++) {
		if (send(s, buf, (size_t)size, 0) != size)
			return die("send");
		if (recv(s, buf, sizeof(buf), 0) < 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED)
				return die("recv");
			lost++;
		}
	}
	printf("rtts %ld lost %ld ns %lld\n", count, lost, now_ns() - t0);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "serve"))
		return serve(atoi(argv[2]));
	if (argc == 6 && !strcmp(argv[1], "ping"))
		return ping(argv[2], atoi(argv[3]), atol(argv[4]), atoi(argv[5]));
	fprintf(stderr, "usage: udpecho serve PORT | udpecho ping ADDR PORT COUNT SIZE\n");
	return 2;
}
