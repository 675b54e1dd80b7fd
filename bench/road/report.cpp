// plimo-bench-road-report: the figures of one measurement of the whole-road benchmark, from the
// files its programs wrote: the floor's pictures (plimo-bench-floor --log), what the probes noted
// inside Plimo (pictures decoded and taken by the frame tick; turned pictures into and out of the
// sink queue) and inside each camera client (frames into its queue and taken by it), and each
// client's summary line. Prints, for each application, the pictures lost on the way, the latency
// trend, the ratios to the floor with the targets that apply, and where the time goes; and the
// CPU time per picture of Plimo (with its children) beside the floor's, the extension's share of a
// core and Plimo's peak memory, with their targets, when the benchmark measured them.
//
//   plimo-bench-road-report --fps N --mode quiet|busy [--size WxH] --floor CSV --plimo PROBE
//                           [--plimo-cpu CPU_S:WALL_S] [--floor-cpu CPU_S:WALL_S]
//                           [--extension-cpu CPU_S:WALL_S] [--plimo-peak-kb N]
//                           [--floor-peak-kb N] (--app PROBE SUMMARY)...
//
// A CPU figure is the CPU seconds a process used over WALL_S seconds of the phone sending N
// pictures a second; the phone replays a stream encoded ahead of time, so it sends every one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "stats.h"

namespace {

using camera_client::FrameRecord;
using camera_client::quantile;

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    std::string cell;
    while (std::getline(s, cell, ',')) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
}

std::optional<std::uint64_t> number(const std::vector<std::string>& cells, std::size_t i) {
    if (i >= cells.size() || cells[i].empty()) return std::nullopt;
    return std::strtoull(cells[i].c_str(), nullptr, 10);
}

double ms(std::uint64_t from, std::uint64_t to) {
    return (static_cast<double>(to) - static_cast<double>(from)) / 1e6;
}

// One picture as a receiver first got it, with what is known of its way.
struct Arrival {
    std::uint32_t frame = 0;
    std::uint64_t send_ns = 0;
    std::uint64_t receive_ns = 0;
    // The extension's send time (the buffer's time stamp).
    std::optional<std::uint64_t> presented_ns;
    std::optional<std::uint64_t> arrived_ns;  // the floor's: the bytes completing it received
    std::optional<std::uint64_t> handed_ns;   // the floor's: its last unit handed to libzelk
};

// The frames as summarize() counts them: the first receipt of each number above the one before.
std::vector<Arrival> arrivals(const std::vector<Arrival>& received) {
    std::vector<Arrival> out;
    std::optional<std::uint32_t> last;
    for (const auto& a : received) {
        if (last && a.frame <= *last) continue;
        last = a.frame;
        if (a.receive_ns >= a.send_ns) out.push_back(a);
    }
    return out;
}

std::vector<FrameRecord> records(const std::vector<Arrival>& received) {
    std::vector<FrameRecord> out;
    for (const auto& a : received)
        out.push_back(FrameRecord{a.receive_ns, std::nullopt, a.frame, a.send_ns});
    return out;
}

// plimo-bench-floor --log: receive_ns,frame_number,send_ns,arrived_ns,handed_ns
std::vector<Arrival> read_floor(const std::string& path) {
    std::vector<Arrival> out;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        const auto c = split(line);
        const auto receive = number(c, 0), frame = number(c, 1), send = number(c, 2);
        if (!receive || !frame || !send) continue;
        Arrival a{static_cast<std::uint32_t>(*frame),
                  *send,
                  *receive,
                  std::nullopt,
                  number(c, 3),
                  number(c, 4)};
        out.push_back(a);
    }
    return out;
}

// What the probes in Plimo noted about one picture, first occurrence of each.
struct Inside {
    std::optional<std::uint64_t> send_ns;      // the phone's send time, from its frame code
    std::optional<std::uint64_t> received_ns;  // the bytes ending its last unit came out of recv
    std::optional<std::uint64_t> handed_ns;    // the unit that completed it handed to libzelk
    std::optional<std::uint64_t> ready_ns;     // libzelk had the picture
    std::optional<std::uint64_t> fetched_ns;   // the frame tick took it to turn and show it
    std::optional<std::uint64_t> enqueued_ns;  // its turned picture entered the sink queue
    std::optional<std::uint64_t> dequeued_ns;  // the camera service took it for the extension
};

