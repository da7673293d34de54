// The SVG chart: a plot area with both axes, round ticks, a polyline per
// stretch of each line, and a legend to the right naming every line.
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "script.h"

namespace sim {
namespace {

constexpr double WIDTH = 960, HEIGHT = 540;
constexpr double LEFT = 90, RIGHT = 290, TOP = 50, BOTTOM = 70;
constexpr double PLOT_W = WIDTH - LEFT - RIGHT, PLOT_H = HEIGHT - TOP - BOTTOM;

const char *const palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
			       "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};
constexpr unsigned PALETTE_SIZE = sizeof(palette) / sizeof(palette[0]);

std::string escape(const std::string &s)
{
	std::string out;
	for (char c : s) {
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		default: out += c;
		}
	}
	return out;
}

std::string num(double v)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%.1f", v);
	return buf;
}

// A tick label: at most four significant digits, with k, M or G for large values.
std::string tick_label(double v)
{
	const char *suffix = "";
	double a = std::fabs(v);
	if (a >= 1e9) {
		v /= 1e9;
		suffix = "G";
	} else if (a >= 1e6) {
		v /= 1e6;
		suffix = "M";
	} else if (a >= 1e4) {
		v /= 1e3;
		suffix = "k";
	}
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%.4g%s", v, suffix);
	return buf;
}

double max_of(const Chart &c, bool want_x)
{
	double m = 0;
	for (const auto &l : c.lines)
		for (const auto &run : l.runs)
			for (const auto &p : run)
				m = std::max(m, want_x ? p.x : p.y);
	return m;
}

} // namespace

std::vector<double> axis_ticks(double max)
{
	if (!(max > 0))
		max = 1;
	double raw = max / 5;
	double mag = std::pow(10, std::floor(std::log10(raw)));
	double step = mag;
	for (double m : {1.0, 2.0, 5.0, 10.0}) {
		step = m * mag;
		if (step >= raw)
			break;
	}
	std::vector<double> ticks;
	for (int i = 0;; i++) {
		ticks.push_back(i * step);
		if (i * step >= max * (1 - 1e-12))
			break;
	}
	return ticks;
}

