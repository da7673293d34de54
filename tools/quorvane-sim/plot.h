// A plain SVG line chart, and the recorder that turns listings taken after
// each sampler run into one line per host and direction.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "listing.h"

namespace sim {

struct PlotPoint {
	double x;
	double y;
};

struct PlotLine {
	std::string label;
	unsigned colour = 0; // index into the chart's palette
	bool dashed = false;
	// Unbroken stretches of the line; a gap between them is drawn as a gap.
	std::vector<std::vector<PlotPoint>> runs;
};

struct Chart {
	std::string title;
	std::string x_label;
	std::string y_label;
	std::vector<PlotLine> lines;
};

// The chart as a complete SVG document. Axes start at 0 and end at a round
// value at or above the largest point.
std::string chart_svg(const Chart &chart);

// Writes the document to path; throws ScriptError when it cannot.
void write_svg(const std::string &path, const Chart &chart);

// Round tick values from 0 to at least max: steps of 1, 2 or 5 times a power
// of ten, about five of them.
std::vector<double> axis_ticks(double max);

// Collects each host's rx_rate and tx_rate from listings taken at given
// times. A host missing from a listing (deleted, not yet seen) breaks its lines.
class RateRecorder {
public:
	void sample(double seconds, const std::vector<ListingRow> &rows);
	size_t samples() const { return samples_; }
	// Hosts in MAC order, each with its rx line (solid) and tx line (dashed)
	// in one colour.
	Chart chart(const std::string &title, const std::string &x_label) const;

private:
	struct Host {
		std::vector<std::vector<PlotPoint>> rx, tx;
		size_t last_sample = 0; // 1 + index of the last sample that listed it
	};
	std::map<std::string, Host> hosts_;
	size_t samples_ = 0;
};

} // namespace sim