void first(std::optional<std::uint64_t>& slot, std::optional<std::uint64_t> value) {
    if (!slot) slot = value;
}

// One buffer's way through a simple queue, as the probe noted it.
struct Passage {
    std::optional<std::uint32_t> frame;  // from its frame code, read on its entry or its exit
    std::optional<std::uint64_t> send_ns;
    std::optional<std::uint64_t> presented_ns;
    std::uint64_t entered_ns = 0;
    std::optional<std::uint64_t> left_ns;
};

// Lines "enqueued|dequeued,address,frame,send_ns,presentation_ns,at_ns" paired by address, in the
// order of entry. A line is written after its picture's code was read, so an exit may be written
// before its entry, and a freed buffer's address soon serves the next one; but an entry is timed
// before the buffer goes in and an exit after it came out, so the times pair them right.
std::vector<Passage> passages(std::vector<std::vector<std::string>> lines) {
    auto at = [](const std::vector<std::string>& c) { return number(c, 5).value_or(0); };
    std::stable_sort(lines.begin(), lines.end(),
                     [&](const auto& x, const auto& y) { return at(x) < at(y); });
    std::vector<Passage> out;
    std::map<std::string, std::size_t> inside;  // address -> passage, while in the queue
    for (const auto& c : lines) {
        if (c.size() < 6) continue;
        const auto frame = number(c, 2), send = number(c, 3);
        if (c[0] == "enqueued") {
            Passage p;
            p.entered_ns = at(c);
            p.presented_ns = number(c, 4);
            if (frame && send) {
                p.frame = static_cast<std::uint32_t>(*frame);
                p.send_ns = send;
            }
            inside[c[1]] = out.size();
            out.push_back(p);
        } else if (c[0] == "dequeued") {
            const auto it = inside.find(c[1]);
            if (it == inside.end()) continue;
            Passage& p = out[it->second];
            p.left_ns = at(c);
            if (!p.frame && frame && send) {
                p.frame = static_cast<std::uint32_t>(*frame);
                p.send_ns = send;
            }
            inside.erase(it);
        }
    }
    return out;
}

// received,frame,at / decoded,frame,handed,ready,how / fetched,frame,at / queue lines
std::map<std::uint32_t, Inside> read_plimo(const std::string& path) {
    std::map<std::uint32_t, Inside> inside;
    std::vector<std::vector<std::string>> queue_lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto c = split(line);
        if (c.empty()) continue;
        if (c[0] == "enqueued" || c[0] == "dequeued") {
            queue_lines.push_back(std::move(c));
            continue;
        }
        const auto frame = number(c, 1);
        if (!frame) continue;
        Inside& i = inside[static_cast<std::uint32_t>(*frame)];
        if (c[0] == "received") {
            first(i.received_ns, number(c, 2));
        } else if (c[0] == "decoded") {
            first(i.handed_ns, number(c, 2));
            first(i.ready_ns, number(c, 3));
        } else if (c[0] == "fetched") {
            first(i.fetched_ns, number(c, 2));
        }
    }
    for (const auto& p : passages(std::move(queue_lines))) {
        if (!p.frame) continue;
        Inside& i = inside[*p.frame];
        first(i.send_ns, p.send_ns);
        first(i.enqueued_ns, p.entered_ns);
        first(i.dequeued_ns, p.left_ns);
    }
    return inside;
}

struct App {
    std::vector<Arrival> received;                  // every frame the client took, in order
    std::map<std::uint32_t, std::uint64_t> queued;  // when each picture first entered its queue
};

