// serve --enforce: puts the quota file's actions into effect for each host
// whose use of the period reached them, and lifts them when the period
// begins again, the quota grows past the use or the line goes, by writing
// the whole nftables table (enforce_rules.h) whenever what is held changes.
// The table outlives serve: stopped or killed, it leaves the rules as they
// were, and the first update after a start writes them as the history and
// the quota file say, replacing whatever the table held.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "enforce_rules.h"
#include "quota_report.h"

namespace serve {

class Enforcer {
public:
	// program: the nft program.
	explicit Enforcer(std::string program);

	// Checks that this process may write the table and writes it as `rows`
	// say: false with one line saying why when it cannot.
	bool start(const std::vector<QuotaRow> &rows, std::string &error);

	// Takes rows (this period's use of each host against its quota) and
	// writes the table when what is held changes or the gateway's addresses
	// do. Each change goes to standard error; a failed write too, once,
	// and is tried again at the next update.
	void update(const std::vector<QuotaRow> &rows);

	// The action in force on a host, or none.
	const Action *held(const std::string &mac) const;
	const std::map<std::string, Action> &all() const { return held_; }

	// The action rows call for on a host, or none: not on a host whose MAC
	// is not a unicast MAC in the listing's form.
	static std::optional<Action> due(const QuotaRow &row);

private:
	bool write(const std::map<std::string, Action> &want, const LocalAddresses &local,
		   std::string &error);

	std::string program_;
	std::map<std::string, Action> held_;
	LocalAddresses local_;
	bool failing_ = false;
};

} // namespace serve
