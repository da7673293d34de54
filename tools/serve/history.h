// Usage history: bytes down and up per host and hour, kept in an SQLite file.
//
// Each reading of the listing is compared with the one before: the growth of
// a host's counters is added to the host's row for the current hour. A
// counter that went down, or an online time that went back, means the record
// was made anew (the host was forgotten, the module reloaded, the gateway
// rebooted): the new counter is all new bytes, and nothing added before is
// taken back. Readings are added up in memory and written in one transaction
// per commit, so a power cut loses at most what came since the last commit.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace serve {

struct HistoryError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// What the history needs of one host in a reading.
struct Counters {
	std::string mac; // uppercase, as listed
	uint64_t rx_bytes = 0; // towards the host: down
	uint64_t tx_bytes = 0; // from the host: up
	uint64_t online_timer = 0; // seconds the record has existed
};

// Rows older than this are folded into daily rows, and daily rows older than
// the second figure are deleted.
constexpr int history_hourly_days = 45;
constexpr int history_daily_days = 731;
constexpr int history_schema = 1;

struct UsageRow {
	std::string mac;
	std::string period; // first day of the period, YYYY-MM-DD (local time)
	uint64_t down = 0;
	uint64_t up = 0;
};

enum class UsageBy { day, month };

class History {
public:
	// Opens or creates the file. Throws HistoryError when it cannot, or when
	// the file holds a schema newer than this program's.
	// read_only: for a reader beside the server; the file must exist.
	explicit History(const std::string &path, bool read_only = false);
	~History();
	History(const History &) = delete;
	History &operator=(const History &) = delete;

	// Adds one reading taken at time `now` (seconds since the epoch).
	void record(std::time_t now, const std::vector<Counters> &hosts);

	// Writes what was recorded since the last commit in one transaction, and
	// drops rows past their retention.
	void commit(std::time_t now);

	// Totals per host and period, the uncommitted readings included. A month
	// period begins on day `month_start` (1 to 31) of each month. An empty
	// `mac` selects every host. Sorted by period, then MAC.
	std::vector<UsageRow> usage(UsageBy by, int month_start = 1, const std::string &mac = {});

	bool dirty() const { return !pending_.empty() || last_changed_; }

private:
	struct Last {
		uint64_t rx = 0, tx = 0, online = 0;
		std::time_t seen = 0;
	};
	struct Bytes {
		uint64_t down = 0, up = 0;
	};

	void exec(const char *sql);
	void load();

	sqlite3 *db_ = nullptr;
	std::map<std::string, Last> last_;
	std::map<std::pair<std::string, int64_t>, Bytes> pending_; // (mac, hour start)
	std::optional<std::time_t> last_reading_;
	bool last_changed_ = false;
};

// The first day (local time) of the period that holds the local date
// `y-m-d`, as YYYY-MM-DD. A month start past the end of a short month falls on
// its last day.
std::string period_start(int y, int m, int d, UsageBy by, int month_start);

} // namespace serve
