/*
 * qvmcast IFACE GROUP COUNT
 *
 * The gateway's own multicast on IFACE, as multicast routing and snooping
 * make it: joins GROUP on IFACE (the kernel sends an IGMP report, whose IPv4
 * header carries the Router Alert option), then sends COUNT UDP datagrams
 * to GROUP with the Router Alert option as well, with multicast loop on.
 * Each of those packets is looped back into the gateway's own receive path
 * with no Ethernet header in front of its IPv4 header, whose first byte is
 * 0x46 (header length 6 words). Prints "sent N".
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	struct in_addr group;
	if (argc != 4 || inet_pton(AF_INET, argv[2], &group) != 1) {
		fprintf(stderr, "usage: qvmcast IFACE GROUP COUNT\n");
		return 2;
	}
	long count = atol(argv[3]);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		perror("socket");
		return 1;
	}
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
	if (ioctl(fd, SIOCGIFADDR, &ifr) < 0) {
		perror(argv[1]);
		return 1;
	}
	struct in_addr local = ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr;
	struct ip_mreq mreq = {group, local};
	if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
		perror("IP_ADD_MEMBERSHIP");
		return 1;
	}
	unsigned char loop = 1;
	if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) < 0 ||
	    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0) {
		perror("IP_MULTICAST_IF/LOOP");
		return 1;
	}
	/* Router Alert: type 148, length 4, value 0 */
	unsigned char ra[4] = {148, 4, 0, 0};
	if (setsockopt(fd, IPPROTO_IP, IP_OPTIONS, ra, sizeof ra) < 0) {
		perror("IP_OPTIONS");
		return 1;
	}
	struct sockaddr_in to = {0};
	to.sin_family = AF_INET;
	to.sin_port = htons(9);
	to.sin_addr = group;
	long sent = 0;
	for (long n = 0; n < count; n++) {
		char payload[32];
		int len = snprintf(payload, sizeof payload, "looped %ld", n);
		if (sendto(fd, payload, (size_t)len, 0, (struct sockaddr *)&to, sizeof to) == len)
			sent++;
	}
	printf("sent %ld\n", sent);
	return sent == count ? 0 : 1;
}
