// What quorvane serve serves: the latest reading, a window of recent ones
// and the history, as the page, its assets, the metrics and the JSON API.
// Used from the event loop's thread alone.
#pragma once

#include <ctime>
#include <memory>
#include <map>
#include <set>
#include <string>

#include "group_counters.h"
#include "groups.h"
#include "enforcer.h"
#include "events.h"
#include "history.h"
#include "quotas.h"
#include "http_server.h"
#include "reading.h"
#include "recent.h"

namespace serve {

// The page's Content-Security-Policy: scripts, styles and requests from the
// server itself only, no inline script or style sheet, no frames.
extern const char *const page_csp;

// The most rows one /api/usage answer holds (its days read from the file
// are about as many): a page of the history costs a few milliseconds
// however long the history is.
constexpr size_t usage_page_rows = 8192;

class Service {
public:
	// history may be null: then /api/usage says there is no history.
	Service(qv::Sources sources, History *history);

	// Takes a reading, adds it to the window and the history. Warnings
	// about name files and a listing that cannot be read go to standard
	// error, each once until it changes.
	void tick();

	HttpResponse handle(const HttpRequest &req) const;

	// Billing periods begin on this day of the month (1 to 31).
	void set_month_start(int day) { month_start_ = day; }
	// Reads the quota file (again): false, with the reason in error, when it
	// cannot, and then what was in force stays. Names the file knows that no
	// name source does go to standard error, once a reading has read every
	// name file (this one, or the first after it that does).
	bool load_quotas(const std::string &file, std::string &error);
	// serve --enforce, after load_quotas: writes the quota file's actions
	// into the nftables table now (the first reading's use), and again at
	// every reading and reload that changes them. False with one line
	// saying why when it cannot.
	bool enforce(const std::string &nft, std::string &error);

	// Reads the groups file (again; empty: the default one, whose absence
	// means no groups): false, with the reason in error, when it cannot, and
	// then the groups read before stay. Member names no name source knows
	// go to standard error.
	bool load_groups(const std::string &file, std::string &error);

	// serve --on-event: the events of each reading from the next one on
	// (the first reading is where the server starts from, and says nothing).
	void set_events(EventRunner *events) { events_ = events; }

	const Reading &reading() const { return reading_; }

private:
	HttpResponse api_hosts() const;
	HttpResponse api_recent(const HttpRequest &req) const;
	HttpResponse api_usage(const HttpRequest &req) const;
	HttpResponse api_quotas() const;
	HttpResponse api_groups() const;
	void new_host_events();
	void threshold_events();
	// The group's name of a host now; nothing when it is in none.
	std::optional<std::string> group_of(const qv::Host &h) const;
	std::vector<struct QuotaRow> quota_rows_now() const;
	void check_quota_names();
	void enforce_now();
	std::shared_ptr<const std::string> metrics() const;

	qv::Sources sources_;
	History *history_;
	Reading reading_;
	Recent recent_;
	std::vector<Counters> counters_; // what the history is given of a reading
	std::vector<qv::ListingRow> spare_rows_; // buffers for the next reading's rows
	std::set<std::string> said_;
	std::optional<Quotas> quotas_;
	bool quota_names_unchecked_ = false; // its names not checked since it was read
	qv::Groups groups_;
	EventRunner *events_ = nullptr;
	bool events_started_ = false, was_full_ = false;
	std::set<std::string> seen_; // MACs of the readings since start
	std::string levels_period_; // the period the levels are of
	std::map<std::string, int> levels_; // MAC: the last threshold reached, 0, 90 or 100
	GroupCounters group_counters_;
	std::unique_ptr<Enforcer> enforcer_;
	int month_start_ = 1;
	// The exposition of reading_, made by the first /metrics after each
	// reading (none while nobody asks), shared with the connections still
	// sending it.
	mutable std::shared_ptr<std::string> metrics_;
	mutable bool metrics_stale_ = true;
};

} // namespace serve
