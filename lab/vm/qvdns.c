/*
 * A DNS server for the enforcement scenario, which the guest's busybox
 * lacks: answers every query for an A record with one address.
 *
 *   qvdns LISTEN_ADDR ANSWER_ADDR      (UDP port 53)
 *
 * Any other query gets an empty answer; a malformed one is ignored.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

int main(int argc, char **argv)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(53)};
	struct in_addr answer;
	unsigned char q[512];
	int s;

	if (argc != 3 || inet_pton(AF_INET, argv[1], &a.sin_addr) != 1 ||
	    inet_pton(AF_INET, argv[2], &answer) != 1) {
		fprintf(stderr, "usage: qvdns LISTEN_ADDR ANSWER_ADDR\n");
		return 2;
	}
	s = socket(AF_INET, SOCK_DGRAM, 0);
	if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof(a)) < 0) {
		perror("qvdns");
		return 1;
	}
	for (;;) {
		struct sockaddr_in from;
		socklen_t len = sizeof(from);
		ssize_t n = recvfrom(s, q, sizeof(q) - 16, 0, (struct sockaddr *)&from, &len);
		size_t i = 12;
		int type;

		/* one question: the name's labels, then its type and class */
		if (n < 17 || q[4] != 0 || q[5] != 1)
			continue;
		while (i < (size_t)n && q[i] != 0)
			i += (size_t)q[i] + 1;
		if (i + 5 > (size_t)n)
			continue;
		type = q[i + 1] << 8 | q[i + 2];
		i += 5;
		q[2] = 0x84 | (q[2] & 0x01); /* a response, authoritative, RD kept */
		q[3] = 0;
		q[6] = 0;
		q[7] = type == 1;
		memset(q + 8, 0, 4);
		if (type == 1) {
			static const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
			memcpy(q + i, rr, sizeof(rr));
			memcpy(q + i + sizeof(rr), &answer, 4);
			i += sizeof(rr) + 4;
		}
		sendto(s, q, i, 0, (struct sockaddr *)&from, len);
	}
}
