/*
 * The listing's header line, line feed included: the one definition that
 * the module writes and the tools read. Plain C, so both sides include it;
 * on one line, so that scripts take it from here too (lab/listing-header.sh).
 */
#pragma once

/* clang-format off */
#define QUORVANE_LISTING_HEADER "mac:  ifname  is_ap  assoc  online_timer  ageing_timer  rx_bytes  tx_bytes  rx_rate  tx_rate  max_rx_rate  max_tx_rate  \n"
/* clang-format on */
