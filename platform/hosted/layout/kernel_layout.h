// The layout header that the hosted kernel's layout generator itself is
// built with: values that satisfy kernel.h's checks and are never used to
// read anything. The build replaces it with the generated one
// (layout_gen.cpp) for everything else.
#pragma once

#define QVK_SKB_PROTOCOL 0
#define QVK_SKB_LEN 0
#define QVK_SKB_DEV 0
#define QVK_SKB_HEAD 0
#define QVK_SKB_MAC_HEADER 0
#define QVK_SKB_NETWORK_HEADER 0
#define QVK_SKB_HEADER_POINTER 0
#define QVK_SKB_HEADER_SIZE 2
#define QVK_SKB_HEADER_UNSET 65535
#define QVK_NETDEV_NAME 0
#define QVK_NETDEV_NAME_SIZE 16
#define QVK_NETDEV_NAME_ALIGN 8
#define QVK_NETDEV_ADDR_LEN 0
#define QVK_NEIGH_HA 0
#define QVK_BIND_spin_lock_bh "qvk_spin_lock_bh"
#define QVK_BIND_spin_unlock_bh "qvk_spin_unlock_bh"
#define QVK_BIND_neigh_lookup "qvk_neigh_lookup"
#define QVK_BIND_memcpy "qvk_memcpy"
#define QVK_BIND_local_bh_disable "qvk_local_bh_disable"
#define QVK_BIND_local_bh_enable "qvk_local_bh_enable"
#define QVK_BIND_neigh_release "qvk_neigh_release"
#define QVK_BIND_skb_ipv6_nexthop "qvk_skb_ipv6_nexthop"
#define QVK_NEAR_spin_lock_bh
#define QVK_NEAR_spin_unlock_bh
#define QVK_NEAR_neigh_lookup
#define QVK_NEAR_memcpy
#define QVK_NEAR_local_bh_disable
#define QVK_NEAR_local_bh_enable
#define QVK_NEAR_neigh_release
#define QVK_NEAR_skb_ipv6_nexthop
