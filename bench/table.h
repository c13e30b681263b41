// One row of the bench table. Every bench program prints its rows through
// row(), so bench/run can gather the rows of several runs and of every mode
// into one table with medians.
//
// By default a row is a markdown table row:
//     | work | library | raw baseline | ratio | target |
// With NUV_BENCH_LINES=1 in the environment it is one line instead:
//     @row {"work": ..., "lib": ..., "raw": ..., "ratio": ..., "target": ...,
//           "checks": [{"name": ..., "value": 0.93, "op": ">=", "limit": 0.9}, ...]}
// which bench/table.py reads (README.md, Performance, describes the format).
#pragma once

#include <initializer_list>
#include <string>

namespace nuv::bench {

// One condition a row's target sets: value op limit, op one of "<=", ">=", "<", ">".
struct Check {
    const char *name;
    double value;
    const char *op;
    double limit;
};

// A row whose ratio text ends in its ratio ("×0.93", "p50 ×1.52") and whose
// target says "≤ ×1.2" or "≥ ×0.9" (a word may come first): the check is read
// from the two texts. A target of "-" makes an information row.
void row(const char *work, const std::string &lib, const std::string &raw, const std::string &ratio,
         const char *target);
// A row with its checks given; met when every one holds.
void row(const char *work, const std::string &lib, const std::string &raw, const std::string &ratio,
         const char *target, std::initializer_list<Check> checks);

std::string fmt(const char *f, double a);
std::string fmt2(const char *f, double a, double b);

}  // namespace nuv::bench
