/*
 * A sender and a receiver of bulk traffic, for the enforcement scenario.
 *
 *   qvflow sink tcp|udp PORT SECONDS   counts what one sender sends, from its
 *                                      first byte, for at most SECONDS
 *   qvflow send tcp ADDR PORT BYTES|-SECONDS
 *   qvflow send udp ADDR PORT BITS_PER_SECOND SECONDS
 *
 * sink prints "bytes N ns T": the payload received and the time from its
 * first byte to its last counted one; it ends at EOF (tcp), SECONDS after
 * the first byte (or after SECONDS without one: bytes 0), or after 1.5 s
 * without a datagram once one came (udp). A tcp sender sends BYTES as fast
 * as it can, or for SECONDS when the number is negative; a udp sender sends
 * 1400-byte datagrams paced at BITS_PER_SECOND for SECONDS. A sender whose
 * receiver is gone stops quietly.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int die(const char *what)
{
	perror(what);
	return 1;
}

static int sink(int tcp, int port, double seconds)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	static char buf[65536];
	long long bytes = 0, first = 0, last = 0, limit = (long long)(seconds * 1e9);
	long long deadline = now_ns() + limit;
	int one = 1, s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0), c = -1;

	if (s < 0)
		return die("socket");
	setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (bind(s, (struct sockaddr *)&a, sizeof(a)) < 0)
		return die("bind");
	if (tcp && listen(s, 1) < 0)
		return die("listen");
	if (!tcp)
		c = s;
	printf("ready\n");
	fflush(stdout);
	/* nothing at all within SECONDS is 0 bytes */
	for (;;) {
		struct pollfd p = {.fd = c >= 0 ? c : s, .events = POLLIN};
		long long t = now_ns();
		int wait = (int)((deadline - t) / 1000000);
		ssize_t n;

		if (wait <= 0)
			break;
		if (!tcp && first && wait > 1500)
			wait = 1500;
		if (poll(&p, 1, wait) <= 0) {
			if (!tcp && first)
				break;
			continue;
		}
		if (c < 0) {
			c = accept(s, NULL, NULL);
			if (c < 0)
				return die("accept");
			continue;
		}
		n = recv(c, buf, sizeof(buf), 0);
		if (n <= 0)
			break;
		t = now_ns();
		if (!first) {
			first = t;
			deadline = first + limit;
		}
		if (t > deadline)
			break;
		bytes += n;
		last = t;
	}
	printf("bytes %lld ns %lld\n", bytes, last - first);
	return 0;
}

static int send_tcp(const char *addr, int port, long long amount)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	static char buf[65536];
	long long end = amount < 0 ? now_ns() - amount * 1000000000LL : 0, sent = 0;
	int s = socket(AF_INET, SOCK_STREAM, 0), tries;

	inet_pton(AF_INET, addr, &a.sin_addr);
	for (tries = 0; connect(s, (struct sockaddr *)&a, sizeof(a)) < 0; tries++) {
		if (tries == 50)
			return die("connect");
		close(s);
		s = socket(AF_INET, SOCK_STREAM, 0);
		usleep(100000);
	}
	while (amount < 0 ? now_ns() < end : sent < amount) {
		size_t want = sizeof(buf);
		ssize_t n;

		if (amount >= 0 && (long long)want > amount - sent)
			want = (size_t)(amount - sent);
		n = send(s, buf, want, 0);
		if (n <= 0)
			break;
		sent += n;
	}
	close(s);
	return 0;
}

static int send_udp(const char *addr, int port, double bits, double seconds)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	static char buf[1400];
	long long start = now_ns(), end = start + (long long)(seconds * 1e9), sent = 0;
	int s = socket(AF_INET, SOCK_DGRAM, 0);

	inet_pton(AF_INET, addr, &a.sin_addr);
	while (now_ns() < end) {
		/* datagrams due by now at the rate, then a 2 ms sleep */
		long long due = (long long)((double)(now_ns() - start) / 1e9 * bits / 8);

		while (sent < due) {
			if (sendto(s, buf, sizeof(buf), 0, (struct sockaddr *)&a, sizeof(a)) < 0 &&
			    errno != ENOBUFS && errno != ECONNREFUSED && errno != EAGAIN)
				return 0;
			sent += sizeof(buf);
		}
		usleep(2000);
	}
	return 0;
}

int main(int argc, char **argv)
{
	signal(SIGPIPE, SIG_IGN);
	if (argc == 5 && !strcmp(argv[1], "sink"))
		return sink(!strcmp(argv[2], "tcp"), atoi(argv[3]), atof(argv[4]));
	if (argc == 6 && !strcmp(argv[1], "send") && !strcmp(argv[2], "tcp"))
		return send_tcp(argv[3], atoi(argv[4]), atoll(argv[5]));
	if (argc == 7 && !strcmp(argv[1], "send") && !strcmp(argv[2], "udp"))
		return send_udp(argv[3], atoi(argv[4]), atof(argv[5]), atof(argv[6]));
	fprintf(stderr, "usage: qvflow sink tcp|udp PORT SECONDS\n"
			"       qvflow send tcp ADDR PORT BYTES|-SECONDS\n"
			"       qvflow send udp ADDR PORT BITS_PER_SECOND SECONDS\n");
	return 2;
}
