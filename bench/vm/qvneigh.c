/*
 * qvneigh add IFACE COUNT       COUNT permanent IPv4 neighbour entries on
 *                                IFACE: 10.128.H.L (HL = 1 ... COUNT) at
 *                                02:51:00:00:H:L, the MACs qvframes sends
 *                                from, through rtnetlink (no process each)
 * qvneigh send COUNT             one UDP datagram from the gateway to each
 *                                of those addresses (discard port)
 *
 * With qvframes (their frames in) they make COUNT made-up LAN hosts that
 * the gateway has seen both ways, without a network namespace each.
 * Prints "added N" or "sent N"; fails when one was refused.
 */
#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static unsigned int host_ip(long n) { return htonl(0x0a800000u | (unsigned int)n); }

static int add(const char *iface, long count)
{
	int ifindex = (int)if_nametoindex(iface);
	if (!ifindex) {
		perror(iface);
		return 1;
	}
	int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	if (fd < 0) {
		perror("netlink");
		return 1;
	}
	long added = 0;
	for (long n = 1; n <= count; n++) {
		struct {
			struct nlmsghdr h;
			struct ndmsg nd;
			struct rtattr dst_attr;
			unsigned int dst;
			struct rtattr ll_attr;
			unsigned char ll[8];
		} req;
		memset(&req, 0, sizeof req);
		req.h.nlmsg_len = sizeof req;
		req.h.nlmsg_type = RTM_NEWNEIGH;
		req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
		req.h.nlmsg_seq = (unsigned int)n;
		req.nd.ndm_family = AF_INET;
		req.nd.ndm_ifindex = ifindex;
		req.nd.ndm_state = NUD_PERMANENT;
		req.dst_attr.rta_len = RTA_LENGTH(4);
		req.dst_attr.rta_type = NDA_DST;
		req.dst = host_ip(n);
		req.ll_attr.rta_len = RTA_LENGTH(6);
		req.ll_attr.rta_type = NDA_LLADDR;
		unsigned char mac[6] = {0x02, 0x51, 0x00, (unsigned char)(n >> 16), (unsigned char)(n >> 8),
					(unsigned char)n};
		memcpy(req.ll, mac, 6);
		if (send(fd, &req, sizeof req, 0) != (ssize_t)sizeof req) {
			perror("send");
			return 1;
		}
		char buf[256];
		ssize_t len = recv(fd, buf, sizeof buf, 0);
		struct nlmsghdr *h = (struct nlmsghdr *)buf;
		if (len < (ssize_t)(sizeof *h + sizeof(struct nlmsgerr)) || h->nlmsg_type != NLMSG_ERROR) {
			fprintf(stderr, "qvneigh: no acknowledgement for entry %ld\n", n);
			return 1;
		}
		int err = ((struct nlmsgerr *)NLMSG_DATA(h))->error;
		if (err) {
			fprintf(stderr, "qvneigh: entry %ld: %s\n", n, strerror(-err));
			return 1;
		}
		added++;
	}
	printf("added %ld\n", added);
	return 0;
}

static int send_all(long count)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		perror("socket");
		return 1;
	}
	long sent = 0;
	char payload[18] = {0};
	for (long n = 1; n <= count; n++) {
		struct sockaddr_in to = {0};
		to.sin_family = AF_INET;
		to.sin_port = htons(9);
		to.sin_addr.s_addr = host_ip(n);
		if (sendto(fd, payload, sizeof payload, 0, (struct sockaddr *)&to, sizeof to) == (ssize_t)sizeof payload)
			sent++;
	}
	printf("sent %ld\n", sent);
	return sent == count ? 0 : 1;
}

int main(int argc, char **argv)
{
	long count = argc >= 3 ? atol(argv[argc - 1]) : -1;
	if (count < 0 || count > 0xffff) {
		fprintf(stderr, "usage: qvneigh add IFACE COUNT | qvneigh send COUNT (COUNT at most 65535)\n");
		return 2;
	}
	if (argc == 4 && !strcmp(argv[1], "add"))
		return add(argv[2], count);
	if (argc == 3 && !strcmp(argv[1], "send"))
		return send_all(count);
	fprintf(stderr, "usage: qvneigh add IFACE COUNT | qvneigh send COUNT\n");
	return 2;
}
