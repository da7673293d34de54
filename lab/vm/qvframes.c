/*
 * qvframes IFACE DSTMAC COUNT [FIRST]
 *
 * Sends COUNT IPv4 UDP frames out of IFACE to DSTMAC, each from its own
 * source MAC 02:51:00:HH:HH:HH (HHHHHH = FIRST ... FIRST + COUNT - 1, FIRST
 * 1 by default) and addressed to the LAN's broadcast address 192.168.1.255,
 * so that the gateway learns COUNT hosts without a namespace each and
 * answers none of them. Prints "sent N": the frames the interface took
 * (a veth may still drop some; its tx_dropped counts those).
 */
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static unsigned short ip_checksum(const unsigned char *p, int len)
{
	unsigned long sum = 0;
	for (int i = 0; i < len; i += 2)
		sum += (p[i] << 8) | p[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (unsigned short)~sum;
}

int main(int argc, char **argv)
{
	unsigned int d[6];
	if ((argc != 4 && argc != 5) || sscanf(argv[2], "%x:%x:%x:%x:%x:%x", &d[0], &d[1], &d[2], &d[3], &d[4],
				&d[5]) != 6) {
		fprintf(stderr, "usage: qvframes IFACE DSTMAC COUNT [FIRST]\n");
		return 2;
	}
	long count = atol(argv[3]);
	long first = argc == 5 ? atol(argv[4]) : 1;
	if (count < 0 || first < 1 || first + count - 1 > 0xffffff) {
		fprintf(stderr, "qvframes: source numbers must lie in 1 ... 16777215\n");
		return 2;
	}
	int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
	if (fd < 0) {
		perror("socket");
		return 1;
	}
	struct sockaddr_ll to = {0};
	to.sll_family = AF_PACKET;
	to.sll_ifindex = if_nametoindex(argv[1]);
	to.sll_halen = 6;
	if (!to.sll_ifindex) {
		perror(argv[1]);
		return 1;
	}
	unsigned char f[14 + 20 + 8 + 18] = {0};
	for (int i = 0; i < 6; i++)
		f[i] = to.sll_addr[i] = (unsigned char)d[i];
	f[6] = 0x02;
	f[7] = 0x51;
	f[12] = 0x08; /* IPv4 */
	unsigned char *ip = f + 14;
	ip[0] = 0x45;
	ip[3] = sizeof f - 14; /* total length */
	ip[8] = 64;	       /* TTL */
	ip[9] = 17;	       /* UDP */
	unsigned char src[4] = {192, 168, 1, 250}, dst[4] = {192, 168, 1, 255};
	memcpy(ip + 12, src, 4);
	memcpy(ip + 16, dst, 4);
	unsigned short c = ip_checksum(ip, 20);
	ip[10] = c >> 8;
	ip[11] = c & 0xff;
	unsigned char *udp = ip + 20;
	udp[1] = 9; /* discard, from and to */
	udp[3] = 9;
	udp[5] = 8 + 18;
	long sent = 0;
	for (long n = first; n < first + count; n++) {
		f[9] = (unsigned char)(n >> 16);
		f[10] = (unsigned char)(n >> 8);
		f[11] = (unsigned char)n;
		if (sendto(fd, f, sizeof f, 0, (struct sockaddr *)&to, sizeof to) == (ssize_t)sizeof f)
			sent++;
	}
	printf("sent %ld\n", sent);
	return sent == count ? 0 : 1;
}
