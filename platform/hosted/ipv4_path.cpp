// Where IPv4 packets meet the hooks: PRE_ROUTING from the receive softirq,
// POST_ROUTING from softirq work (forwarding, kernel-sent packets) or from the
// process that sends the packet.
#include <memory>

#include "net.h"

namespace hosted {

void receive(const sk_buff &skb, const net_device *in)
{
	auto copy = std::make_shared<sk_buff>(skb);
	raise_softirq([copy, in] {
		run_hooks(NFPROTO_IPV4, NF_INET_PRE_ROUTING, copy.get(), in, nullptr);
	});
}

void transmit(const sk_buff &skb, const net_device *out, Context ctx)
{
	auto copy = std::make_shared<sk_buff>(skb);
	if (ctx == Context::process && !in_softirq()) {
		run_hooks(NFPROTO_IPV4, NF_INET_POST_ROUTING, copy.get(), nullptr, out);
		return;
	}
	raise_softirq([copy, out] {
		run_hooks(NFPROTO_IPV4, NF_INET_POST_ROUTING, copy.get(), nullptr, out);
	});
}

void receive_nothing()
{
	raise_softirq(
		[] { run_hooks(NFPROTO_IPV4, NF_INET_PRE_ROUTING, nullptr, nullptr, nullptr); });
}

void transmit_nothing()
{
	raise_softirq(
		[] { run_hooks(NFPROTO_IPV4, NF_INET_POST_ROUTING, nullptr, nullptr, nullptr); });
}

} // namespace hosted
