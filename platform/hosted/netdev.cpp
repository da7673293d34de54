// Network devices: a name (1 to 15 characters, case kept) and the length of
// the device's hardware addresses.
#include <cstring>
#include <map>
#include <memory>

#include "net.h"

namespace hosted {

// Owns the devices by name and hands out plain pointers, which stay valid as others are added and
// dangle once reset clears the map.
static std::map<std::string, std::unique_ptr<net_device>> devices;

bool valid_device_name(const std::string &name)
{
	// An inner NUL would end the copied name early, letting two different keys read as one device
	// name.
	return !name.empty() && name.size() < IFNAMSIZ && name.find('\0') == std::string::npos;
}

net_device *add_device(const std::string &name, unsigned addr_len)
{
	if (!valid_device_name(name) || devices.count(name) || addr_len > MAX_ADDR_LEN)
		return nullptr;
	auto dev = std::make_unique<net_device>();
	std::memset(dev.get(), 0, sizeof(*dev));
	// Takes the NUL along: 15 characters fill all 16 bytes.
	std::memcpy(dev->name, name.c_str(), name.size() + 1);
	dev->addr_len = static_cast<u8>(addr_len);
	net_device *p = dev.get();
	devices[name] = std::move(dev);
	return p;
}

net_device *find_device(const std::string &name)
{
	auto it = devices.find(name);
	return it == devices.end() ? nullptr : it->second.get();
}

net_device *device(const std::string &name)
{
	net_device *dev = find_device(name);
	// Still null for an invalid name, which add_device refuses.
	return dev ? dev : add_device(name);
}

static ResetHook reset_devices([] { devices.clear(); });

} // namespace hosted
