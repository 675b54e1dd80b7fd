// Reading the extension inventory, which the window waits for at start and the panel repeats every
// second. Two measures, each against a reference taken in the same run:
//  - parsing `systemextensionsctl list` output of N rows, against merely splitting it into lines;
//  - the whole read (the tool run on an inventory file of N records, then the parse), against the
//    same read of an empty inventory, which is the cost of starting the tool.
// Past 4 MiB an inventory counts as damaged, so the largest one is refused, not read.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sysext/inventory.h"

namespace {

double median_ms(int runs, const std::function<void()>& f) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        f();
        samples.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

std::string listing(int rows) {
    std::string out = std::to_string(rows) +
                      " extension(s)\n--- com.apple.system_extension.cmio\n"
                      "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
    for (int i = 0; i < rows; ++i) {
        out += "*\t*\tEXAMPLE000\tcom.example.extension" + std::to_string(i) +
               " (1.0.0/1)\tExample Extension " + std::to_string(i) + "\t[activated enabled]\n";
    }
    return out;
}

void write_inventory(const std::filesystem::path& file, int records) {
    std::ofstream out(file, std::ios::trunc);
    out << "{\"developer\": false, \"extensions\": [";
    for (int i = 0; i < records; ++i) {
        out << (i ? ",\n" : "\n") << "  {\"teamID\": \"EXAMPLE000\", \"bundleID\": "
            << "\"com.example.extension" << i << "\", \"shortVersion\": \"1.0.0\", "
            << "\"bundleVersion\": \"1\", \"name\": \"Example Extension " << i << "\", "
            << "\"state\": \"activated enabled\", \"enabled\": true, \"active\": true, "
            << "\"path\": \"/Applications/Example.app/Contents/Library/SystemExtensions/"
            << "com.example.extension" << i << ".systemextension\"}";
    }
    out << "\n]}\n";
}

}  // namespace

int main() {
    std::printf("parsing the listing        rows      parse ms   split ms   parse/row us\n");
    for (int rows : {1000, 30000, 300000}) {
        const std::string text = listing(rows);
        const int runs = rows >= 300000 ? 3 : 15;
        size_t kept = 0;
        double parse =
            median_ms(runs, [&] { kept = sysext::parse_system_extensions(text).size(); });
        size_t lines = 0;
        double split = median_ms(runs, [&] {
            lines = 0;
            std::string_view rest = text;
            for (size_t at; (at = rest.find('\n')) != std::string_view::npos;
                 rest.remove_prefix(at + 1))
                ++lines;
        });
        std::printf("%26s %8d %11.1f %10.2f %14.2f%s\n", "", rows, parse, split,
                    parse * 1000 / rows, kept == static_cast<size_t>(rows) ? "" : "  (rows lost!)");
    }

    char pattern[] = "/tmp/plimo-bench-inventory-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    setenv("PLIMO_SYSEXT_STATE_DIR", pattern, 1);
    std::printf("\nthe whole read (tool + parse) records   file MB    read ms   records read\n");
    for (int records : {0, 30, 1000, 300000}) {
        write_inventory(dir / "inventory.json", records);
        const double mb = std::filesystem::file_size(dir / "inventory.json") / 1048576.0;
        size_t read = 0;
        double ms = median_ms(records >= 300000 ? 3 : 9,
                              [&] { read = sysext::list_system_extensions().size(); });
        std::printf("%26s %8d %9.2f %10.1f %14zu%s\n", records ? "" : "(reference: empty)", records,
                    mb, ms, read, mb > 4 ? "  (damaged: over 4 MiB)" : "");
    }
    std::filesystem::remove_all(dir);
    return 0;
}
