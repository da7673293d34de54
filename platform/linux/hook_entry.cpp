// The module's hooks as this kernel calls hooks: (priv, skb, state), with the
// hook point and devices read from the hook state by the layout. Each entry
// runs the hook's packet path inline (accounting/hooks.h), so the kernel's
// call reaches it without a trampoline's further call; the glue registers
// these for the module's four registration records.
#include "accounting/hooks.h"

using kernel::qvk_field;
using kernel::qvk_ptr;

static inline const struct net_device *qv_state_dev(const void *state, unsigned long offset)
{
	return static_cast<const struct net_device *>(qvk_field<qvk_ptr>(state, offset));
}

extern "C" unsigned int qv_pre_routing_entry(void *, struct sk_buff *skb, const void *state);
extern "C" unsigned int qv_post_routing_entry(void *, struct sk_buff *skb, const void *state);
extern "C" unsigned int qv_pre_routing6_entry(void *, struct sk_buff *skb, const void *state);
extern "C" unsigned int qv_post_routing6_entry(void *, struct sk_buff *skb, const void *state);

unsigned int qv_pre_routing_entry(void *, struct sk_buff *skb, const void *state)
{
	return quorvane_ingress(skb, qv_state_dev(state, QVK_STATE_IN));
}

unsigned int qv_post_routing_entry(void *, struct sk_buff *skb, const void *state)
{
	return quorvane_egress(skb, qv_state_dev(state, QVK_STATE_OUT));
}

unsigned int qv_pre_routing6_entry(void *, struct sk_buff *skb, const void *state)
{
	return quorvane_ingress6(skb, qv_state_dev(state, QVK_STATE_IN));
}

unsigned int qv_post_routing6_entry(void *, struct sk_buff *skb, const void *state)
{
	return quorvane_egress6(skb, qv_state_dev(state, QVK_STATE_OUT));
}
