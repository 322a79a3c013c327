#pragma once

// Samples by scenario, metric and target, and the report made of them.

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace corvel::bench {

struct Metric {
    std::string scenario;
    std::string name;
    std::string unit;
    // The target every ratio of this metric is taken against; empty for absolute figures.
    std::string baseline;
    bool higherIsBetter = false;
    std::map<std::string, std::vector<double>> samples;  // by target
    std::vector<std::string> order;                      // targets as first recorded
};

struct Summary {
    double median = 0;
    double low = 0;
    double high = 0;
};
Summary summarise(std::vector<double> samples);
double percentile(std::vector<double> samples, double fraction);

class Results {
public:
    // Declares a metric; the first declaration fixes its unit and baseline.
    Metric& metric(const std::string& scenario, const std::string& name, const std::string& unit,
                   const std::string& baseline = "", bool higherIsBetter = false);
    void add(Metric& metric, const std::string& target, double value);
    void note(const std::string& text) { notes_.push_back(text); }
    // Targets are listed in this order wherever they are shown, whatever order they ran in.
    void setTargetOrder(std::vector<std::string> order) { targetOrder_ = std::move(order); }

    const std::deque<Metric>& metrics() const { return metrics_; }
    const std::vector<std::string>& notes() const { return notes_; }

private:
    std::deque<Metric> metrics_;  // a deque keeps references to its metrics valid
    std::vector<std::string> notes_;
    std::vector<std::string> targetOrder_;
};

struct RunFacts {
    std::string date;
    std::string machine;
    std::map<std::string, std::string> versions;
    bool quick = false;
    int repetitions = 0;
    double seconds = 0;
};

// Writes <stem>.json, <stem>.md and <stem>.png (the chart, when gnuplot is there).
void writeReport(const Results& results, const RunFacts& facts, const std::string& stem);

}  // namespace corvel::bench
