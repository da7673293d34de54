/*
 * The delete command: a write of a MAC address in colon-separated
 * hexadecimal removes that host's record. Each write is one whole command.
 */
#include "proc.h"

using namespace kernel;

constexpr size_t QUORVANE_CMD_LEN = 20; /* at most 19 bytes, so a NUL always follows the text */

/* Six fields, field 1 into byte 0; false when fewer than six convert. */
static bool quorvane_parse_mac(const char *text, u8 *mac)
{
	unsigned int field[ETH_ALEN] = {0, 0, 0, 0, 0, 0};

	if (sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &field[0], &field[1], &field[2],
		   &field[3], &field[4], &field[5]) != ETH_ALEN)
		return false;
	/* A field width of 2 keeps every value below 256. */
	for (int i = 0; i < ETH_ALEN; i++)
		mac[i] = (u8)field[i];
	return true;
}

ssize_t quorvane_proc_write(struct file *, const char *buf, size_t count, loff_t *)
{
	char text[QUORVANE_CMD_LEN];
	u8 mac[ETH_ALEN];

	memset(text, 0, sizeof(text));
	memset(mac, 0, sizeof(mac));
	if (count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buf, count))
		return -EFAULT;
	if (!quorvane_parse_mac(text, mac))
		return -EFAULT;

	quorvane_table_lock lock;
	quorvane_del_entry(mac);
	return (ssize_t)count;
}