// The client's probe file, cut to the frames its summary counted (it also empties its queue
// when it stops).
App read_app(const std::string& probe, const std::string& summary_path) {
    App app;
    std::size_t counted = 0;
    {
        std::ifstream in(summary_path);
        std::string summary;
        std::getline(in, summary);
        const auto at = summary.find("frames=");
        if (at != std::string::npos) counted = std::strtoul(summary.c_str() + at + 7, nullptr, 10);
    }
    std::ifstream in(probe);
    std::string line;
    std::vector<std::vector<std::string>> lines;
    while (std::getline(in, line)) lines.push_back(split(line));
    auto all = passages(std::move(lines));
    for (const auto& p : all)
        if (p.frame) app.queued.emplace(*p.frame, p.entered_ns);
    // The frames in the order the client took them.
    std::erase_if(all, [](const Passage& p) { return !p.left_ns; });
    std::sort(all.begin(), all.end(),
              [](const auto& x, const auto& y) { return *x.left_ns < *y.left_ns; });
    if (all.size() > counted) all.resize(counted);
    for (const auto& p : all) {
        // A frame without a readable code counts as taken but not as a picture.
        if (!p.frame) continue;
        Arrival a;
        a.frame = *p.frame;
        a.send_ns = *p.send_ns;
        a.receive_ns = *p.left_ns;
        a.presented_ns = p.presented_ns;
        app.received.push_back(a);
    }
    return app;
}

// The figures of a camera client's summary line that the report uses.
camera_client::Summary parse_summary(const std::string& path) {
    camera_client::Summary s;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    auto value = [&](const std::string& key) -> std::optional<double> {
        const auto at = line.find(" " + key + "=");
        if (at == std::string::npos) return std::nullopt;
        const char* text = line.c_str() + at + key.size() + 2;
        char* end = nullptr;
        const double v = std::strtod(text, &end);
        if (end == text) return std::nullopt;
        return v;
    };
    s.seconds = value("seconds").value_or(0);
    s.distinct = static_cast<std::size_t>(value("distinct").value_or(0));
    s.dropped = static_cast<std::size_t>(value("dropped").value_or(0));
    s.latency_median_ms = value("latency_median_ms");
    s.latency_p95_ms = value("latency_p95_ms");
    return s;
}

std::string figure(const std::optional<double>& v) {
    if (!v) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", *v);
    return b;
}

// "median / p95" of a stage's durations.
std::string spread(const std::vector<double>& values) {
    if (values.empty()) return "      -      ";
    char b[48];
    std::snprintf(b, sizeof b, "%5.1f / %5.1f", *quantile(values, 0.5), *quantile(values, 0.95));
    return b;
}

struct Trend {
    std::optional<double> first, last;
    // A delay that grows: the last third's median above the first third's by more than 5 ms and
    // more than 10 %, well beyond what the medians of a steady run differ by.
    bool grows() const { return first && last && *last > *first + std::max(5.0, 0.1 * *first); }
};

Trend trend(const std::vector<Arrival>& a) {
    Trend t;
    const std::size_t third = a.size() / 3;
    if (third == 0) return t;
    std::vector<double> early, late;
    for (std::size_t i = 0; i < third; ++i) early.push_back(ms(a[i].send_ns, a[i].receive_ns));
    for (std::size_t i = a.size() - third; i < a.size(); ++i)
        late.push_back(ms(a[i].send_ns, a[i].receive_ns));
    t.first = quantile(early, 0.5);
    t.last = quantile(late, 0.5);
    return t;
}

const char* verdict(bool pass) {
    return pass ? "pass" : "MISS";
}

// CPU seconds over wall seconds, from "CPU_S:WALL_S".
struct Cpu {
    double cpu_s = 0, wall_s = 0;
    double share() const { return cpu_s / wall_s; }  // of one core
    double ms_per_picture(int fps) const { return 1000 * cpu_s / (wall_s * fps); }
};

std::optional<Cpu> parse_cpu(const std::string& text) {
    Cpu c;
    char* end = nullptr;
    c.cpu_s = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != ':') return std::nullopt;
    const char* wall = end + 1;
    c.wall_s = std::strtod(wall, &end);
    if (end == wall || *end || !(c.wall_s > 0) || c.cpu_s < 0) return std::nullopt;
    return c;
}

// The targets that apply to one measurement, by picture size, rate, applications and load.
struct Targets {
    int fps = 0;
    std::string size;
    std::size_t apps = 0;
    bool busy = false;
    bool base_rate() const { return size == "1440x1080" && fps == 60; }
    // Other sizes: the delay must not grow and few pictures go missing, quiet or busy.
    bool large() const {
        return apps == 1 &&
               ((size == "1920x1080" && fps == 60) || (size == "3840x2160" && fps == 30));
    }
};

