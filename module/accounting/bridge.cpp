/*
 * The LAN bridge test both hooks share: a prefix test of the device name, so
 * that VLAN and numbered variants of the bridge count as the bridge too.
 */
#include "accounting.h"

using namespace kernel;

static const char quorvane_bridge[] = "br-lan";

bool quorvane_is_bridge(const struct net_device *dev)
{
	size_t n = strlen(quorvane_bridge);

	return strnicmp(netdev_name(dev), quorvane_bridge, n) == 0;
}
