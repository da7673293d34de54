// The SVG chart: a title, a legend, then one panel per host, each a band
// with the rx rate filled upwards from its centre line and the tx rate
// downwards, vertical time grid lines shared by all panels, and the time
// axis under the last one.
#include "plot.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "script.h"

namespace sim {
namespace {

// Lengths are in SVG user units. The plot is 960 - 80 - 30 = 850 wide and a panel takes 20 + 2 *
// 38 + 14 = 110, so a chart of one panel is 82 + 110 + 50 = 242 high.
constexpr double WIDTH = 960;
constexpr double LEFT = 80, RIGHT = 30;
constexpr double PLOT_W = WIDTH - LEFT - RIGHT;
constexpr double HEADER = 82;     // title, legend and note above the first panel
constexpr double PANEL_TITLE = 20; // the host's name above its band
constexpr double HALF = 38;        // each half of a band
constexpr double PANEL_GAP = 14;
constexpr double PANEL = PANEL_TITLE + 2 * HALF + PANEL_GAP;
constexpr double FOOTER = 50; // time ticks and label under the last panel
constexpr double EMPTY = 60;  // where a chart without panels says why

const char RX_COLOUR[] = "#1f77b4";
const char TX_COLOUR[] = "#ff7f0e";
const char MARK_COLOUR[] = "#d62728";
// The seconds one sampled rate stands for. It has to match the interval between calls of sample(),
// 2000 ms in replay.cpp, for a host's bytes to be a byte count; chart() uses that sum to rank
// hosts.
constexpr double SAMPLER_PERIOD_S = 2;

// Works in a single pass, so the & of an entity just written is not escaped again. The cast keeps
// bytes from 0x80 up, as in UTF-8 names, from counting as negative and turning into '?'.
std::string escape(const std::string &s)
{
	std::string out;
	for (char c : s) {
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		// XML has no place for control characters, not even escaped.
		default: out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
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
	// 9500 stays 9500, 12500 becomes 12.5k and 1500000 becomes 1.5M.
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

double max_of(const PlotRuns &runs, bool want_x)
{
	double m = 0;
	for (const auto &run : runs)
		for (const auto &p : run)
			m = std::max(m, want_x ? p.x : p.y);
	return m;
}

// Escapes s but inserts attrs as it stands, so attrs must be well-formed attribute text and never
// come from a name or a label.
std::string text(double x, double y, const std::string &s, const std::string &attrs = "")
{
	return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + (attrs.empty() ? "" : " ") +
	       attrs + ">" + escape(s) + "</text>\n";
}

std::string line(double x1, double y1, double x2, double y2, const std::string &attrs)
{
	return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" +
	       num(y2) + "\" " + attrs + "/>\n";
}

// One half of a band: each run filled between the centre line and the rate,
// outlined; a lone point is a dot. sign is -1 above the centre, +1 below.
std::string half(const PlotRuns &runs, const char *colour, double mid, int sign, double ymax,
		 double xmax)
{
	// Both maxima must be above 0 and no run may be empty, as front() and back() are taken below;
	// axis_ticks and RateRecorder::sample see to that. SVG's y grows downwards, so with sign -1 a
	// rate of ymax lands HALF above mid.
	auto px = [&](double x) { return LEFT + x / xmax * PLOT_W; };
	auto py = [&](double y) { return mid + sign * y / ymax * HALF; };
	std::string s;
	for (const auto &run : runs) {
		if (run.size() == 1) {
			s += "<circle cx=\"" + num(px(run[0].x)) + "\" cy=\"" + num(py(run[0].y)) +
			     "\" r=\"2.5\" fill=\"" + colour + "\"/>\n";
			continue;
		}
		std::string pts;
		for (size_t i = 0; i < run.size(); i++) {
			if (i)
				pts += ' ';
			pts += num(px(run[i].x));
			pts += ',';
			pts += num(py(run[i].y));
		}
		// The fill is closed along the centre line by a point at each end of the run. The outline
		// is a separate polyline without those two points, so that no line drops to the centre
		// where a run starts or stops.
		s += "<polygon points=\"" + num(px(run.front().x)) + "," + num(mid) + " " + pts +
		     " " + num(px(run.back().x)) + "," + num(mid) + "\" fill=\"" + colour +
		     "\" fill-opacity=\"0.25\" stroke=\"none\"/>\n";
		s += "<polyline points=\"" + pts + "\" fill=\"none\" stroke=\"" + colour +
		     "\" stroke-width=\"1.5\"/>\n";
	}
	return s;
}

std::string panel_svg(const PlotPanel &p, double top, const std::vector<double> &xt, bool last)
{
	double xmax = xt.back();
	double band = top + PANEL_TITLE, mid = band + HALF, bottom = band + 2 * HALF;
	auto px = [&](double x) { return LEFT + x / xmax * PLOT_W; };
	double rx_max = max_of(p.rx, false), tx_max = max_of(p.tx, false);
	// Each half gets its own scale: an rx maximum of 900 gives ticks 0, 500, 1000, while a tx
	// maximum of 30 gives 0, 10, 20, 30.
	std::vector<double> rt = axis_ticks(rx_max, 4);
	std::vector<double> tt = axis_ticks(tx_max, 4);

	std::string s = "<g class=\"panel\">\n";
	s += "<text x=\"" + num(LEFT) + "\" y=\"" + num(top + 14) +
	     "\"><tspan font-weight=\"bold\">" + escape(p.title) + "</tspan>";
	if (!p.detail.empty())
		s += "<tspan fill=\"#555\">  " + escape(p.detail) + "</tspan>";
	s += "</text>\n";
	s += text(LEFT + PLOT_W, top + 14,
		  "max rx " + tick_label(rx_max) + ", tx " + tick_label(tx_max) + " bytes/s",
		  "text-anchor=\"end\" fill=\"#555\" font-size=\"11\"");
	s += "<rect x=\"" + num(LEFT) + "\" y=\"" + num(band) + "\" width=\"" + num(PLOT_W) +
	     "\" height=\"" + num(2 * HALF) + "\" fill=\"#fafafa\" stroke=\"#999\"/>\n";
	// SVG paints in document order, so the grid comes first, then the curves, the centre line and
	// the marks on top. In the last panel the time lines run 5 units further, as ticks for the
	// axis.
	for (double t : xt)
		s += line(px(t), band, px(t), bottom + (last ? 5 : 0), "stroke=\"#e4e4e4\"");
	// The scales: the top tick of each half, the centre line at 0.
	for (size_t i = 1; i + 1 < rt.size(); i++) {
		double y = mid - rt[i] / rt.back() * HALF;
		s += line(LEFT, y, LEFT + PLOT_W, y, "stroke=\"#eee\"");
	}
	for (size_t i = 1; i + 1 < tt.size(); i++) {
		double y = mid + tt[i] / tt.back() * HALF;
		s += line(LEFT, y, LEFT + PLOT_W, y, "stroke=\"#eee\"");
	}
	// A half that never left 0 has no scale to show.
	if (rx_max > 0)
		s += text(LEFT - 6, band + 9, tick_label(rt.back()),
			  "text-anchor=\"end\" font-size=\"11\" fill=\"" + std::string(RX_COLOUR) +
				  "\"");
	s += text(LEFT - 6, mid + 4, "0", "text-anchor=\"end\" font-size=\"11\"");
	if (tx_max > 0)
		s += text(LEFT - 6, bottom - 1, tick_label(tt.back()),
			  "text-anchor=\"end\" font-size=\"11\" fill=\"" + std::string(TX_COLOUR) +
				  "\"");
	s += half(p.rx, RX_COLOUR, mid, -1, rt.back(), xmax);
	s += half(p.tx, TX_COLOUR, mid, +1, tt.back(), xmax);
	s += line(LEFT, mid, LEFT + PLOT_W, mid, "stroke=\"#666\"");
	for (const auto &m : p.marks) {
		double x = px(m.x);
		s += "<g class=\"mark\">\n";
		s += line(x, band - 2, x, bottom + 2,
			  "stroke=\"" + std::string(MARK_COLOUR) +
				  "\" stroke-width=\"2\" stroke-dasharray=\"4 2\"");
		// Reckons with 7 units per character. A label of 10 characters goes to the right of its
		// line while x is below 930 - 78 = 852, and to the left beyond that.
		bool right_room = x + 8 + 7 * m.label.size() < LEFT + PLOT_W;
		s += text(right_room ? x + 5 : x - 5, band + 12, m.label,
			  std::string("fill=\"") + MARK_COLOUR + "\" font-size=\"11\"" +
				  (right_room ? "" : " text-anchor=\"end\"") +
				  " stroke=\"#fafafa\" stroke-width=\"3\" paint-order=\"stroke\"");
		s += "</g>\n";
	}
	s += "</g>\n";
	return s;
}

} // namespace

// The step is the first of 1, 2, 5 or 10 times a power of ten that is not below max / about. With
// max 23 and about 10, raw is 2.3 and the step 5, giving ticks from 0 to 25. The last tick is the
// scale's end, which callers divide by.
std::vector<double> axis_ticks(double max, unsigned about)
{
	// Zero, negative values and NaN all fail this comparison and are replaced, so the logarithm is
	// defined and the last tick is above 0.
	if (!(max > 0))
		max = 1;
	double raw = max / (about ? about : 1);
	double mag = std::pow(10, std::floor(std::log10(raw)));
	double step = mag;
	for (double m : {1.0, 2.0, 5.0, 10.0}) {
		step = m * mag;
		if (step >= raw)
			break;
	}
	std::vector<double> ticks;
	// Multiplying by i instead of adding up keeps rounding errors from accumulating. The slack of
	// 1e-12 avoids a superfluous tick when i * step lands a hair below max.
	for (int i = 0;; i++) {
		ticks.push_back(i * step);
		if (i * step >= max * (1 - 1e-12))
			break;
	}
	return ticks;
}

std::string chart_svg(const Chart &c)
{
	// The latest point of all panels sets one time axis for them all, so that the same x means the
	// same moment in each.
	double xmax_data = 0;
	for (const auto &p : c.panels)
		xmax_data = std::max({xmax_data, max_of(p.rx, true), max_of(p.tx, true)});
	std::vector<double> xt = axis_ticks(xmax_data, 10);
	double height = HEADER + (c.panels.empty() ? EMPTY : c.panels.size() * PANEL + FOOTER);

	std::string s;
	s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
	s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(WIDTH) + "\" height=\"" +
	     num(height) + "\" viewBox=\"0 0 " + num(WIDTH) + " " + num(height) +
	     "\" font-family=\"sans-serif\" font-size=\"12\">\n";
	s += "<rect x=\"0\" y=\"0\" width=\"" + num(WIDTH) + "\" height=\"" + num(height) +
	     "\" fill=\"white\"/>\n";
	s += text(LEFT, 26, c.title, "font-size=\"16\" font-weight=\"bold\"");

	// The legend: what is above and below a centre line, and what a mark is.
	bool marks = std::any_of(c.panels.begin(), c.panels.end(),
				 [](const PlotPanel &p) { return !p.marks.empty(); });
	if (!c.panels.empty()) {
		s += "<g class=\"legend\">\n";
		double ly = 48;
		s += "<rect x=\"" + num(LEFT) + "\" y=\"" + num(ly - 9) +
		     "\" width=\"22\" height=\"10\" fill=\"" + RX_COLOUR +
		     "\" fill-opacity=\"0.5\"/>\n";
		s += text(LEFT + 28, ly, "rx: to the host (down), above each centre line");
		s += "<rect x=\"" + num(LEFT + 330) + "\" y=\"" + num(ly - 9) +
		     "\" width=\"22\" height=\"10\" fill=\"" + TX_COLOUR +
		     "\" fill-opacity=\"0.5\"/>\n";
		s += text(LEFT + 358, ly, "tx: from the host (up), below it");
		if (marks) {
			s += line(LEFT + 600, ly - 11, LEFT + 600, ly + 2,
				  "stroke=\"" + std::string(MARK_COLOUR) +
					  "\" stroke-width=\"2\" stroke-dasharray=\"4 2\"");
			s += text(LEFT + 608, ly, "an event, named in its panel");
		}
		s += "</g>\n";
		s += text(LEFT + PLOT_W, 26,
			  "rates in bytes/s; each half of a panel has its own scale",
			  "text-anchor=\"end\" fill=\"#555\"");
	}
	// Without panels the note is the chart's whole message, so it is larger, takes the mark colour
	// and moves up to where the legend would be.
	if (!c.note.empty())
		s += text(LEFT, c.panels.empty() ? 50 : 70, c.note,
			  std::string("class=\"note\" fill=\"") +
				  (c.panels.empty() ? MARK_COLOUR : "#555") + "\"" +
				  (c.panels.empty() ? " font-size=\"14\"" : ""));

	for (size_t i = 0; i < c.panels.size(); i++)
		s += panel_svg(c.panels[i], HEADER + i * PANEL, xt, i + 1 == c.panels.size());

	if (!c.panels.empty()) {
		double axis = HEADER + c.panels.size() * PANEL - PANEL_GAP;
		s += "<g class=\"x-axis\">\n";
		for (double t : xt)
			s += text(LEFT + t / xt.back() * PLOT_W, axis + 18, tick_label(t),
				  "text-anchor=\"middle\"");
		s += text(LEFT + PLOT_W / 2, axis + 38, c.x_label, "text-anchor=\"middle\"");
		s += "</g>\n";
	}
	s += "</svg>\n";
	return s;
}

void write_svg(const std::string &path, const Chart &chart)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	// A failed open leaves the stream in a failed state, and the chart is not built. close()
	// flushes what is still buffered, so the test after it also catches a write that fails late,
	// as on a full disk.
	if (out)
		out << chart_svg(chart);
	out.close();
	if (!out)
		throw ScriptError("cannot write the chart to '" + path + "'");
}

namespace {

std::string upper(std::string s)
{
	for (char &c : s)
		c = char(std::toupper(static_cast<unsigned char>(c)));
	return s;
}

} // namespace

// name() and mark() turn the MAC into upper case, but sample() uses r.mac as it stands: the
// entries meet only if listings give MACs in upper case.
void RateRecorder::name(const std::string &mac, const std::string &name)
{
	names_[upper(mac)] = name;
}

void RateRecorder::mark(double seconds, const std::string &mac, const std::string &label)
{
	// Creates the host's entry if no sample has listed it yet; chart() leaves out a host that was
	// never sampled, along with its marks.
	hosts_[upper(mac)].marks.push_back({seconds, label});
}

void RateRecorder::sample(double seconds, const std::vector<ListingRow> &rows)
{
	// Raised first, so that samples_ - 1 is what last_sample holds for a host listed in the
	// previous sample. For a new host in the very first sample both are 0, which is why the test
	// for an empty rx is needed as well.
	samples_++;
	for (const auto &r : rows) {
		Host &h = hosts_[r.mac];
		// Listed in the sample before, as the same record: the lines go
		// on; else a new stretch.
		if (h.last_sample != samples_ - 1 || h.rx.empty() ||
		    r.online_timer < h.online_timer) {
			h.rx.emplace_back();
			h.tx.emplace_back();
		}
		h.rx.back().push_back({seconds, double(r.rx_rate)});
		h.tx.back().push_back({seconds, double(r.tx_rate)});
		h.last_sample = samples_;
		h.online_timer = r.online_timer;
		h.ifname = r.ifname;
		h.bytes += (double(r.rx_rate) + r.tx_rate) * SAMPLER_PERIOD_S;
	}
}

Chart RateRecorder::chart(const std::string &title, const std::string &x_label) const
{
	Chart c;
	c.title = title;
	c.x_label = x_label;
	std::vector<const std::pair<const std::string, Host> *> drawn;
	for (const auto &entry : hosts_)
		if (!entry.second.rx.empty())
			drawn.push_back(&entry);
	if (drawn.size() > MAX_PANELS) {
		// The busiest hosts, then back into MAC order.
		std::stable_sort(drawn.begin(), drawn.end(), [](auto *a, auto *b) {
			// On equal bytes the stable sort keeps the map's order, so the host with the lower MAC
			// is drawn.
			return a->second.bytes > b->second.bytes;
		});
		size_t left_out = drawn.size() - MAX_PANELS;
		drawn.resize(MAX_PANELS);
		std::sort(drawn.begin(), drawn.end(),
			  [](auto *a, auto *b) { return a->first < b->first; });
		c.note = std::to_string(left_out) + " more host" + (left_out == 1 ? "" : "s") +
			 " with less traffic not drawn";
	}
	for (const auto *entry : drawn) {
		const auto &[mac, h] = *entry;
		PlotPanel p;
		auto named = names_.find(mac);
		p.title = named == names_.end() ? mac : named->second;
		p.detail = (named == names_.end() ? "" : mac + "  ") + "on " + h.ifname;
		p.rx = h.rx;
		p.tx = h.tx;
		p.marks = h.marks;
		c.panels.push_back(std::move(p));
	}
	return c;
}

} // namespace sim