// The floor's pictures lost on the way: of every number from the first to the last it got.
double lost_share(const camera_client::Summary& s) {
    const std::size_t sent = s.distinct + s.dropped;
    return sent ? 100.0 * static_cast<double>(s.dropped) / static_cast<double>(sent) : 100;
}

// The pictures the phone sent while an application watched: every number from the first to the
// last it got, and no fewer than the phone's rate over the time it watched. The phone replays at a
// fixed rate, so a road that stalls, letting a few old pictures through, shows as pictures lost
// (or still on their way when the application stopped), not as a short run without losses.
std::size_t pictures_sent(const camera_client::Summary& s, int fps) {
    return std::max(s.distinct + s.dropped, static_cast<std::size_t>(s.seconds * fps));
}

void stage(const char* name, const std::vector<double>& plimo,
           const std::vector<double>* floor = nullptr) {
    std::printf("    %-56s %s", name, spread(plimo).c_str());
    if (floor) std::printf("   floor %s", spread(*floor).c_str());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int fps = 0;
    std::string mode = "quiet", size = "1440x1080", floor_path, plimo_path;
    std::vector<std::pair<std::string, std::string>> apps;
    std::optional<Cpu> plimo_cpu, floor_cpu, extension_cpu;
    std::optional<double> plimo_peak_kb, floor_peak_kb;
    bool bad = false;
    for (int i = 1; i < argc && !bad; ++i) {
        const std::string a = argv[i];
        auto cpu = [&](std::optional<Cpu>& out) {
            out = parse_cpu(argv[++i]);
            bad = !out;
        };
        auto kb = [&](std::optional<double>& out) {
            char* end = nullptr;
            out = std::strtod(argv[++i], &end);
            bad = end == argv[i] || *end;
        };
        if (a == "--fps" && i + 1 < argc)
            fps = std::atoi(argv[++i]);
        else if (a == "--size" && i + 1 < argc)
            size = argv[++i];
        else if (a == "--plimo-cpu" && i + 1 < argc)
            cpu(plimo_cpu);
        else if (a == "--floor-cpu" && i + 1 < argc)
            cpu(floor_cpu);
        else if (a == "--extension-cpu" && i + 1 < argc)
            cpu(extension_cpu);
        else if (a == "--plimo-peak-kb" && i + 1 < argc)
            kb(plimo_peak_kb);
        else if (a == "--floor-peak-kb" && i + 1 < argc)
            kb(floor_peak_kb);
        else if (a == "--mode" && i + 1 < argc)
            mode = argv[++i];
        else if (a == "--floor" && i + 1 < argc)
            floor_path = argv[++i];
        else if (a == "--plimo" && i + 1 < argc)
            plimo_path = argv[++i];
        else if (a == "--app" && i + 2 < argc) {
            apps.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            bad = true;
        }
    }
    if (bad || fps <= 0 || floor_path.empty() || plimo_path.empty() ||
        (mode != "quiet" && mode != "busy")) {
        std::fprintf(stderr,
                     "usage: plimo-bench-road-report --fps N --mode quiet|busy [--size WxH] "
                     "--floor CSV --plimo PROBE [--plimo-cpu CPU_S:WALL_S] [--floor-cpu "
                     "CPU_S:WALL_S] [--extension-cpu CPU_S:WALL_S] [--plimo-peak-kb N] "
                     "[--floor-peak-kb N] (--app PROBE SUMMARY)...\n");
        return 2;
    }
    const Targets targets{fps, size, apps.size(), mode == "busy"};
    const auto floor_received = read_floor(floor_path);
    const auto floor_summary = camera_client::summarize(records(floor_received));
    const auto floor_arrivals = arrivals(floor_received);
    const Trend floor_trend = trend(floor_arrivals);
    const double floor_lost = lost_share(floor_summary);
    std::printf(
        "  floor: %.1f %% lost; latency trend, median of the first third %s ms, of the last third "
        "%s ms%s\n",
        floor_lost, figure(floor_trend.first).c_str(), figure(floor_trend.last).c_str(),
        floor_trend.grows() ? " (grows)" : "");
    // A floor that cannot keep up with the phone on this machine is no floor: its delay is the
    // backlog in its socket buffer, and every ratio to it flatters Plimo.
    if (floor_trend.grows() || floor_summary.fps < 0.95 * fps)
        std::printf(
            "  the floor falls behind the phone here (%.1f of %d pictures a second%s): ratios to "
            "it "
            "flatter Plimo\n",
            floor_summary.fps, fps, floor_trend.grows() ? ", its delay grows" : "");
    if (apps.empty()) std::printf("  no application got a picture: MISS\n");

    const auto inside = read_plimo(plimo_path);
    const bool one = apps.size() == 1;
    double worst_lost = 0;
    for (std::size_t n = 0; n < apps.size(); ++n) {
        const App app = read_app(apps[n].first, apps[n].second);
        // Without a probe in the application, its own summary line.
        const auto summary = app.received.empty() ? parse_summary(apps[n].second)
                                                  : camera_client::summarize(records(app.received));
        const auto got = arrivals(app.received);
        const std::size_t sent = pictures_sent(summary, fps);
        const double lost =
            sent ? 100.0 * static_cast<double>(sent - std::min(sent, summary.distinct)) /
                       static_cast<double>(sent)
                 : 100;
        worst_lost = std::max(worst_lost, lost);
        const Trend tr = trend(got);
        std::printf(
            "  app %zu: the phone sent %zu pictures while it watched, %zu reached it, %.1f %% lost "
            "(floor %.1f %%)",
            n + 1, sent, summary.distinct, lost, floor_lost);
        if (tr.first)
            std::printf(
                "; latency trend, median of the first third %s ms, of the last third %s ms%s",
                figure(tr.first).c_str(), figure(tr.last).c_str(), tr.grows() ? " (grows)" : "");
        std::printf("\n");
        const char* steady = tr.first ? verdict(!tr.grows()) : "unknown (MISS)";
        if (!summary.latency_median_ms || !floor_summary.latency_median_ms) {
            if (targets.large())
                std::printf("  app %zu targets: no growing delay %s, lost <= 2 %% %s\n", n + 1,
                            steady, verdict(lost <= 2.0));
            continue;
        }
        const double r50 = *summary.latency_median_ms / *floor_summary.latency_median_ms;
        const double r95 = *summary.latency_p95_ms / *floor_summary.latency_p95_ms;
        std::printf("  app %zu against the floor: p50 %.2f x (%s / %s ms), p95 %.2f x (%s / %s ms)",
                    n + 1, r50, figure(summary.latency_median_ms).c_str(),
                    figure(floor_summary.latency_median_ms).c_str(), r95,
                    figure(summary.latency_p95_ms).c_str(),
                    figure(floor_summary.latency_p95_ms).c_str());
        if (targets.base_rate() && one && !targets.busy)
            std::printf("; targets: p50 <= 1.15 x %s, p95 <= 1.3 x %s, lost <= 1 %% %s",
                        verdict(r50 <= 1.15), verdict(r95 <= 1.3), verdict(lost <= 1.0));
        if (targets.base_rate() && one && targets.busy)
            std::printf("; targets (busy): p95 <= 1.5 x %s, no growing delay %s, lost <= 2 %% %s",
                        verdict(r95 <= 1.5), steady, verdict(lost <= 2.0));
        if (targets.base_rate() && apps.size() == 4 && !targets.busy)
            std::printf("; targets (4 applications): p50 <= 1.15 x %s, lost <= 1 %% %s",
                        verdict(r50 <= 1.15), verdict(lost <= 1.0));
        if (targets.large())
            std::printf("; targets%s: no growing delay %s, lost <= 2 %% %s",
                        targets.busy ? " (busy)" : "", steady, verdict(lost <= 2.0));
        std::printf("\n");

        if (n != 0 || app.received.empty()) continue;
        // Where the time goes, for the pictures that reached the first application.
        std::vector<double> to_next, to_receive, in_buffer, decoding, to_fetch, to_queue, in_queue,
            to_extension, to_process, in_app, total;
        std::size_t traced = 0, out_of_order = 0;
        // Send times known from frame codes read on the way, for the phone's pace.
        std::map<std::uint32_t, std::uint64_t> sent_at;
        for (const auto& [frame, in] : inside)
            if (in.send_ns) sent_at.emplace(frame, *in.send_ns);
        for (const auto& a : app.received) sent_at.emplace(a.frame, a.send_ns);
        for (const auto& a : got) {
            total.push_back(ms(a.send_ns, a.receive_ns));
            const auto it = inside.find(a.frame);
            const auto queued = app.queued.find(a.frame);
            const auto app_queued =
                queued == app.queued.end() ? std::nullopt : std::optional(queued->second);
            if (app_queued) in_app.push_back(ms(*app_queued, a.receive_ns));
            if (a.presented_ns && app_queued)
                to_process.push_back(ms(*a.presented_ns, *app_queued));
            if (it == inside.end() || !it->second.handed_ns || *it->second.handed_ns < a.send_ns)
                continue;
            const Inside& in = it->second;
            ++traced;
            // The bytes that end a picture's last unit are the next picture's: they leave the
            // phone when that one is due (a replayed stream; a live phone encodes it first).
            const auto next = sent_at.find(a.frame + 1);
            const auto next_send =
                next == sent_at.end() ? std::nullopt : std::optional(next->second);
            if (next_send) to_next.push_back(ms(a.send_ns, *next_send));
            if (in.received_ns && next_send) to_receive.push_back(ms(*next_send, *in.received_ns));
            if (in.received_ns) {
                in_buffer.push_back(ms(*in.received_ns, *in.handed_ns));
            }
            // Numbers counted in the received bytes and among the decoded pictures, and read from
            // the turned one: each stage must follow the one before.
            if ((in.received_ns &&
                 (*in.received_ns > *in.handed_ns || *in.received_ns < a.send_ns)) ||
                (in.fetched_ns && in.ready_ns && *in.fetched_ns < *in.ready_ns) ||
                (in.enqueued_ns && (!in.fetched_ns || *in.enqueued_ns < *in.fetched_ns)))
                ++out_of_order;
            if (in.ready_ns) decoding.push_back(ms(*in.handed_ns, *in.ready_ns));
            if (in.ready_ns && in.fetched_ns) to_fetch.push_back(ms(*in.ready_ns, *in.fetched_ns));
            if (in.fetched_ns && in.enqueued_ns)
                to_queue.push_back(ms(*in.fetched_ns, *in.enqueued_ns));
            if (in.enqueued_ns && in.dequeued_ns)
                in_queue.push_back(ms(*in.enqueued_ns, *in.dequeued_ns));
            if (in.dequeued_ns && a.presented_ns)
                to_extension.push_back(ms(*in.dequeued_ns, *a.presented_ns));
        }
        // Where the pictures that never reached app 1 stopped: the last place each was seen.
        if (!got.empty()) {
            std::map<std::uint32_t, bool> reached;
            for (const auto& a : got) reached[a.frame] = true;
            std::size_t unseen = 0, undecoded = 0, passed_over = 0, unqueued = 0, unpulled = 0,
                        unsent = 0, untaken = 0;
            // A picture passed over was complete in the same tick as a newer one: either both
            // came out of one receive, or the tick came only after both had been received.
            std::size_t one_receive = 0;
            for (std::uint32_t f = got.front().frame; f <= got.back().frame; ++f) {
                if (reached.count(f)) continue;
                const auto it = inside.find(f);
                const Inside none;
                const Inside& in = it == inside.end() ? none : it->second;
                if (app.queued.count(f)) {
                    ++untaken;
                } else if (in.dequeued_ns) {
                    ++unsent;
                } else if (in.enqueued_ns) {
                    ++unpulled;
                } else if (in.fetched_ns) {
                    ++unqueued;
                } else if (in.ready_ns) {
                    ++passed_over;
                    const auto next = inside.find(f + 1);
                    if (in.received_ns && next != inside.end() &&
                        next->second.received_ns == in.received_ns)
                        ++one_receive;
                } else if (in.received_ns) {
                    ++undecoded;
                } else {
                    ++unseen;
                }
            }
            std::printf(
                "  pictures the phone sent that app 1 did not get, by where they stopped: never "
                "received %zu, received but not decoded %zu, decoded but passed over by the frame "
                "tick %zu (%zu complete in the same receive as the next, %zu in an earlier one but "
                "the tick came later), taken but not queued to the sink %zu, queued but not taken "
                "for the extension %zu, taken but not sent to the application %zu, in its queue "
                "but not taken %zu\n",
                unseen, undecoded, passed_over, one_receive, passed_over - one_receive, unqueued,
                unpulled, unsent, untaken);
        }
        std::vector<double> f_next, f_arrive, f_buffer, f_decoding, f_total;
        std::map<std::uint32_t, std::uint64_t> floor_sent;
        for (const auto& a : floor_received) floor_sent.emplace(a.frame, a.send_ns);
        for (const auto& a : floor_arrivals) {
            f_total.push_back(ms(a.send_ns, a.receive_ns));
            const auto next = floor_sent.find(a.frame + 1);
            if (next != floor_sent.end()) f_next.push_back(ms(a.send_ns, next->second));
            if (a.arrived_ns && next != floor_sent.end())
                f_arrive.push_back(ms(next->second, *a.arrived_ns));
            if (a.handed_ns && a.arrived_ns) f_buffer.push_back(ms(*a.arrived_ns, *a.handed_ns));
            if (a.handed_ns) f_decoding.push_back(ms(*a.handed_ns, a.receive_ns));
        }
        std::printf(
            "  where the time goes, median / p95 ms (%zu of the %zu pictures app 1 got traced "
            "through "
            "Plimo):\n",
            traced, got.size());
        if (out_of_order)
            std::printf(
                "    (%zu pictures whose counted numbers do not match their stages' order)\n",
                out_of_order);
        stage("phone send -> the phone's next picture sent (its pace)", to_next, &f_next);
        stage("next picture sent -> its first bytes received (link)", to_receive, &f_arrive);
        stage("received -> its last unit handed to libzelk", in_buffer, &f_buffer);
        stage("libzelk: last unit -> picture ready", decoding, &f_decoding);
        stage("picture ready -> taken by the frame tick", to_fetch);
        stage("taken -> turned picture in the sink queue (turn, preview)", to_queue);
        stage("in the sink queue -> taken for the extension's pull", in_queue);
        stage("taken for the pull -> the extension sends it", to_extension);
        stage("the extension sends -> in the application's queue", to_process);
        stage("in the application's queue -> the application takes it", in_app);
        stage("whole road", total, &f_total);
    }
    if (targets.base_rate() && apps.size() == 4 && !targets.busy)
        std::printf("  4 applications: the most lost %.1f %% (target <= 1 %% each %s)\n",
                    worst_lost, verdict(worst_lost <= 1.0));

    // CPU per picture: Plimo's whole process tree beside the floor's process, over the same span
    // of the same stream.
    if (plimo_cpu) {
        std::printf(
            "  CPU per picture the phone sent, over %.1f s: Plimo with its children %.2f ms (%.1f "
            "%% of a core)",
            plimo_cpu->wall_s, plimo_cpu->ms_per_picture(fps), 100 * plimo_cpu->share());
        if (floor_cpu) {
            const double ratio = plimo_cpu->ms_per_picture(fps) / floor_cpu->ms_per_picture(fps);
            std::printf(", the floor %.2f ms (%.1f %%): %.2f x", floor_cpu->ms_per_picture(fps),
                        100 * floor_cpu->share(), ratio);
            if (targets.base_rate() && one)
                std::printf(" (target <= 1.2 x %s)", verdict(ratio <= 1.2));
        } else if (targets.base_rate() && one) {
            std::printf(", the floor not measured (target <= 1.2 x: unknown, MISS)");
        }
        std::printf("\n");
    }
    if (extension_cpu) {
        const double share = 100 * extension_cpu->share();
        std::printf("  CPU of the extension over %.1f s: %.1f %% of a core", extension_cpu->wall_s,
                    share);
        if (targets.base_rate() && one) std::printf(" (target <= 2 %% %s)", verdict(share <= 2.0));
        std::printf("\n");
    }
    if (plimo_peak_kb) {
        const double mb = *plimo_peak_kb / 1024;
        std::printf("  peak memory (VmHWM) at %s: Plimo %.1f MB", size.c_str(), mb);
        if (size == "3840x2160") std::printf(" (target <= 200 MB %s)", verdict(mb <= 200));
        if (floor_peak_kb) std::printf(", the floor %.1f MB", *floor_peak_kb / 1024);
        std::printf("\n");
    }
    return 0;
}