std::string chart_svg(const Chart &c)
{
	std::vector<double> xt = axis_ticks(max_of(c, true));
	std::vector<double> yt = axis_ticks(max_of(c, false));
	double xmax = xt.back(), ymax = yt.back();
	auto px = [&](double x) { return LEFT + x / xmax * PLOT_W; };
	auto py = [&](double y) { return TOP + PLOT_H - y / ymax * PLOT_H; };

	std::string s;
	s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
	s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(WIDTH) + "\" height=\"" +
	     num(HEIGHT) + "\" viewBox=\"0 0 " + num(WIDTH) + " " + num(HEIGHT) +
	     "\" font-family=\"sans-serif\" font-size=\"12\">\n";
	s += "<rect x=\"0\" y=\"0\" width=\"" + num(WIDTH) + "\" height=\"" + num(HEIGHT) +
	     "\" fill=\"white\"/>\n";
	s += "<text x=\"" + num(LEFT + PLOT_W / 2) + "\" y=\"28\" text-anchor=\"middle\" " +
	     "font-size=\"16\">" + escape(c.title) + "</text>\n";

	// Grid and ticks.
	s += "<g class=\"x-axis\">\n";
	for (double t : xt) {
		s += "<line x1=\"" + num(px(t)) + "\" y1=\"" + num(TOP) + "\" x2=\"" + num(px(t)) +
		     "\" y2=\"" + num(TOP + PLOT_H + 5) + "\" stroke=\"#ddd\"/>\n";
		s += "<text x=\"" + num(px(t)) + "\" y=\"" + num(TOP + PLOT_H + 20) +
		     "\" text-anchor=\"middle\">" + tick_label(t) + "</text>\n";
	}
	s += "<text x=\"" + num(LEFT + PLOT_W / 2) + "\" y=\"" + num(HEIGHT - 20) +
	     "\" text-anchor=\"middle\">" + escape(c.x_label) + "</text>\n";
	s += "</g>\n<g class=\"y-axis\">\n";
	for (double t : yt) {
		s += "<line x1=\"" + num(LEFT - 5) + "\" y1=\"" + num(py(t)) + "\" x2=\"" +
		     num(LEFT + PLOT_W) + "\" y2=\"" + num(py(t)) + "\" stroke=\"#ddd\"/>\n";
		s += "<text x=\"" + num(LEFT - 8) + "\" y=\"" + num(py(t) + 4) +
		     "\" text-anchor=\"end\">" + tick_label(t) + "</text>\n";
	}
	s += "<text x=\"20\" y=\"" + num(TOP + PLOT_H / 2) + "\" text-anchor=\"middle\" " +
	     "transform=\"rotate(-90 20 " + num(TOP + PLOT_H / 2) + ")\">" + escape(c.y_label) +
	     "</text>\n";
	s += "</g>\n";
	s += "<path d=\"M" + num(LEFT) + " " + num(TOP) + " V" + num(TOP + PLOT_H) + " H" +
	     num(LEFT + PLOT_W) + "\" fill=\"none\" stroke=\"black\"/>\n";

	// The lines, then the legend.
	for (const auto &l : c.lines) {
		std::string style = std::string("fill=\"none\" stroke=\"") +
				    palette[l.colour % PALETTE_SIZE] + "\" stroke-width=\"1.5\"" +
				    (l.dashed ? " stroke-dasharray=\"6 3\"" : "");
		s += "<g class=\"line\">\n<title>" + escape(l.label) + "</title>\n";
		for (const auto &run : l.runs) {
			if (run.size() == 1) {
				s += "<circle cx=\"" + num(px(run[0].x)) + "\" cy=\"" +
				     num(py(run[0].y)) + "\" r=\"2\" fill=\"" +
				     palette[l.colour % PALETTE_SIZE] + "\"/>\n";
				continue;
			}
			s += "<polyline " + style + " points=\"";
			for (size_t i = 0; i < run.size(); i++)
				s += (i ? " " : "") + num(px(run[i].x)) + "," + num(py(run[i].y));
			s += "\"/>\n";
		}
		s += "</g>\n";
	}
	s += "<g class=\"legend\">\n";
	double ly = TOP + 10, lx = LEFT + PLOT_W + 20;
	for (const auto &l : c.lines) {
		s += "<line x1=\"" + num(lx) + "\" y1=\"" + num(ly) + "\" x2=\"" + num(lx + 30) +
		     "\" y2=\"" + num(ly) + "\" stroke=\"" + palette[l.colour % PALETTE_SIZE] +
		     "\" stroke-width=\"1.5\"" + (l.dashed ? " stroke-dasharray=\"6 3\"" : "") +
		     "/>\n";
		s += "<text x=\"" + num(lx + 38) + "\" y=\"" + num(ly + 4) + "\">" +
		     escape(l.label) + "</text>\n";
		ly += 18;
	}
	s += "</g>\n</svg>\n";
	return s;
}

void write_svg(const std::string &path, const Chart &chart)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	if (out)
		out << chart_svg(chart);
	out.close();
	if (!out)
		throw ScriptError("cannot write the chart to '" + path + "'");
}

void RateRecorder::sample(double seconds, const std::vector<ListingRow> &rows)
{
	samples_++;
	for (const auto &r : rows) {
		Host &h = hosts_[r.mac];
		// Listed in the sample before too: the lines go on; else a new stretch.
		if (h.last_sample != samples_ - 1 || h.rx.empty()) {
			h.rx.emplace_back();
			h.tx.emplace_back();
		}
		h.rx.back().push_back({seconds, double(r.rx_rate)});
		h.tx.back().push_back({seconds, double(r.tx_rate)});
		h.last_sample = samples_;
	}
}

Chart RateRecorder::chart(const std::string &title, const std::string &x_label) const
{
	Chart c;
	c.title = title;
	c.x_label = x_label;
	c.y_label = "rate (bytes/s)";
	unsigned colour = 0;
	for (const auto &[mac, h] : hosts_) {
		c.lines.push_back({mac + " rx", colour, false, h.rx});
		c.lines.push_back({mac + " tx", colour, true, h.tx});
		colour++;
	}
	return c;
}

} // namespace sim
