#include "results.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

namespace corvel::bench {
namespace {

std::string formatted(double value) {
    std::ostringstream text;
    double magnitude = std::fabs(value);
    int digits = magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : magnitude >= 1 ? 2 : 3;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

std::optional<double> ratioOf(const Metric& metric, const std::string& target) {
    if (metric.baseline.empty()) return std::nullopt;
    auto base = metric.samples.find(metric.baseline);
    if (base == metric.samples.end() || base->second.empty()) return std::nullopt;
    double baseMedian = summarise(base->second).median;
    if (baseMedian == 0) return std::nullopt;
    return summarise(metric.samples.at(target)).median / baseMedian;
}

nlohmann::json toJson(const Results& results, const RunFacts& facts) {
    nlohmann::json document = {
        {"date", facts.date},     {"machine", facts.machine},         {"versions", facts.versions},
        {"quick", facts.quick},   {"repetitions", facts.repetitions}, {"seconds", facts.seconds},
        {"notes", results.notes()}, {"metrics", nlohmann::json::array()},
    };
    for (const Metric& metric : results.metrics()) {
        nlohmann::json entry = {{"scenario", metric.scenario}, {"metric", metric.name},
                                {"unit", metric.unit},         {"baseline", metric.baseline},
                                {"higher_is_better", metric.higherIsBetter}, {"targets", nlohmann::json::object()}};
        for (const std::string& target : metric.order) {
            const std::vector<double>& samples = metric.samples.at(target);
            Summary summary = summarise(samples);
            nlohmann::json figures = {{"samples", samples}, {"median", summary.median},
                                      {"min", summary.low},  {"max", summary.high}};
            if (auto ratio = ratioOf(metric, target)) figures["ratio"] = *ratio;
            entry["targets"][target] = figures;
        }
        document["metrics"].push_back(entry);
    }
    return document;
}

std::string toMarkdown(const Results& results, const RunFacts& facts, const std::string& chartName) {
    std::ostringstream md;
    md << "# Benchmark run of " << facts.date << (facts.quick ? " (quick mode)" : "") << "\n\n";
    md << "Machine: " << facts.machine << ". Repetitions: " << facts.repetitions
       << ", targets in rotating order. Run time: " << formatted(facts.seconds) << " s.\n\n";
    md << "Versions:";
    for (const auto& [tool, version] : facts.versions) md << " " << tool << " " << version << ";";
    md << "\n\n";
    if (!chartName.empty()) md << "![ratios](" << chartName << ")\n\n";
    md << "Each figure is the median of the repetitions, with the lowest and highest in brackets; "
          "the ratio is to the median of the row marked as baseline in the same run.\n";
    std::string scenario;
    for (const Metric& metric : results.metrics()) {
        if (metric.scenario != scenario) {
            scenario = metric.scenario;
            md << "\n## " << scenario << "\n\n| metric | target | median | spread | ratio |\n|---|---|---|---|---|\n";
        }
        for (const std::string& target : metric.order) {
            Summary summary = summarise(metric.samples.at(target));
            auto ratio = ratioOf(metric, target);
            md << "| " << metric.name << " (" << metric.unit << ") | " << target
               << (target == metric.baseline ? " (baseline)" : "") << " | " << formatted(summary.median) << " | "
               << formatted(summary.low) << " – " << formatted(summary.high) << " | "
               << (ratio ? formatted(*ratio) + "×" : "") << " |\n";
        }
    }
    if (!results.notes().empty()) {
        md << "\n## Notes\n\n";
        for (const std::string& note : results.notes()) md << "- " << note << "\n";
    }
    return md.str();
}

// One clustered bar per metric with a baseline: each target's median over the baseline's.
// False when there is no chart: no metric has a baseline, or gnuplot failed.
bool writeChart(const Results& results, const std::string& stem) {
    std::vector<const Metric*> charted;
    std::vector<std::string> targets;
    for (const Metric& metric : results.metrics()) {
        if (metric.baseline.empty() || metric.order.size() < 2) continue;
        charted.push_back(&metric);
        for (const std::string& target : metric.order) {
            if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
        }
    }
    if (charted.empty()) return false;
    std::ofstream data(stem + ".dat");
    data << "metric";
    for (const std::string& target : targets) data << "\t\"" << target << "\"";
    data << "\n";
    for (const Metric* metric : charted) {
        data << "\"" << metric->scenario << ": " << metric->name << "\"";
        for (const std::string& target : targets) {
            auto ratio = metric->samples.count(target) ? ratioOf(*metric, target) : std::nullopt;
            data << "\t" << (ratio ? std::to_string(*ratio) : "NaN");
        }
        data << "\n";
    }
    data.close();
    std::ofstream plot(stem + ".gp");
    plot << "set terminal pngcairo size 1600,800 font ',10'\n"
         << "set output '" << stem << ".png'\n"
         << "set title 'Each target against the baseline of its row (1 = equal; lower is better, "
            "except where the row says higher)'\n"
         << "set style data histograms\nset style histogram clustered gap 1\n"
         << "set style fill solid 0.85 border -1\nset boxwidth 0.9\n"
         << "set logscale y\nset yrange [0.01:*]\nset grid ytics\nset ylabel 'ratio to baseline (log scale)'\n"
         << "set xtics rotate by -35 scale 0 font ',9'\nset bmargin 12\nset rmargin 24\n"
         << "set key top left\nset datafile missing 'NaN'\n"
         << "plot for [i=2:" << targets.size() + 1 << "] '" << stem << ".dat' using i:xtic(1) title columnhead\n";
    plot.close();
    std::string command = "gnuplot '" + stem + ".gp' 2>/dev/null";
    bool drawn = std::system(command.c_str()) == 0;
    if (!drawn) std::fprintf(stderr, "corvel-bench: gnuplot failed; no chart\n");
    std::remove((stem + ".gp").c_str());
    std::remove((stem + ".dat").c_str());
    return drawn;
}

}  // namespace

Summary summarise(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    std::size_t n = samples.size();
    double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return {median, samples.front(), samples.back()};
}

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size()))) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

Metric& Results::metric(const std::string& scenario, const std::string& name, const std::string& unit,
                        const std::string& baseline, bool higherIsBetter) {
    for (Metric& metric : metrics_) {
        if (metric.scenario == scenario && metric.name == name) return metric;
    }
    metrics_.push_back({scenario, name, unit, baseline, higherIsBetter, {}, {}});
    return metrics_.back();
}

void Results::add(Metric& metric, const std::string& target, double value) {
    if (!metric.samples.count(target)) {
        metric.order.push_back(target);
        auto rank = [&](const std::string& name) {
            return std::find(targetOrder_.begin(), targetOrder_.end(), name) - targetOrder_.begin();
        };
        std::stable_sort(metric.order.begin(), metric.order.end(),
                         [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    }
    metric.samples[target].push_back(value);
}

void writeReport(const Results& results, const RunFacts& facts, const std::string& stem) {
    std::ofstream(stem + ".json") << toJson(results, facts).dump(2) << "\n";
    std::string chartName = writeChart(results, stem) ? stem.substr(stem.rfind('/') + 1) + ".png" : "";
    std::ofstream(stem + ".md") << toMarkdown(results, facts, chartName);
}

}  // namespace corvel::bench
