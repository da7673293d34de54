// The rate chart behind --plot: one panel per host on a shared time axis,
// the rate to the host (rx) above the panel's centre line and the rate from
// it (tx) below, each half on its own round scale so that a quiet host and
// a quiet direction read as well as a busy one. The recorder turns listings
// taken after each sampler run into those panels.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "listing.h"

namespace sim {

struct PlotPoint {
	double x;
	double y;
};

// Unbroken stretches of a line; a gap between them is drawn as a gap.
using PlotRuns = std::vector<std::vector<PlotPoint>>;

// Something that happened at a time: a vertical line labelled `label`.
struct PlotMark {
	double x;
	std::string label;
};

struct PlotPanel {
	std::string title;  // what the panel shows, e.g. the host's name
	std::string detail; // drawn after the title in a lighter face
	PlotRuns rx, tx;    // rx above the centre line, tx below
	std::vector<PlotMark> marks;
};

struct Chart {
	std::string title;
	std::string x_label;
	// Said under the title: what was left out, or why nothing is drawn.
	std::string note;
	std::vector<PlotPanel> panels;
};

// The chart as a complete SVG document. The time axis starts at 0 and ends
// at a round value at or above the latest point; each half of a panel does
// the same for its largest rate.
std::string chart_svg(const Chart &chart);

// Writes the document to path; throws ScriptError when it cannot.
void write_svg(const std::string &path, const Chart &chart);

// Round tick values from 0 to at least max: steps of 1, 2 or 5 times a power
// of ten, about `about` of them.
std::vector<double> axis_ticks(double max, unsigned about = 5);

// Collects each host's rx_rate and tx_rate from listings taken at given
// times. A host missing from a listing (deleted, not yet seen), or listed
// with a smaller online_timer than before (deleted and learned again),
// breaks its lines.
class RateRecorder {
public:
	// The most panels a chart gets; the hosts that moved the fewest bytes
	// are left out beyond it.
	static constexpr size_t MAX_PANELS = 16;

	// A host's name, shown before its MAC.
	void name(const std::string &mac, const std::string &name);
	// An event in one host's panel, e.g. its deletion.
	void mark(double seconds, const std::string &mac, const std::string &label);
	void sample(double seconds, const std::vector<ListingRow> &rows);
	size_t samples() const { return samples_; }
	// Panels in MAC order.
	Chart chart(const std::string &title, const std::string &x_label) const;

private:
	struct Host {
		PlotRuns rx, tx;
		size_t last_sample = 0; // 1 + index of the last sample that listed it
		uint64_t online_timer = 0;
		std::string ifname;
		double bytes = 0; // rates times the sampler period, summed
		std::vector<PlotMark> marks;
	};
	std::map<std::string, Host> hosts_;
	std::map<std::string, std::string> names_;
	size_t samples_ = 0;
};

} // namespace sim
