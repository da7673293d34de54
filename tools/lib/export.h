// Hosts for scripts: JSON and CSV with the same fields in the same order.
//
// Fields: mac (as listed, uppercase), name (null when unknown), ipv4 (null
// when unknown), then the listing's columns under their own names: ifname,
// is_ap, assoc, online_timer (seconds), ageing_timer (2-second periods),
// rx_bytes and tx_bytes (rx is towards the host: its download), rx_rate,
// tx_rate, max_rx_rate, max_tx_rate (bytes per second), and idle_seconds
// (ageing_timer times 2), private (a locally administered unicast MAC, most
// often a phone's randomised one: true or false in JSON, 1 or 0 in CSV).
// Numbers are exact integers.
//
// JSON only: ipv6, after ipv4, an array of the host's IPv6 addresses
// (neighbours6.h), present only for a host that has one, so that a LAN
// without IPv6 neighbours gets the JSON it always got; the CSV's columns
// stay those above.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosts.h"

namespace qv {

// The field names, in order: the CSV header.
extern const std::vector<const char *> export_fields;

nlohmann::ordered_json host_json(const Host &host);
// An array of host objects, indented by indent (-1: one line), ending in a
// line feed.
std::string hosts_json(const std::vector<Host> &hosts, int indent = 2);

// RFC 4180: a header row, CRLF line ends, fields quoted when they hold a
// comma, a double quote, CR or LF; an unknown name or address is empty. A
// text field that begins with '=', '+', '-', '@', a tab or CR, which a
// spreadsheet would evaluate, is quoted with an apostrophe in front: '=cmd.
std::string hosts_csv(const std::vector<Host> &hosts);

// The hosts by group (host_groups.h): an array of objects group (null for
// a host in no group), hosts (its members' number), rx_bytes, tx_bytes,
// rx_rate, tx_rate (its members' added up) and members (host_json's objects).
nlohmann::ordered_json group_json(const struct HostGroup &group);
std::string groups_json(const std::vector<struct HostGroup> &groups, int indent = 2);
// The hosts' CSV with a first column, group (empty for a host in none).
std::string groups_csv(const std::vector<struct HostGroup> &groups);

} // namespace qv
